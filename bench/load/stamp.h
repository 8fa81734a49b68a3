#pragma once
// The measurement stamp of a synthetic video packet. It follows the 5-byte AVC
// head of the FLV video tag body: sequence number, send time, and a check word
// so that video from a real file (whose NAL units sit there) is never taken
// for a stamp and turned into bogus losses or latencies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvec::bench {

inline constexpr std::size_t kAVCHeadSize = 5;
// Sequence number (4), send time in CLOCK_MONOTONIC nanoseconds (8), check (4).
inline constexpr std::size_t kStampSize = 16;
// Bytes of a video body a player must see to read its stamp.
inline constexpr std::size_t kStampedBodyMin = kAVCHeadSize + kStampSize;

struct Stamp {
  std::uint32_t Seq = 0;
  std::uint64_t SendNs = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Writes the stamp into body[5, 21); body must hold kStampedBodyMin bytes.
void PutStamp(std::span<std::uint8_t> body, Stamp s) noexcept;

// The stamp of a video tag body (or its first bytes): present only in an AVC
// NAL-unit packet (not a sequence header) whose check word matches.
std::optional<Stamp> ReadStamp(std::span<const std::uint8_t> body) noexcept;

}  // namespace halvec::bench
