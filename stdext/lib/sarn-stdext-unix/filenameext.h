// Path-name helpers with the platform's lexical rules, and temporary files.
#pragma once

#include <string>
#include <string_view>

namespace q4::filenameext {

// Directory part of a path: "." for a bare name, "/" for a name in the root;
// trailing slashes are ignored.
std::string dirname(std::string_view path);

// Last component of a path, trailing slashes ignored; "/" for a path of slashes.
std::string basename(std::string_view path);

// dir + "/" + file, without doubling a slash that ends dir.
std::string concat(std::string_view dir, std::string_view file);

// Creates a new empty file, mode 0600, named dirname(path) + "/" + a random
// version-4 UUID, and gives its name. A name that already exists is replaced by
// a fresh UUID; any other failure raises q4::Unix_error(err, "open", name).
// The caller owns (and must remove) the file.
std::string temp_file_in_dir(std::string_view path);

}  // namespace q4::filenameext
