// Per-host experimental-feature flags: one small file per flag in the flag
// directory, holding a truth value. Each flag becomes a restriction pair. The
// directory is read anew on every call; nothing is cached.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/exn.h"
#include "sarn-types/features/features.h"

namespace q4::experimental_features {

// A flag file whose content is no truth value; carries the text.
class UnknownFlagValue : public Exn {
 public:
  explicit UnknownFlagValue(std::string value);
  const std::string& value() const noexcept;
};

// (name, on)
using flag = std::pair<std::string, bool>;

// The flag directory, "/etc/halvard/features.d" unless changed.
std::string flag_directory();
void set_flag_directory(std::string dir);

// "true"/"1" and "false"/"0", exactly; anything else throws UnknownFlagValue.
bool of_string(const std::string& s);
int int_of_bool(bool b);
// ("restrict_" + name, "false" when the flag is on, "true" when off).
std::pair<std::string, std::string> to_feature(const flag& f);
features::restriction_map to_assoc_list(const std::vector<flag>& flags);

// The flag's value from its file: the lines joined, trimmed and lower-cased.
// An unreadable value counts as off (logged at debug level); a file that
// cannot be read raises, and so does any entry that is not a regular file
// (it is never waited on: a FIFO does not block the call).
bool load_from_file(const std::string& name);
// True when the entry name ends in ".sh".
bool is_script(const std::string& name);
// Every flag of the directory, in listing order, scripts left out; no flags
// when the directory is missing or is no directory.
std::vector<flag> load_all_flags();

}  // namespace q4::experimental_features
