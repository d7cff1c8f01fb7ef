/*
 * Reads feature flags from small files in a directory and turns them into restriction pairs.
 * load_all_flags() lists the directory and load_from() reads each flag, going through of_string(),
 * whose exception for an unknown value becomes "off". The directory path is the only setting
 * shared between threads; it is copied out under its lock, so no file is read while the lock is
 * held.
 */
#include "q4d/lib/experimental_features.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "base/syscall.h"
#include "brel-idl/lib/debug.h"
#include "q4d/lib/q4globs.h"
#include "stdext/lib/sarn-stdext-std/xstringext.h"
#include "stdext/lib/sarn-stdext-unix/files.h"

namespace q4::experimental_features {
namespace {

// Never destroyed: request threads read it while the process exits.
struct Directory {
  std::mutex lock;
  std::string path = q4globs::kFlagDirectory;  // guarded by lock
};
Directory& directory() {
  static auto* d = new Directory;
  return *d;
}

const debug::Logger& logger() {
  static const debug::Logger& l = *new debug::Logger(debug::Make("Experimental_features"));  // outlives exit
  return l;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// ASCII and Latin-1 capitals to small letters.
std::string lowercase_latin1(std::string s) {
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    // In both ranges the small letter lies 32 above the capital: 'T' is 84 and 't' 116. Code 215,
    // the multiplication sign, is left out because it is no letter.
    if ((u >= 'A' && u <= 'Z') || (u >= 192 && u <= 214) || (u >= 216 && u <= 222)) c = static_cast<char>(u + 32);
  }
  return s;
}

}  // namespace

UnknownFlagValue::UnknownFlagValue(std::string value)
    : Exn("Experimental_features.UnknownFlagValue", {ExnArg::text(std::move(value))}) {}
const std::string& UnknownFlagValue::value() const noexcept { return std::get<std::string>(args()[0].value); }

std::string flag_directory() {
  Directory& d = directory();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.path;
}

void set_flag_directory(std::string dir) {
  Directory& d = directory();
  std::lock_guard<std::mutex> guard(d.lock);
  d.path = std::move(dir);
}

bool of_string(const std::string& s) {
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  throw UnknownFlagValue(s);
}

int int_of_bool(bool b) { return b ? 1 : 0; }

std::pair<std::string, std::string> to_feature(const flag& f) {
  return {"restrict_" + f.first, f.second ? "false" : "true"};
}

features::restriction_map to_assoc_list(const std::vector<flag>& flags) {
  features::restriction_map out;
  out.reserve(flags.size());
  for (const auto& f : flags) out.push_back(to_feature(f));
  return out;
}

namespace {
bool load_from(const std::string& dir, const std::string& name) {
  std::string joined;
  // Opened outside the try, so a file that cannot be read raises; only an unknown value is taken
  // as off.
  unixext::In_channel ch = unixext::In_channel::open_regular(dir + "/" + name);
  unixext::lines_iter([&joined](const std::string& line) { joined += line; }, ch);
  // Lets " TRUE" followed by a newline count as on, although of_string() is exact. An empty file
  // matches no truth value and so counts as off.
  const std::string value = lowercase_latin1(xstringext::string::strip(is_blank, joined));
  try {
    return of_string(value);
  } catch (const UnknownFlagValue& e) {
    logger().debug("Unknown value %s of flag %s. Assuming it's disabled.", e.value().c_str(), name.c_str());
    return false;
  }
}
}  // namespace

bool load_from_file(const std::string& name) { return load_from(flag_directory(), name); }

// The size test keeps size() - 3 from wrapping around on short names; ".sh" alone counts as a
// script.
bool is_script(const std::string& name) { return name.size() >= 3 && name.compare(name.size() - 3, 3, ".sh") == 0; }

std::vector<flag> load_all_flags() {
  // One copy serves the listing and the reads, so a concurrent set_flag_directory() cannot mix two
  // directories in one result.
  const std::string dir = flag_directory();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::vector<std::string> names;
  {
    // The pointer closes the directory at the end of this block, before the flag files are opened,
    // and also if collecting a name throws.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(check_syscall("opendir", dir, [&] { return ::opendir(dir.c_str()); }),
                                                ::closedir);
    while (const dirent* e = ::readdir(d.get())) {
      // Copied because a later readdir may overwrite the entry.
      const std::string n = e->d_name;
      if (n != "." && n != ".." && !is_script(n)) names.push_back(n);
    }
  }
  std::vector<flag> flags;
  for (const auto& n : names) {
    const bool value = load_from(dir, n);
    logger().debug("Found feature flag %s with value %d", n.c_str(), int_of_bool(value));
    flags.emplace_back(n, value);
  }
  return flags;
}

}  // namespace q4::experimental_features
