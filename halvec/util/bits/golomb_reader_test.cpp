#include "halvec/util/bits/golomb_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/util/byte_io.h"

namespace halvec {
namespace {

// "0110 1" -> bytes, most significant bit first, the last byte padded with zeros.
// Spaces are ignored.
std::vector<std::uint8_t> bits(const std::string& s) {
  std::vector<std::uint8_t> out;
  int n = 0;
  for (char c : s) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(GolombBitReader, ReadsBitsMostSignificantFirst) {
  std::vector<std::uint8_t> data = {0xA5, 0x0F};
  GolombBitReader r(data);
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 16; ++i) {
    auto [bit, err] = r.ReadBit();
    ASSERT_FALSE(err) << i;
    got.push_back(bit);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}));
  auto [bit, err] = r.ReadBit();
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(bit, 0u);
}

TEST(GolombBitReader, ReadBits) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::vector<int> widths;  // successive ReadBits calls
    std::vector<std::uint64_t> want;
    std::size_t bytesRead;
  };
  const Case cases[] = {
      {{}, {0}, {0}, 0},         // reads nothing, not even at the end
      {{0xC3}, {8}, {0xC3}, 1},  // a fresh reader returns the first byte
      {{0xC3}, {0, 0, 8}, {0, 0, 0xC3}, 1},
      {{0xC3, 0x5A}, {4, 12}, {0xC, 0x35A}, 2},  // a read across the byte boundary
      {{0xC3, 0x5A}, {3, 1, 4}, {6, 0, 3}, 1},   // no byte taken before its first bit is needed
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, {64}, {0x0123456789ABCDEF}, 8},
      {{0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, {72}, {0x0123456789ABCDEF}, 9},  // top bits fall off
      {{0xFF}, {-3, 8}, {0, 0xFF}, 1},  // a negative width reads nothing
  };
  for (const auto& c : cases) {
    GolombBitReader r(c.data);
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      auto [v, err] = r.ReadBits(c.widths[i]);
      ASSERT_FALSE(err);
      EXPECT_EQ(v, c.want[i]) << "call " << i;
    }
    EXPECT_EQ(r.BytesRead(), c.bytesRead);
  }
}

TEST(GolombBitReader, ReadBitsAtEndReturnsGatheredBitsAndConsumesNothingMore) {
  std::vector<std::uint8_t> data = {0xFF};
  GolombBitReader r(data);
  auto [v, err] = r.ReadBits(12);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(v, 0xFF0u);  // the eight bits that were there, at their places in a 12-bit value
  EXPECT_EQ(r.BytesRead(), 1u);
  auto [v2, err2] = r.ReadBits(1);
  EXPECT_EQ(err2, ErrEOF);
  EXPECT_EQ(v2, 0u);
}

TEST(GolombBitReader, ExponentialGolombCodes) {
  struct Case {
    std::string bits;
    std::uint64_t ue;
    std::int64_t se;
  };
  const Case cases[] = {
      {"1", 0, 0},
      {"010", 1, 1},
      {"011", 2, -1},
      {"00100", 3, 2},
      {"00101", 4, -2},
      {"00110", 5, 3},
      {"0001000", 7, 4},
      {"000011111", 30, -15},
      {"0000000 1 1111111", 254, -127},
      {"0000000000000000 1 0000000000000000", 65535, 32768},
      // 31 zeros: an ordinary code.
      {repeat('0', 31) + "1" + repeat('1', 31), (std::uint64_t{1} << 32) - 2, -((std::int64_t{1} << 31) - 1)},
      // 32 zeros then the 1 that ends the prefix, then 32 suffix bits.
      {repeat('0', 32) + "1" + repeat('0', 31) + "1", (std::uint64_t{1} << 32), -(std::int64_t{1} << 31)},
      // After 32 zeros the next bit ends the prefix even when it is 0.
      {repeat('0', 32) + "0" + repeat('0', 31) + "1", (std::uint64_t{1} << 32), -(std::int64_t{1} << 31)},
      {repeat('0', 32) + "0" + repeat('1', 32), (std::uint64_t{1} << 33) - 2, -((std::int64_t{1} << 32) - 1)},
  };
  for (const auto& c : cases) {
    auto data = bits(c.bits + "1");  // a marker bit after the code shows where it ended
    {
      GolombBitReader r(data);
      auto [v, err] = r.ReadExponentialGolombCode();
      ASSERT_FALSE(err) << c.bits;
      EXPECT_EQ(v, c.ue) << c.bits;
      auto [marker, merr] = r.ReadBit();
      EXPECT_FALSE(merr) << c.bits;
      EXPECT_EQ(marker, 1u) << "code did not end where expected: " << c.bits;
    }
    {
      GolombBitReader r(data);
      auto [v, err] = r.ReadSE();
      ASSERT_FALSE(err) << c.bits;
      EXPECT_EQ(v, c.se) << c.bits;
    }
  }
}

TEST(GolombBitReader, ExponentialGolombCodeAtEndOfData) {
  struct Case {
    std::vector<std::uint8_t> data;
    bool fails;
    std::uint64_t ue;
    std::size_t bytesRead;
  };
  const Case cases[] = {
      {{}, true, 0, 0},
      {{0x00}, true, 0, 1},                          // the prefix runs into the end
      {{0x00, 0x00, 0x00, 0x00}, true, 0, 4},        // 32 zeros and no bit to end them
      {{0x00, 0x01}, true, 0, 2},                    // 15 zeros and the 1; the suffix is missing
      {{0x00, 0x00, 0x00, 0x00, 0x80}, true, 0, 5},  // 32 zeros, 1, only 7 of 32 suffix bits
      {{0x01, 0xFF}, false, 254, 2},                 // 7 zeros, 1, suffix 1111111: exactly enough
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    GolombBitReader r(c.data);
    auto [v, err] = r.ReadExponentialGolombCode();
    EXPECT_EQ(err, c.fails ? ErrEOF : Error()) << i;
    EXPECT_EQ(v, c.ue) << i;
    EXPECT_EQ(r.BytesRead(), c.bytesRead) << i;

    GolombBitReader s(c.data);
    auto [sv, serr] = s.ReadSE();
    EXPECT_EQ(serr, c.fails ? ErrEOF : Error()) << i;
    EXPECT_EQ(sv, c.fails ? 0 : -127) << i;
  }
}

}  // namespace
}  // namespace halvec
