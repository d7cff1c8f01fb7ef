// The daemon's constants, among them the date-based version text.
#pragma once

#include <string>

namespace q4::q4globs {

inline constexpr const char* kBaseVersion = "2018.0829";
inline constexpr const char* kDbvPath = "/tmp/dbv";
inline constexpr const char* kFlagDirectory = "/etc/halvard/features.d";
inline constexpr const char* kInventoryFilename = "/etc/tormel-inventory";

// The version text from the first line of the dbv file when it names a later
// date than the base version, else the base version. The file is opened
// without following links and without blocking, only a regular file is
// read, and only its first 4096 bytes; every problem gives the base version.
std::string version_of_dbv_file(const std::string& path);

// Fixes the version text from `dbv_path`; call once from main before any
// thread starts.
void init(const std::string& dbv_path = kDbvPath);

// The version text fixed by `init` (the base version before it).
std::string version();

}  // namespace q4::q4globs
