// UUID texts and cookies from "/dev/urandom", "/dev/random" or the process's
// pseudo-random generator. These UUIDs are 16 random bytes printed as they
// are: no version or variant bits are set (for standard version-4 UUIDs see
// uuid/lib/uuidv4.h). Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/exn.h"

namespace q4::uuid {

// A UUID held as its text: 36 characters, 32 lower-case hexadecimal digits in
// groups of 8-4-4-4-12, bytes 0 to 15 in order. Unchecked when made from text.
using t = std::string;
// A cookie held as its text.
using cookie = std::string;

// The null UUID, the empty text.
inline constexpr std::string_view null = "";
inline constexpr std::string_view dev_random = "/dev/random";
inline constexpr std::string_view dev_urandom = "/dev/urandom";

// A read from a device that gave fewer bytes than asked: End_of_file.
class End_of_file : public Exn {
 public:
  End_of_file();
};

// The default maker; the same as `make_uuid_urnd`.
t make_uuid();
// From 16 bytes of "/dev/urandom", "/dev/random", or the process's
// pseudo-random generator. The device makers throw what `read_array` throws.
t make_uuid_urnd();
t make_uuid_rnd();
t make_uuid_prng();
// 64 bytes of "/dev/urandom", each printed as lower-case hexadecimal without
// padding ("%1x"): 64 to 128 characters that cannot be split back into bytes.
cookie make_cookie();

inline t of_string(std::string_view s) { return t(s); }
inline t uuid_of_string(std::string_view s) { return t(s); }
inline const std::string& to_string(const t& u) { return u; }
inline const std::string& string_of_uuid(const t& u) { return u; }
inline cookie cookie_of_string(std::string_view s) { return cookie(s); }
inline const std::string& string_of_cookie(const cookie& c) { return c; }

// The UUID text of a[0..15], each a byte value 0-255; later items are
// ignored. Throws Invalid_argument("index out of bounds") for fewer than 16.
t uuid_of_int_array(const std::vector<int>& a);
// The 16 byte values of a UUID text. Each field is one or two hexadecimal
// digits of either case; the four hyphens must stand where the form puts
// them; text after the last field is ignored. Throws
// Invalid_argument("Uuid.int_array_of_uuid") for text that does not scan.
std::vector<int> int_array_of_uuid(std::string_view u);
// Whether s scans as `int_array_of_uuid` reads it.
bool is_uuid(std::string_view s);

// n bytes from one read(2) of the device at path. Throws Unix_error for a
// device that cannot be opened or read and End_of_file when the read gives
// fewer than n bytes. The descriptor is closed on every path.
std::vector<int> read_array(const std::string& path, std::size_t n);
// n bytes from the process's pseudo-random generator, random(3), which this
// module never seeds: a process that wants UUIDs of its own from
// `make_uuid_prng` seeds it with srandom(3) first. Each draw supplies bits
// 0-7, 8-15 and 16-23, and each draw's bytes go ahead of those drawn before.
std::vector<int> rnd_array(std::size_t n);

}  // namespace q4::uuid
