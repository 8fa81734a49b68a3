/*
 * Writes and recognizes the big-endian stamp behind the AVC head, with one check function shared
 * by both directions.
 */
#include "bench/load/stamp.h"

#include "halvec/util/big_little_endian.h"

namespace halvec::bench {

namespace {
constexpr std::uint32_t kStampMagic = 0x68766C73;  // "hvls"

std::uint32_t check(std::uint32_t seq, std::uint64_t ns) noexcept {
  return kStampMagic ^ seq ^ static_cast<std::uint32_t>(ns) ^ static_cast<std::uint32_t>(ns >> 32);
}
}  // namespace

// Leaves the head bytes alone; ReadStamp finds the stamp only if the caller sets codec 7 and
// packet type 1 there.
void PutStamp(std::span<std::uint8_t> body, Stamp s) noexcept {
  std::uint8_t* p = body.data() + kAVCHeadSize;
  bigEndian::PutUint32(p, s.Seq);
  bigEndian::PutUint64(p + 4, s.SendNs);
  bigEndian::PutUint32(p + 12, check(s.Seq, s.SendNs));
}

std::optional<Stamp> ReadStamp(std::span<const std::uint8_t> body) noexcept {
  // Must come first, as the reads below have no bounds checks of their own.
  if (body.size() < kStampedBodyMin) return std::nullopt;
  if ((body[0] & 0x0F) != 7 || body[1] != 1) return std::nullopt;  // AVC, NAL units
  const std::uint8_t* p = body.data() + kAVCHeadSize;
  Stamp s{bigEndian::Uint32(p), bigEndian::Uint64(p + 4)};
  if (bigEndian::Uint32(p + 12) != check(s.Seq, s.SendNs)) return std::nullopt;
  return s;
}

}  // namespace halvec::bench
