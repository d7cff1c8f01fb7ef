/*
 * Checks conversion between byte values and UUID text, the accepted and refused spellings, the
 * makers, and the two byte sources beneath them. Fixed arrays pin the exact text, while random
 * results are checked only for form and distinctness. The random(3) test replays a seed to predict
 * the byte order, and the device reader is run on ordinary files so that short reads and failures
 * can be produced at will.
 */
#include "uuid/lib/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "testing/temp_directory.h"
#include "uuid/lib/uuidv4.h"

namespace q4::uuid {
namespace {

std::vector<int> iota16() {
  std::vector<int> v;
  for (int i = 0; i < 16; ++i) v.push_back(i);
  return v;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hexadecimal digits.
bool well_formed(const std::string& u) {
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? u[i] != '-' : !lower_hex(u[i])) return false;
  }
  return true;
}

TEST(Uuid, IntArrayConversions) {
  EXPECT_EQ(uuid_of_int_array(std::vector<int>(16, 0)), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(uuid_of_int_array(iota16()), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  auto seventeen = iota16();
  seventeen.push_back(255);
  EXPECT_EQ(uuid_of_int_array(seventeen), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_THROW(uuid_of_int_array(std::vector<int>(15, 0)), Invalid_argument);
  EXPECT_EQ(int_array_of_uuid("00010203-0405-0607-0809-0a0b0c0d0e0f"), iota16());
  EXPECT_EQ(int_array_of_uuid("00010203-0405-0607-0809-0A0B0C0D0E0F"), iota16());
  EXPECT_EQ(int_array_of_uuid("FFffFFff-0000-0000-0000-000000000000")[0], 255);
  // The fourth field is the lone "0" before the first hyphen, so byte 3 reads as 0 and the later
  // bytes keep their places.
  EXPECT_EQ(int_array_of_uuid("0001020-0405-0607-0809-0a0b0c0d0e0f"), (std::vector<int>{0, 1, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(Uuid, Scanning) {
  struct Case {
    const char* s;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f and more", true},
      {"000102030405060708090a0b0c0d0e0f", false},
      {"0001020-0405-0607-0809-0a0b0c0d0e0f", true},  // a field before a hyphen may have one digit
      {"00010203-0405-0607-0809-0a0b0c0d0e", false},
      {"00010203-0405-0607-0809:0a0b0c0d0e0f", false},
      {"0001020g-0405-0607-0809-0a0b0c0d0e0f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.s), c.ok) << c.s;
    if (!c.ok) {
      // Caught by hand rather than with EXPECT_THROW, because the message is checked as well as
      // the type.
      try {
        int_array_of_uuid(c.s);
        ADD_FAILURE() << c.s;
      } catch (const Invalid_argument& e) {
        EXPECT_EQ(e.message(), "Uuid.int_array_of_uuid");
      }
    }
  }
  EXPECT_FALSE(is_uuid(null));
}

TEST(Uuid, MakersGiveWellFormedDistinctTexts) {
  std::set<std::string> seen;
  for (auto maker : {make_uuid, make_uuid_urnd, make_uuid_rnd, make_uuid_prng}) {
    for (int i = 0; i < 3; ++i) {
      t u = maker();
      EXPECT_TRUE(well_formed(u)) << u;
      EXPECT_TRUE(is_uuid(u));
      seen.insert(u);
    }
  }
  // Four makers called three times each; a repeat within or between makers would shrink the set.
  EXPECT_EQ(seen.size(), 12u);
  cookie c = make_cookie();
  EXPECT_GE(c.size(), 64u);
  EXPECT_LE(c.size(), 128u);
  for (char ch : c) EXPECT_TRUE(lower_hex(ch)) << c;
}

// Seeding twice with the same value makes rnd_array see the very draws recorded in r, so the
// expected bytes can be built independently.
TEST(Uuid, RndArrayPutsEachDrawAheadOfTheEarlierOnes) {
  struct Case {
    std::size_t n;
    std::size_t draws;
  };
  for (Case c : {Case{16, 6}, Case{5, 2}, Case{3, 1}, Case{0, 0}}) {
    ::srandom(42);
    std::vector<long> r;
    for (std::size_t i = 0; i < c.draws; ++i) r.push_back(::random());
    std::vector<int> expected;
    // The last draw supplies what is left over: 1 byte for n = 16, 2 for n = 5, and a full 3 for n
    // = 3. For n = 0 the value goes unused, as there are no draws.
    std::size_t last_bytes = c.n % 3 == 0 ? 3 : c.n % 3;
    // Walks from the last draw to the first; testing before the decrement lets the unsigned index
    // finish at 0 without an extra pass.
    for (std::size_t d = c.draws; d-- > 0;) {
      std::size_t take = d + 1 == c.draws ? last_bytes : 3;
      for (std::size_t k = 0; k < take; ++k) expected.push_back(static_cast<int>((r[d] >> (8 * k)) & 0xff));
    }
    ::srandom(42);
    EXPECT_EQ(rnd_array(c.n), expected) << c.n;
  }
}

class ReadArray : public ::testing::Test {
 protected:
  // The lowest free descriptor number, to show that nothing was left open.
  static int lowest_free_fd() {
    // POSIX open returns the lowest unused number, so a descriptor leaked below or at that number
    // shifts the next answer.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
  }
  q4::test::TempDirectory tmp_{"uuid_test"};
  // Initialised from tmp_, which must therefore stay declared before it.
  std::string dir_ = tmp_.dir();
};

TEST_F(ReadArray, ReadsBytesAndClosesOnEveryPath) {
  std::string path = dir_ + "/three";
  // The temporary stream is destroyed at the end of this statement, which writes the bytes out and
  // frees its descriptor before the count is taken.
  std::ofstream(path) << "\x01\x80\xff";
  int free_fd = lowest_free_fd();
  // Bytes from 0x80 up must come back as 128 to 255, not as negative values.
  EXPECT_EQ(read_array(path, 3), (std::vector<int>{1, 128, 255}));
  EXPECT_EQ(read_array(path, 0), std::vector<int>{});
  EXPECT_THROW(read_array(path, 16), End_of_file);
  try {
    read_array(dir_ + "/missing", 1);
    ADD_FAILURE();
  } catch (const Unix_error& e) {
    EXPECT_EQ(e.err(), ENOENT);
    EXPECT_EQ(e.call(), "open");
  }
  // Opening a directory read-only succeeds, so this failure comes with the descriptor already
  // open.
  EXPECT_THROW(read_array(dir_, 1), Unix_error);  // read(2) of a directory
  EXPECT_EQ(lowest_free_fd(), free_fd);
}

TEST(Uuidv4, VersionAndVariantBits) {
  std::string u = uuidv4::make();
  EXPECT_TRUE(well_formed(u)) << u;
  EXPECT_EQ(u[14], '4');
  // Character 19 is the high digit of byte 8, whose top two bits are 10 in this variant, leaving
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(uuidv4::make(), u);
}

}  // namespace
}  // namespace q4::uuid
