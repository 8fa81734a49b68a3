/*
 * One table drives the byte-order readers and writers of each width through function pointers
 * widened to 64 bits, so a single loop can check both directions against the same byte sequence. A
 * separate test pins down the 24-bit pair, where a value wider than the field loses its top byte.
 */
#include "halvec/util/big_little_endian.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvec {
namespace {

TEST(ByteOrder, ReadsAndWrites) {
  struct Case {
    const char* name;
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
    // The lambdas in the rows capture nothing, which is what lets them convert to these plain
    // pointers; each one widens the result or narrows the argument for its own width.
    std::uint64_t (*read)(const std::uint8_t*);
    void (*write)(std::uint8_t*, std::uint64_t);  // null for read-only forms
  };
  // Bytes of 0x80 and above, as in 0xFFFE or 0xDEADBEEF, would expose a sign extension that small
  // bytes such as 0x01 hide.
  const Case cases[] = {
      {"be16",
       0x0102,
       {0x01, 0x02},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint16(b); },
       [](std::uint8_t* b, std::uint64_t v) { bigEndian::PutUint16(b, static_cast<std::uint16_t>(v)); }},
      {"be16 high",
       0xFFFE,
       {0xFF, 0xFE},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint16(b); },
       [](std::uint8_t* b, std::uint64_t v) { bigEndian::PutUint16(b, static_cast<std::uint16_t>(v)); }},
      {"be24",
       0x0A0B0C,
       {0x0A, 0x0B, 0x0C},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint24(b); },
       [](std::uint8_t* b, std::uint64_t v) { bigEndian::PutUint24(b, static_cast<std::uint32_t>(v)); }},
      {"be32",
       0xDEADBEEF,
       {0xDE, 0xAD, 0xBE, 0xEF},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint32(b); },
       [](std::uint8_t* b, std::uint64_t v) { bigEndian::PutUint32(b, static_cast<std::uint32_t>(v)); }},
      {"be64",
       0x0102030405060708,
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint64(b); },
       [](std::uint8_t* b, std::uint64_t v) { bigEndian::PutUint64(b, v); }},
      {"be64 high",
       0xF0E0D0C0B0A09080,
       {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80},
       [](const std::uint8_t* b) -> std::uint64_t { return bigEndian::Uint64(b); },
       nullptr},
      {"le32",
       0xDEADBEEF,
       {0xEF, 0xBE, 0xAD, 0xDE},
       [](const std::uint8_t* b) -> std::uint64_t { return littleEndian::Uint32(b); },
       [](std::uint8_t* b, std::uint64_t v) { littleEndian::PutUint32(b, static_cast<std::uint32_t>(v)); }},
      {"le32 stream id 1",
       1,
       {0x01, 0x00, 0x00, 0x00},
       [](const std::uint8_t* b) -> std::uint64_t { return littleEndian::Uint32(b); },
       [](std::uint8_t* b, std::uint64_t v) { littleEndian::PutUint32(b, static_cast<std::uint32_t>(v)); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.bytes.data()), c.value) << c.name;
    if (!c.write) continue;
    // Written into a larger buffer: the bytes past the field stay as they were.
    std::vector<std::uint8_t> out(c.bytes.size() + 1, 0x5A);
    c.write(out.data(), c.value);
    std::vector<std::uint8_t> want = c.bytes;
    // The extra last byte catches a writer that runs one too far: for be16 the buffer must end as
    // 01 02 5A.
    want.push_back(0x5A);
    EXPECT_EQ(out, want) << c.name;
  }
}

TEST(ByteOrder, Uint24DropsTheTopByteOnWriting) {
  std::uint8_t b[3] = {};
  bigEndian::PutUint24(b, 0x01000005);  // 2^24 + 5, a timestamp past the 24-bit range
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x05);
  std::uint8_t all[3] = {0xFF, 0xFF, 0xFF};
  // Three full bytes give the largest value a read can return, with bits 24 to 31 still 0.
  EXPECT_EQ(bigEndian::Uint24(all), 0x00FFFFFFu);
}

}  // namespace
}  // namespace halvec
