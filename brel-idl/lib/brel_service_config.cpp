// Settings, the common options, configuration files and resource lookup.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/numbers.h"
#include "base/syscall.h"
#include "brel-idl/lib/brel_client.h"
#include "brel-idl/lib/brel_service.h"
#include "brel-idl/lib/internal/brel_service_internal.h"
#include "inventory/lib/inventory.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/fd.h"
#include "stdext/lib/sarn-stdext-unix/files.h"

namespace q4::brel_service {

namespace {

// Keeps a service's settings in one process-wide State and changes them by text through a list of
// options, each tying a key to a cell or a function. Command-line values and lines of
// configuration files both end in apply, so they follow the same conversion rules.
// after_command_line finishes the work: it reads the main file and then the fragments, resolves
// resource paths, logs the resulting values and checks access to essential resources. init belongs
// before all this, since it puts settings back to their starting values and would undo what was
// applied.
std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct State {
  explicit State(const std::string& name)
      : service(name),
        config_file("/etc/" + name + ".conf"),
        config_dir("/etc/" + name + ".conf.d"),
        pidfile("/var/run/" + name + ".pid"),
        search_path({}),
        log_destination("syslog:daemon"),
        loglevel(syslog::level::debug),
        daemon(false),
        bug_tracker("https://bugs.q4d.invalid/") {}
  // Writes into the existing cells instead of building a new State, because options hold pointers
  // to them. The paths are derived from the name only here and in the constructor, so setting
  // service alone would not move them.
  void reset(const std::string& name) {
    service.set(name);
    config_file.set("/etc/" + name + ".conf");
    config_dir.set("/etc/" + name + ".conf.d");
    pidfile.set("/var/run/" + name + ".pid");
    search_path.set({});
    log_destination.set("syslog:daemon");
    loglevel.set(syslog::level::debug);
    daemon.set(false);
  }
  Setting<std::string> service;
  Setting<std::string> config_file;
  Setting<std::string> config_dir;
  Setting<std::string> pidfile;
  Setting<std::vector<std::string>> search_path;
  Setting<std::string> log_destination;
  Setting<syslog::level> loglevel;
  Setting<bool> daemon;
  Setting<std::string> bug_tracker;
};

// Never destroyed: server threads read the settings while the process exits.
State& state() {
  // Built on first use, by one thread even when several arrive together.
  static State* s = new State(base_name(program_invocation_name));
  return *s;
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

// The longest configuration line read: far beyond any real one, it bounds
// what a file without line feeds makes configuration hold.
constexpr std::size_t kMaxConfigLine = std::size_t{64} << 10;

// configure2_eval feeds this text back through converts and apply when the option is absent, so it
// must be a word bool_of_string reads.
std::string string_of_bool(bool b) { return b ? "true" : "false"; }

// Spelling and case count: "True", "yes" and "1" all throw.
bool bool_of_string(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  throw q4::Invalid_argument("bool_of_string");
}

// A failure is logged and goes no further, so a bad value here does not end configuration. Names
// disabled before the failing one stay disabled.
void disable_logging_for(const std::string& v) {
  logger().debug("Parsing [%s]", v.c_str());
  try {
    for (const std::string& name : split_c(' ', v))
      if (!name.empty()) debug::disable(name);
  } catch (...) {
    logger().error("Processing disabled-logging-for = %s: %s", v.c_str(), current_exn_text().c_str());
  }
}

void set_loglevel(const std::string& v) {
  logger().debug("Parsing [%s]", v.c_str());
  try {
    // Converted before either target is written, so a word that is no level leaves both the
    // setting and the debug module as they were.
    syslog::level l = syslog::level_of_string(v);
    state().loglevel.set(l);
    debug::set_level(l);
  } catch (...) {
    logger().error("Processing loglevel = %s: %s", v.c_str(), current_exn_text().c_str());
  }
}

std::string disabled_names() {
  // The source pairs names with levels, so a name may recur: the set drops repeats while the
  // vector keeps the order of first appearance. The joined result has the form disable_logging_for
  // reads.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& [name, level] : debug::disabled_modules())
    if (seen.insert(name).second) names.push_back(name);
  return join(names, " ");
}

// Where the reading of a configuration file stands.
struct Reading {
  std::size_t line = 0;   // the number of the line being read, from 1; 0 until the file is open
  bool too_long = false;  // that line is longer than kMaxConfigLine
};

// Calls f(line) for each line of the regular file at `path`, without its
// line feed (a last line without one counts). The file is opened without
// waiting on it (a FIFO without a writer, a device) and read only when it is
// a regular file (a symbolic link is followed): any other entry raises
// Unix_error(EISDIR for a directory, EINVAL otherwise, "open", path), but a
// socket, which open itself refuses with ENXIO. A line
// longer than kMaxConfigLine raises Unix_error(EMSGSIZE, "read", path) before
// more is read. Other failures raise Unix_error(err, call, path).
template <class F>
void config_lines(const std::string& path, Reading& at, F&& f) {
  // O_NOCTTY keeps a terminal named by the path from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  const unixext::Fd fd(check_syscall(
      "open", path, [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the entry checked is the one read even if the
  // path is replaced meanwhile.
  check_syscall("fstat", path, [&] { return ::fstat(fd.get(), &st); });
  if (!S_ISREG(st.st_mode)) throw q4::Unix_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open", path);
  std::string block(kMaxConfigLine, '\0');
  std::string line;
  // Set only once the file is open and known to be regular; earlier failures are logged without a
  // line number.
  at.line = 1;
  auto add = [&](std::string_view piece) {
    // Tested before appending, so line never holds more than 65536 bytes. Exactly 65536 pass;
    // 65000 held plus a piece of 1000 throw.
    if (line.size() + piece.size() > kMaxConfigLine) {
      at.too_long = true;
      throw q4::Unix_error(EMSGSIZE, "read", path);
    }
    line.append(piece);
  };
  for (;;) {
    const auto n = static_cast<std::size_t>(
        check_syscall("read", path, [&] { return ::read(fd.get(), block.data(), block.size()); }));
    if (n == 0) break;
    std::string_view rest(block.data(), n);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
      add(rest.substr(0, end));
      // The view points into line and holds only during the call. The number moves on after f
      // returns, so a failure in f is reported with its own line.
      f(std::string_view(line));
      line.clear();
      ++at.line;
    }
    // Keeps the start of a line that the next block completes: blocks "a=1\nb=" and "2\n" call f
    // with "a=1" and then "b=2".
    add(rest);
  }
  // A file ending in a line feed leaves nothing here, so no extra empty line is passed on.
  if (!line.empty()) f(std::string_view(line));
}

}  // namespace

void init(std::string_view argv0) { state().reset(base_name(argv0)); }

std::string service_name() { return state().service.get(); }
// Made anew on each call, so it follows a name changed by init.
debug::Logger logger() { return debug::Make(service_name()); }

Setting<std::string>& config_file() { return state().config_file; }
Setting<std::string>& config_dir() { return state().config_dir; }
Setting<std::string>& pidfile() { return state().pidfile; }
Setting<std::vector<std::string>>& search_path() { return state().search_path; }
Setting<std::string>& log_destination() { return state().log_destination; }
Setting<syslog::level>& loglevel_setting() { return state().loglevel; }
Setting<bool>& daemon() { return state().daemon; }
Setting<std::string>& bug_tracker() { return state().bug_tracker; }
syslog::level loglevel() { return state().loglevel.get(); }

std::vector<opt> common_options() {
  // The printer reads the cell when called, not when the list is built. One option can thus print
  // its default before configuration and its final value afterwards.
  auto text_of = [](Setting<std::string>* cell) { return [cell] { return cell->get(); }; };
  return {
      {"use-switch", kind::Bool{[](bool b) { brel_client::use_switch().set(b); }},
       [] { return string_of_bool(brel_client::use_switch().get()); }, "true if the message switch is to be enabled"},
      {"switch-path", kind::Set_string{&brel_client::switch_path()}, text_of(&brel_client::switch_path()),
       "Unix domain socket path on localhost where the message switch is listening"},
      {"search-path",
       kind::String{[](const std::string& v) {
         // New directories go in front of those already set: "/a:/c" over an existing "/b" gives
         // /a, /c, /b.
         std::vector<std::string> path = split_c(':', v);
         std::vector<std::string> old = search_path().get();
         path.insert(path.end(), old.begin(), old.end());
         search_path().set(std::move(path));
       }},
       [] { return join(search_path().get(), ":"); }, "Search path for resources"},
      {"pidfile", kind::Set_string{&pidfile()}, text_of(&pidfile()), "Filename to write process PID"},
      {"log", kind::Set_string{&log_destination()}, text_of(&log_destination()), "Where to write log messages"},
      {"daemon", kind::Bool{[](bool b) { daemon().set(b); }}, [] { return string_of_bool(daemon().get()); },
       "True if we are to daemonise"},
      {"disable-logging-for", kind::String{disable_logging_for}, disabled_names,
       "A space-separated list of debug modules to suppress logging from"},
      {"loglevel", kind::String{set_loglevel}, [] { return syslog::string_of_level(loglevel()); }, "Log level"},
      {"inventory", kind::Set_string{&inventory::inventory_filename()}, text_of(&inventory::inventory_filename()),
       "Location of the inventory file"},
      {"config", kind::Set_string{&config_file()}, text_of(&config_file()), "Location of configuration file"},
      {"config-dir", kind::Set_string{&config_dir()}, text_of(&config_dir()),
       "Location of directory containing configuration file fragments"},
  };
}

opt to_opt(resource& r) {
  // The lambdas keep this pointer, so the resource must stay at its address; its name and
  // description are copied.
  resource* p = &r;
  return {r.name, kind::String{[p](const std::string& v) { p->path = canonicalise(v); }}, [p] { return p->path; },
          r.description};
}

void apply(const opt_kind& k, const std::string& v) {
  std::visit(
      [&](const auto& c) {
        using K = std::decay_t<decltype(c)>;
        // The text is ignored for a Unit option: a file line "key = anything" simply runs its
        // function.
        if constexpr (std::is_same_v<K, kind::Unit>) c.f();
        else if constexpr (std::is_same_v<K, kind::Bool>) c.f(bool_of_string(v));
        else if constexpr (std::is_same_v<K, kind::Set>) c.cell->set(bool_of_string(v));
        else if constexpr (std::is_same_v<K, kind::Clear>) c.cell->set(!bool_of_string(v));
        else if constexpr (std::is_same_v<K, kind::String>) c.f(v);
        else if constexpr (std::is_same_v<K, kind::Set_string>) c.cell->set(v);
        else if constexpr (std::is_same_v<K, kind::Int>) c.f(int_of_string(v));
        else if constexpr (std::is_same_v<K, kind::Set_int>) c.cell->set(int_of_string(v));
        else if constexpr (std::is_same_v<K, kind::Float>) c.f(float_of_string(v));
        else if constexpr (std::is_same_v<K, kind::Set_float>) c.cell->set(float_of_string(v));
        else failwith("Unsupported type in config file");
      },
      k);
}

std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  static const RE2* const pattern = [] {
    RE2::Options o;
    // Latin-1 makes each byte one character, so a value that is not valid UTF-8 still matches.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(R"(([^=\\ \t]+)[\\ \t]*=[\\ \t]*(.*)$)", o);
  }();
  // A '#' starts a comment wherever it stands, inside quotes too.
  line = line.substr(0, line.find('#'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  std::string key, value;
  // The match is not anchored at the start, so leading blanks are passed over, and the value runs
  // to the end: "a = b = c" gives "a" and "b = c". Blank lines and lines without '=' give nothing,
  // and parse skips them.
  if (!RE2::PartialMatch(line, *pattern, &key, &value)) return std::nullopt;
  // Removes one matching pair of quotes, which is how a value keeps outer blanks: key = " x "
  // gives x with a blank on each side. The size test leaves a lone quote character as it is.
  if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
    value = value.substr(1, value.size() - 2);
  return std::pair{std::move(key), std::move(value)};
}

void parse(const std::string& path, std::span<const opt> options) {
  Reading at;
  // Non-null only while a value is being applied, so the log names a key just for failures of
  // apply.
  const opt* applying = nullptr;
  try {
    config_lines(path, at, [&](std::string_view line) {
      auto kv = parse_line(line);
      if (!kv) return;
      // The first option with the key takes the value, even when a later one shares it. A key that
      // no option has is ignored without a message.
      for (const opt& o : options)
        if (o.key == kv->first) {
          applying = &o;
          brel_service::apply(o.kind, kv->second);
          applying = nullptr;
          return;
        }
    });
  } catch (...) {
    std::string where = "Configuration file " + path;
    if (at.line > 0) where += ", line " + std::to_string(at.line);
    if (applying) where += ", key " + applying->key;
    if (at.too_long)
      logger().error("%s: longer than %zu bytes", where.c_str(), kMaxConfigLine);
    else
      logger().error("%s: %s", where.c_str(), current_exn_text().c_str());
    // Passes the same exception on, so the lines and files after this one are not read.
    throw;
  }
}

void read_config_file(std::span<const opt> options) {
  // A missing main file is no error. Its own "config-dir" line still counts, because the directory
  // is opened only after the file has been applied.
  if (unixext::file_exists(config_file().get())) parse(config_file().get(), options);
  std::vector<std::string> names;
  // A directory that cannot be opened counts as having no fragments. The names are gathered and
  // the directory closed before anything is parsed, so an exception from parse leaves no handle
  // open.
  if (DIR* d = ::opendir(config_dir().get().c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  // readdir promises no order, and order matters because a later fragment overrides an earlier
  // one. Bytes are compared, not numbers: "10-a" comes before "9-b".
  std::sort(names.begin(), names.end());
  // Every name is parsed, whatever its ending, so a subdirectory among the fragments raises EISDIR
  // and ends configuration.
  for (const std::string& n : names) parse(config_dir().get() + "/" + n, options);
}

std::vector<std::string> split_c(char c, std::string_view text) { return xstringext::string::split(c, text); }

bool startswith(std::string_view prefix, std::string_view text) { return text.starts_with(prefix); }

std::string canonicalise(const std::string& name) {
  // An absolute path is returned without a check that it exists, and works with PATH unset.
  if (startswith("/", name)) return name;
  const char* env = ::getenv("PATH");
  if (!env) throw q4::Not_found();
  std::vector<std::string> dirs = split_c(':', env);
  std::vector<std::string> extra = search_path().get();
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const std::string& d : dirs) {
    // An empty directory, as "::" in PATH gives, leaves the bare name and so means the current
    // directory. "/opt" and "/opt/" both give "/opt/x" for "x".
    std::string path = (d.empty() || d.back() == '/') ? d + name : d + "/" + name;
    if (unixext::file_exists(path)) {
      logger().info("Found '%s' at '%s'", name.c_str(), path.c_str());
      return path;
    }
  }
  logger().warn("Failed to find %s on $PATH ( = %s) or search_path option ( = %s)", name.c_str(), env,
                join(search_path().get(), ":").c_str());
  return name;
}

namespace internal {

// The order matters: parse stops at the first matching key, so a common option wins over a service
// option or resource of the same name.
std::vector<opt> option_list(std::vector<opt> options, std::span<resource> resources) {
  std::vector<opt> all = common_options();
  for (opt& o : options) all.push_back(std::move(o));
  for (resource& r : resources) all.push_back(to_opt(r));
  return all;
}

// Only warns; configuration goes on. The keys a, b, a give one warning, for "a", listing "a; b;
// a".
void check_for_duplicates(std::span<const opt> options) {
  std::vector<std::string> keys;
  for (const opt& o : options) keys.push_back(o.key);
  std::set<std::string> seen;
  for (const std::string& k : keys)
    if (!seen.insert(k).second)
      logger().warn("Duplicate configuration keys in Brel_service.configure: %s in [ %s ]", k.c_str(),
                    join(keys, "; ").c_str());
}

void after_command_line(std::span<const opt> options, std::span<resource> resources, std::span<const std::string> args) {
  read_config_file(options);
  // Resolves again now that the files may have extended search-path; a path already absolute is
  // unchanged.
  for (resource& r : resources) r.path = canonicalise(r.path);
  // Runs after the files, so the log shows the values finally in force.
  for (const opt& o : options)
    logger().debug("%s = %s (%s)", o.key.c_str(), o.printer().c_str(), o.description.c_str());
  for (const resource& r : resources) {
    if (!r.essential) continue;
    int mode = 0;
    // Permissions combine by bits: read and execute give R_OK | X_OK. F_OK is 0, so "exists" or an
    // empty list tests existence alone.
    for (permission p : r.permissions)
      mode |= p == permission::read ? R_OK : p == permission::write ? W_OK : p == permission::execute ? X_OK : F_OK;
    if (::access(r.path.c_str(), mode) == 0) continue;
    std::vector<std::string> kept;
    // Leaves out the arguments that begin with this resource's option, since the suggested command
    // adds it again at its end.
    for (const std::string& a : args)
      if (!startswith("--" + r.name, a)) kept.push_back(a);
    std::vector<std::string> lines = {
        "Cannot access " + r.path,
        "Please either add to " + config_file().get(),
        "  " + r.name + "=<" + r.description + ">",
        "or add a command-line argument",
        "  " + join(kept, " ") + " --" + r.name + "=<" + r.description + ">",
    };
    for (const std::string& l : lines) logger().error("%s", l.c_str());
    // The first inaccessible resource ends the check. configure2_eval returns this text as its
    // error, while configure prints it and exits with code 1.
    failwith(join(lines, "\n"));
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace internal

}  // namespace q4::brel_service
