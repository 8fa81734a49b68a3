#pragma once
// A most-significant-bit-first bit reader with the Exp-Golomb codes of H.264
// (ue(v) and se(v)), for the parameter-set parser.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "halvec/base/error.h"

namespace halvec {

// Reads bits of a byte sequence. It takes a byte only when the first of its bits
// is needed, so it never consumes more of its source than the parse needs. At the
// end of the bytes every read fails with ErrEOF and changes nothing.
class GolombBitReader {
 public:
  explicit GolombBitReader(std::span<const std::uint8_t> src) noexcept : R(src) {}

  // One bit, 0 or 1.
  std::pair<std::uint64_t, Error> ReadBit() noexcept;
  // n bits, the first read becoming the most significant. ReadBits(0) reads
  // nothing and gives 0. On an error the bits gathered so far come with it. Of
  // more than 64 bits only the last 64 are kept; n below 0 reads nothing.
  std::pair<std::uint64_t, Error> ReadBits(int n) noexcept;
  // ue(v). A prefix stops growing at 32 zeros: the bit after them ends it
  // whatever its value, so the result always fits and a run of zeros ends.
  std::pair<std::uint64_t, Error> ReadExponentialGolombCode() noexcept;
  // se(v): codes 0, 1, 2, 3, 4 ... map to 0, 1, -1, 2, -2 ...
  std::pair<std::int64_t, Error> ReadSE() noexcept;

  // Bytes taken from the source so far.
  std::size_t BytesRead() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> R;
  std::size_t pos_ = 0;   // next byte of R
  std::uint8_t buf = 0;   // the byte being consumed
  std::uint8_t left = 0;  // unread bits of buf, 0 to 8
};

}  // namespace halvec
