// The command line of `configure2` (parsed with CLI11) and its manual page.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include <CLI/CLI.hpp>

#include "base/numbers.h"
#include "brel-idl/lib/brel_service.h"
#include "brel-idl/lib/internal/brel_service_internal.h"

namespace q4::brel_service {

namespace {

// Turns a command line into option values, in two styles that share the option list, the duplicate
// check and the final pass over the configuration files. configure2_eval notes the current text of
// each option, rewrites the arguments for CLI11, then either returns help or version text or
// converts every value before applying the first. configure walks the arguments itself, applies
// each value as it meets it and ends the process on a mistake. Both read the files after the
// arguments, so a file's value is applied later and, for a plain cell, replaces the one from the
// command line.
constexpr std::size_t kWidth = 80;

// Words of `text` filled into lines of at most kWidth columns after `indent`.
// Paragraphs (separated by blank lines) filled to kWidth, each line indented;
// a line feed inside a paragraph counts as a blank.
std::string fill(std::string_view text, std::size_t indent) {
  std::string out, line;
  auto flush = [&] {
    out.append(indent, ' ').append(line).push_back('\n');
    line.clear();
  };
  bool paragraph_open = false;
  for (const std::string& text_line : split_c('\n', text)) {
    if (text_line.find_first_not_of(" \t") == std::string::npos) {
      // Only the first blank line after a paragraph ends it, so a run of blank lines comes out as
      // one and leading ones vanish.
      if (paragraph_open) {
        if (!line.empty()) flush();
        out.push_back('\n');
        paragraph_open = false;
      }
      continue;
    }
    paragraph_open = true;
    for (const std::string& word : split_c(' ', text_line)) {
      if (word.empty()) continue;
      // The 1 is the blank before the word. With indent 7 and 70 characters in the line, a word of
      // 2 ends at column 80 and stays, while a word of 3 starts a new line. A word too long for a
      // line is not split and runs past kWidth.
      if (!line.empty() && indent + line.size() + 1 + word.size() > kWidth) flush();
      if (!line.empty()) line.push_back(' ');
      line.append(word);
    }
  }
  // Empty text still gives one line, made of the indent alone.
  if (!line.empty() || out.empty()) flush();
  return out;
}

// Besides being shown after "--key=", the word is the type tag that converts() compares, so the
// two must change together. An empty result marks an option without a value. Unsupported falls
// under "VAL": its text passes converts() and the refusal comes from apply.
std::string metavar(const opt_kind& k) {
  return std::visit(
      [](const auto& c) -> std::string {
        using K = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<K, kind::Unit>) return "";
        else if constexpr (std::is_same_v<K, kind::Bool> || std::is_same_v<K, kind::Set> ||
                           std::is_same_v<K, kind::Clear>) return "BOOL";
        else if constexpr (std::is_same_v<K, kind::Int> || std::is_same_v<K, kind::Set_int>) return "INT";
        else if constexpr (std::is_same_v<K, kind::Float> || std::is_same_v<K, kind::Set_float>) return "FLOAT";
        else return "VAL";
      },
      k);
}

std::string entry(const std::string& head, const std::string& description) {
  return std::string(7, ' ') + head + "\n" + fill(description, 11) + "\n";
}

// Points into the option list of configure2_eval, which must not grow or move while these exist.
struct Parsed {
  const opt* option;
  std::string value;  // the given value, or the default text
  bool given;
};

// Needs defaults to run parallel to options: defaults[i] is the printed value of options[i].
std::string manual_page(const std::string& name, const std::optional<std::string>& doc,
                        const std::vector<opt>& options, const std::vector<std::string>& defaults) {
  std::string page = "NAME\n" + fill(name, 7) + "\nSYNOPSIS\n" + fill(name + " [OPTION]...", 7) + "\nDESCRIPTION\n" +
                     fill(doc.value_or("Please describe this command."), 7) + "\nOPTIONS\n";
  std::set<std::string> shown;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const opt& o = options[i];
    // A repeated key is described once, by its first option, the same one configure2_eval
    // registers with the parser.
    if (!shown.insert(o.key).second) continue;
    std::string var = metavar(o.kind);
    std::string head = "--" + o.key;
    if (!var.empty()) head += "=" + var + " (default: " + (defaults[i].empty() ? "\"\"" : defaults[i]) + ")";
    page += entry(head, o.description);
  }
  page += "COMMON OPTIONS\n" + fill("These options are common to all services.", 7) + "\n" +
          entry("--help", "Show this help in plain text and exit.") +
          entry("--version", "Show version information and exit.") + "BUGS\n" +
          fill("Check bug reports at " + bug_tracker().get(), 7);
  return page;
}

