// Brel_service, first half: the service name, the common options, the
// command line and the configuration files every service is configured from.
//
// Configuration runs once, in the thread that starts the service, before any
// server thread exists. The settings are `Setting` cells, written during
// configuration and read from any thread afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "brel-idl/lib/debug.h"
#include "base/setting.h"

namespace q4::brel_service {

// Sets the service name to the base name of `argv0` and every setting of this
// module to its initial value. Until it is called the service name is the
// base name the process was started under.
void init(std::string_view argv0);

std::string service_name();
inline constexpr std::string_view queue_prefix = "org.dru.sarn.";
// The logger named after the service.
debug::Logger logger();

// ---- Settings ----
Setting<std::string>& config_file();   // "/etc/<service>.conf"
Setting<std::string>& config_dir();    // "/etc/<service>.conf.d"
Setting<std::string>& pidfile();       // "/var/run/<service>.pid"
Setting<std::vector<std::string>>& search_path();
Setting<std::string>& log_destination();  // "syslog:daemon"
Setting<syslog::level>& loglevel_setting();
Setting<bool>& daemon();
// The address the manual page's BUGS section names.
Setting<std::string>& bug_tracker();
syslog::level loglevel();

// ---- Options ----
namespace kind {
struct Unit { std::function<void()> f; };
struct Bool { std::function<void(bool)> f; };
struct Set { Setting<bool>* cell; };
struct Clear { Setting<bool>* cell; };
struct String { std::function<void(const std::string&)> f; };
struct Set_string { Setting<std::string>* cell; };
struct Int { std::function<void(std::int64_t)> f; };
struct Set_int { Setting<std::int64_t>* cell; };
struct Float { std::function<void(double)> f; };
struct Set_float { Setting<double>* cell; };
// The kinds only a plain argument parser knows (sequences, fixed words, the
// rest of the command line, expansions); values for them are refused.
struct Unsupported { std::string what; };
}  // namespace kind

using opt_kind = std::variant<kind::Unit, kind::Bool, kind::Set, kind::Clear, kind::String, kind::Set_string,
                              kind::Int, kind::Set_int, kind::Float, kind::Set_float, kind::Unsupported>;

// Cells and functions an option refers to must outlive every configuration
// that uses it.
struct opt {
  std::string key;
  opt_kind kind;
  std::function<std::string()> printer;
  std::string description;
};

enum class permission { read, write, execute, exists };

// A file a service needs. `configure2` keeps a pointer to each resource it is
// given for the length of the call and updates `path`.
struct resource {
  std::string name;
  std::string description;
  bool essential;
  std::string path;
  std::vector<permission> permissions;
};

// The common options, in their documented order.
std::vector<opt> common_options();
// The option that sets `r.path` (canonicalised); `r` must outlive it.
opt to_opt(resource& r);

// Applies one configuration value to a kind. Failures: Failure("int_of_string"),
// Failure("float_of_string"), Failure("Unsupported type in config file"),
// Invalid_argument("bool_of_string").
void apply(const opt_kind& k, const std::string& v);

// ---- Configuration files ----
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line);
// Reads one configuration file into the options. Only a regular file is read
// (a symbolic link is followed), and it is opened without waiting on it: a
// directory raises Unix_error(EISDIR, "open", path), a FIFO or a device
// Unix_error(EINVAL, "open", path), a socket Unix_error(ENXIO, "open", path)
// (open refuses it). A line longer than 64 KiB raises
// Unix_error(EMSGSIZE, "read", path) before more is read. Lets through the
// other Unix_error of opening or reading the file and the failures of `apply`;
// each failure is first logged at error level with the file's path, the
// line's number and the key being applied.
void parse(const std::string& path, std::span<const opt> options);
// The main file when it exists, then every fragment of the fragment directory
// in byte-wise order of their names, each as `parse` reads it: the first
// failure ends configuration.
void read_config_file(std::span<const opt> options);

// ---- Entries ----
// What a command line asked to be shown instead of running.
struct Shown { std::string text; };

// Configures from `args` (args[0] the program path) and the files. An option
// that takes a value is given "--key=v" ("--key=" is the empty value) or
// "--key v", where v does not begin with "--": "--key" with nothing after it
// or before another option is a missing value. A failure with a message
// becomes the error; any other exception passes through. Help and version
// give their text instead; nothing is read from files then.
std::variant<Result<Unit>, Shown> configure2_eval(std::span<const std::string> args,
                                                  std::optional<std::string> name,
                                                  std::optional<std::string> version,
                                                  std::optional<std::string> doc,
                                                  std::vector<opt> options = {},
                                                  std::span<resource> resources = {});

// As configure2_eval; shown text goes to standard output and the process
// ends with exit code 0.
Result<Unit> configure2(int argc, const char* const* argv, std::optional<std::string> name,
                        std::optional<std::string> version, std::optional<std::string> doc,
                        std::vector<opt> options = {}, std::span<resource> resources = {});

// The older entry with a plain parser: "-key value" (one dash), "-key" alone
// for Unit options, "-help" for the usage text (exit code 0). An unknown
// option or a bad value prints the usage and ends the process with exit code
// 2; a failure with a message (an argument that is not an option gives
// "Invalid argument") prints it and ends the process with exit code 1. Other
// exceptions pass through.
void configure(int argc, const char* const* argv, std::vector<opt> options = {}, std::span<resource> resources = {});

// ---- Helpers ----
std::vector<std::string> split_c(char c, std::string_view text);
bool startswith(std::string_view prefix, std::string_view text);
// A relative name is looked up on $PATH and then `search_path`; the name
// unchanged when no file is found. Raises Not_found when PATH is unset.
std::string canonicalise(const std::string& name);

}  // namespace q4::brel_service
