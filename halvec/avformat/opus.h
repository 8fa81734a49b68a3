#pragma once
// The Opus identification header ("OpusHead", RFC 7845): what the sequence
// start of an enhanced FLV Opus track carries. Its fields describe the stream
// for the summary and become the dOps box of an MP4 Opus track.

#include <array>
#include <cstdint>
#include <span>

#include "halvec/base/error.h"

namespace halvec {

// A header without the OpusHead signature, of a major version other than 0,
// cut short, or with a channel mapping that names channels it does not have.
inline const Error ErrOpusHead = Error::New("bad opus header");

// Opus decodes at 48 kHz whatever the input rate was; its timestamps count
// 48 kHz samples.
inline constexpr std::uint32_t kOpusSampleRate = 48000;

struct OpusHead {
  std::uint8_t Version = 0;
  std::uint8_t Channels = 0;
  std::uint16_t PreSkip = 0;  // 48 kHz samples to drop from the decoder's start
  std::uint32_t InputSampleRate = 0;
  std::int16_t OutputGain = 0;  // Q7.8 dB
  std::uint8_t MappingFamily = 0;
  // Only for a mapping family other than 0 (mono or stereo in one stream).
  std::uint8_t StreamCount = 0;
  std::uint8_t CoupledCount = 0;
  std::array<std::uint8_t, 255> Mapping{};  // the first Channels entries
};

// Reads the header, little-endian as RFC 7845 lays it out; on failure out is
// left empty. Bytes after the mapping table (a later minor version may add
// some) are ignored.
Error ParseOpusHead(std::span<const std::uint8_t> b, OpusHead& out) noexcept;

}  // namespace halvec