// A command-line value converted as the option's kind expects; nullopt when
// it does not convert.
bool converts(const opt_kind& k, const std::string& v) {
  std::string m = metavar(k);
  // Just the two words bool_of_string accepts, so a value checked here cannot make it throw.
  if (m == "BOOL") return v == "true" || v == "false";
  if (m == "INT") return parse_int(v).has_value();
  if (m == "FLOAT") return parse_float(v).has_value();
  return true;
}

// The reason goes to standard error only; the caller gets one fixed text whatever went wrong.
Result<Unit> parse_error(const std::string& name, const std::string& reason) {
  std::cerr << name << ": " << reason << "\nUsage: " << name << " [OPTION]...\nTry '" << name
            << " --help' for more information.\n";
  return q4::error("Failed to parse command-line arguments");
}

// The arguments as the parser is to see them, or the reason they do not
// parse. The parser would take the argument after "--key" or "--key=" as the
// value whatever it is, so that "--pidfile --daemon=true" set the pid file to
// "--daemon=true": here "--key=" gives the empty value (an empty argument
// after "--key"), and "--key" of an option that takes a value is a missing
// value when nothing follows or the next argument begins with "--". Nothing
// after "--" is looked at; unknown options are left to the parser.
// `valued` holds an entry for each option that takes a value.
Result<std::vector<std::string>> spell_values(std::span<const std::string> args,
                                              const std::map<std::string, std::string>& valued) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    out.push_back(a);
    if (i == 0 || !a.starts_with("--")) continue;
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const std::size_t eq = a.find('=');
    // The name is what stands between "--" and '=': in "--pidfile=/run/x" eq is 9, so 7 characters
    // are taken. Flags and unknown names stay as written.
    if (!valued.count(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2))) continue;
    // "--log=" becomes the two arguments "--log" and "". Without a '=' eq is npos, which cannot
    // equal size() - 1 here.
    if (eq == a.size() - 1) {
      out.back().pop_back();
      out.emplace_back();
    } else if (eq == std::string::npos) {
      if (i + 1 == args.size() || args[i + 1].starts_with("--"))
        return q4::error("option '" + a + "' needs a value");
      // Copies the value and steps over it, so it is not examined as an argument of its own.
      out.push_back(args[++i]);
    }
  }
  return out;
}

}  // namespace

std::variant<Result<Unit>, Shown> configure2_eval(std::span<const std::string> args, std::optional<std::string> name,
                                                  std::optional<std::string> version, std::optional<std::string> doc,
                                                  std::vector<opt> options, std::span<resource> resources) {
  try {
    debug::init_logs();
    std::vector<opt> all = internal::option_list(std::move(options), resources);
    internal::check_for_duplicates(all);
    std::string command = name.value_or(args.empty() ? std::string() : args[0]);

    std::vector<std::string> defaults;
    // Must come before any option is applied: these texts are the manual page's defaults and the
    // values of absent options.
    for (const opt& o : all) defaults.push_back(o.printer());

    CLI::App app(doc.value_or(""), command);
    // Removes CLI11's built-in help flag, which would clash with the "--help" added below and
    // print its own text instead of manual_page.
    app.set_help_flag();
    bool help = false, show_version = false;
    app.add_flag("--help", help);
    app.add_flag("--version", show_version);
    // The parser keeps references to these strings and writes through them. A std::map leaves its
    // elements in place as it grows; a vector would not.
    std::map<std::string, std::string> values;
    std::map<std::string, CLI::Option*> cli;
    for (const opt& o : all) {
      // CLI11 throws when a name is added twice. The later option is still applied below, with the
      // value given for the shared key.
      if (cli.count(o.key)) continue;
      const bool flag = std::holds_alternative<kind::Unit>(o.kind);
      // values[o.key] is evaluated only for an option that takes a value, which makes the map's
      // keys the set spell_values needs.
      CLI::Option* c = flag ? app.add_flag("--" + o.key) : app.add_option("--" + o.key, values[o.key]);
      // Giving an option twice is a parse error, so neither value silently wins.
      c->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      cli[o.key] = c;
    }
    const auto spelled = spell_values(args, values);
    if (!spelled) return parse_error(command, spelled.error());
    std::vector<const char*> argv;
    for (const std::string& a : *spelled) argv.push_back(a.c_str());
    if (argv.empty()) argv.push_back(command.c_str());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      return parse_error(command, e.what());
    }
    // Help wins over version, and both come before values are converted, so "--help" works beside
    // a value of the wrong type.
    if (help) return Shown{manual_page(command, doc, all, defaults)};
    if (show_version) return Shown{version.value_or("unknown") + "\n"};

    // Converting everything first means a bad value leaves the settings untouched.
    std::vector<Parsed> parsed;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const opt& o = all[i];
      bool given = cli[o.key]->count() > 0;
      if (std::holds_alternative<kind::Unit>(o.kind)) {
        parsed.push_back({&o, "", given});
        continue;
      }
      std::string v = given ? values[o.key] : defaults[i];
      // Defaults are tested too: a printer must give text its own kind can read back, or
      // configuration fails even with the option absent.
      if (!converts(o.kind, v))
        return parse_error(command, "option '--" + o.key + "': invalid value '" + v + "'");
      parsed.push_back({&o, v, given});
    }
    // Absent options run their defaults, except flags and the kinds a
    // configuration value cannot have: those only act when given.
    for (const Parsed& p : parsed) {
      if (std::holds_alternative<kind::Unit>(p.option->kind)) {
        if (p.given) brel_service::apply(p.option->kind, "");
      } else if (std::holds_alternative<kind::Unsupported>(p.option->kind)) {
        if (p.given) brel_service::apply(p.option->kind, p.value);
      } else {
        // Runs in list order, not the order typed: common options first, resources last. A
        // resource path is therefore looked up with search-path already applied.
        brel_service::apply(p.option->kind, p.value);
      }
    }
    internal::after_command_line(all, resources, args);
    return Result<Unit>(Unit{});
  } catch (const q4::Failure& f) {
    return Result<Unit>(q4::error(f.message()));
  }
}

