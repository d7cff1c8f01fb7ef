/*
 * Turns 16 byte values into UUID text and back, and gathers those bytes from a device or from
 * random(3). The UUID makers chain a byte source, read_array or rnd_array, into uuid_of_int_array,
 * while make_cookie prints its device bytes itself. In the other direction int_array_of_uuid and
 * is_uuid share one scanner and differ in how they report a refusal. No state is kept here, but
 * rnd_array advances the process-wide random(3) sequence.
 */
#include "uuid/lib/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/defer.h"
#include "base/percent.h"
#include "base/syscall.h"

namespace q4::uuid {
namespace {

constexpr std::size_t kGroupEnds[] = {4, 6, 8, 10};  // a hyphen follows these bytes

// Fills out with one value per field; after a false return it may still hold the fields read
// before the failure.
bool scan(std::string_view s, std::vector<int>& out) {
  out.clear();
  std::size_t i = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    for (std::size_t end : kGroupEnds) {
      if (byte == end) {
        if (i >= s.size() || s[i] != '-') return false;
        ++i;
      }
    }
    int v = 0, digits = 0;
    // Takes two digits where it can, so a one-digit field is recognised only when a non-digit or
    // the end follows: "0001020-" gives 0, 1, 2, 0.
    while (digits < 2 && i < s.size() && hex_digit(s[i]) >= 0) {
      v = v * 16 + hex_digit(s[i]);
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace

t make_uuid() { return make_uuid_urnd(); }
t make_uuid_urnd() { return uuid_of_int_array(read_array(std::string(dev_urandom), 16)); }
t make_uuid_rnd() { return uuid_of_int_array(read_array(std::string(dev_random), 16)); }
t make_uuid_prng() { return uuid_of_int_array(rnd_array(16)); }

cookie make_cookie() {
  std::string out;
  char buf[8];
  for (int b : read_array(std::string(dev_urandom), 64)) {
    std::snprintf(buf, sizeof buf, "%1x", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

t uuid_of_int_array(const std::vector<int>& a) {
  if (a.size() < 16) throw Invalid_argument("index out of bounds");
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(a[0]), static_cast<unsigned>(a[1]), static_cast<unsigned>(a[2]),
                static_cast<unsigned>(a[3]), static_cast<unsigned>(a[4]), static_cast<unsigned>(a[5]),
                static_cast<unsigned>(a[6]), static_cast<unsigned>(a[7]), static_cast<unsigned>(a[8]),
                static_cast<unsigned>(a[9]), static_cast<unsigned>(a[10]), static_cast<unsigned>(a[11]),
                static_cast<unsigned>(a[12]), static_cast<unsigned>(a[13]), static_cast<unsigned>(a[14]),
                static_cast<unsigned>(a[15]));
  return buf;
}

std::vector<int> int_array_of_uuid(std::string_view u) {
  std::vector<int> out;
  if (!scan(u, out)) throw Invalid_argument("Uuid.int_array_of_uuid");
  return out;
}

bool is_uuid(std::string_view s) {
  std::vector<int> out;
  return scan(s, out);
}

std::vector<int> read_array(const std::string& path, std::size_t n) {
  const int fd = check_syscall("open", path, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0640); });
  // Set up before the read, so that a throw from it or from the length check below still closes
  // fd.
  const auto close_fd = defer([fd] { ::close(fd); });
  std::vector<unsigned char> buf(n);
  const ssize_t got = check_syscall("read", "", [&] { return ::read(fd, buf.data(), n); });
  if (static_cast<std::size_t>(got) < n) throw End_of_file();
  return {buf.begin(), buf.end()};
}

std::vector<int> rnd_array(std::size_t n) {
  std::vector<std::vector<int>> draws;
  std::size_t missing = n;
  while (missing > 0) {
    long r = ::random();
    // For 16 bytes, five draws give three each and the sixth gives one, which comes first in the
    // result.
    std::size_t take = missing > 2 ? 3 : missing;
    std::vector<int> bytes;
    for (std::size_t k = 0; k < take; ++k) bytes.push_back(static_cast<int>((r >> (8 * k)) & 0xff));
    draws.push_back(std::move(bytes));
    missing -= take;
  }
  std::vector<int> out;
  out.reserve(n);
  for (auto d = draws.rbegin(); d != draws.rend(); ++d) out.insert(out.end(), d->begin(), d->end());
  return out;
}

}  // namespace q4::uuid
