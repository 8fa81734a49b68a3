/*
 * Reads bits from a byte span through ReadBit, which alone moves the position. The wider reads and
 * both Exp-Golomb forms build on it, so they pass on its end-of-data error.
 */
#include "halvec/util/bits/golomb_reader.h"

#include "halvec/util/byte_io.h"

namespace halvec {

std::pair<std::uint64_t, Error> GolombBitReader::ReadBit() noexcept {
  if (left == 0) {
    if (pos_ >= R.size()) return {0, ErrEOF};
    buf = R[pos_++];
    left = 8;
  }
  --left;
  return {(buf >> left) & 1u, Error()};
}

std::pair<std::uint64_t, Error> GolombBitReader::ReadBits(int n) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto [bit, err] = ReadBit();
    if (err) return {v, err};
    int shift = n - 1 - i;
    // Bits that would land above bit 63 fall off the top rather than wrap.
    if (shift < 64) v |= bit << shift;
  }
  return {v, Error()};
}

std::pair<std::uint64_t, Error> GolombBitReader::ReadExponentialGolombCode() noexcept {
  constexpr int kMaxLeadingZeros = 32;
  int zeros = 0;
  for (;;) {
    auto [bit, err] = ReadBit();
    if (err) return {0, err};
    if (bit == 1 || zeros == kMaxLeadingZeros) break;
    ++zeros;
  }
  auto [suffix, err] = ReadBits(zeros);
  if (err) return {0, err};
  // For 00101 the loop counts two zeros and consumes the 1, and the suffix 01 gives 3 + 1 = 4.
  return {((std::uint64_t{1} << zeros) - 1) + suffix, Error()};
}

std::pair<std::int64_t, Error> GolombBitReader::ReadSE() noexcept {
  auto [k, err] = ReadExponentialGolombCode();
  if (err) return {0, err};
  // k is at most 2^33 - 2, so neither k + 1 nor the casts can overflow.
  if (k & 1) return {static_cast<std::int64_t>((k + 1) / 2), Error()};
  return {-static_cast<std::int64_t>(k / 2), Error()};
}

}  // namespace halvec