Result<Unit> configure2(int argc, const char* const* argv, std::optional<std::string> name,
                        std::optional<std::string> version, std::optional<std::string> doc, std::vector<opt> options,
                        std::span<resource> resources) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = configure2_eval(args, std::move(name), std::move(version), std::move(doc), std::move(options), resources);
  if (auto* shown = std::get_if<Shown>(&outcome)) {
    std::fwrite(shown->text.data(), 1, shown->text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  return std::get<Result<Unit>>(std::move(outcome));
}

namespace {

std::string usage(const std::string& program, const std::vector<opt>& all) {
  // Pads to the longest key plus one: beside "disable-logging-for" (19 characters) the width is
  // 20, so "pidfile" is followed by 13 blanks.
  std::size_t width = 0;
  for (const opt& o : all) width = std::max(width, o.key.size() + 1);
  std::string text = "Usage: " + program + " [-config filename]\n";
  for (const opt& o : all)
    text += "  -" + o.key + std::string(width - o.key.size(), ' ') + o.description + "\n";
  return text;
}

[[noreturn]] void usage_exit(const std::string& program, const std::vector<opt>& all, const std::string& message) {
  std::cerr << program << ": " << message << "\n" << usage(program, all);
  std::exit(2);
}

}  // namespace

// What stood before a bad argument has already been applied when the process ends. Absent options
// are left alone, not given their defaults again. A repeated option is applied each time:
// "-search-path /a -search-path /b" puts /b before /a.
void configure(int argc, const char* const* argv, std::vector<opt> options, std::span<resource> resources) {
  std::vector<std::string> args(argv, argv + argc);
  std::string program = args.empty() ? service_name() : args[0];
  debug::init_logs();
  std::vector<opt> all = internal::option_list(std::move(options), resources);
  internal::check_for_duplicates(all);
  try {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-help" || a == "--help") {
        std::cout << usage(program, all);
        std::exit(0);
      }
      if (!startswith("-", a)) failwith("Invalid argument");
      // The whole argument must equal the dash and the key, so neither "-pidfile=/x" nor
      // "--pidfile" matches the key "pidfile".
      auto o = std::find_if(all.begin(), all.end(), [&](const opt& x) { return "-" + x.key == a; });
      if (o == all.end()) usage_exit(program, all, "unknown option '" + a + "'.");
      if (std::holds_alternative<kind::Unit>(o->kind)) {
        brel_service::apply(o->kind, "");
        continue;
      }
      if (i + 1 == args.size()) usage_exit(program, all, "option '" + a + "' needs an argument.");
      // Taken as the value even when it begins with dashes, whereas spell_values refuses a
      // following argument that begins with "--".
      const std::string& v = args[++i];
      if (!converts(o->kind, v)) usage_exit(program, all, "wrong argument '" + v + "'; option '" + a + "'.");
      brel_service::apply(o->kind, v);
    }
    internal::after_command_line(all, resources, args);
  } catch (const q4::Failure& f) {
    std::cerr << f.message() << "\n";
    std::exit(1);
  }
}

}  // namespace q4::brel_service
