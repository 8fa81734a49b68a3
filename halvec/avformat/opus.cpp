#include "halvec/avformat/opus.h"

#include <algorithm>
#include <string_view>

namespace halvec {

namespace {

constexpr std::string_view kSignature = "OpusHead";
constexpr std::size_t kFixedSize = 19;  // signature to mapping family

std::uint16_t le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A mapping table decoders accept: at least one stream, no more coupled
// streams than streams, and every channel either silent (255) or one of the
// streams' outputs.
bool validMapping(const OpusHead& h) noexcept {
  if (h.StreamCount == 0 || h.CoupledCount > h.StreamCount || h.StreamCount + h.CoupledCount > 255) return false;
  const unsigned outputs = h.StreamCount + h.CoupledCount;
  return std::all_of(h.Mapping.begin(), h.Mapping.begin() + h.Channels,
                     [outputs](std::uint8_t m) { return m == 255 || m < outputs; });
}

}  // namespace

Error ParseOpusHead(std::span<const std::uint8_t> b, OpusHead& out) noexcept {
  out = OpusHead{};
  OpusHead h;
  // The signature, then version, channels, pre-skip, input rate, gain and mapping family.
  if (b.size() < kFixedSize || !std::equal(kSignature.begin(), kSignature.end(), b.begin())) return ErrOpusHead;
  const std::uint8_t* p = b.data() + kSignature.size();
  // Versions 0 to 15 share this layout; a new major version may not.
  if (p[0] > 15 || p[1] == 0) return ErrOpusHead;
  h.Version = p[0];
  h.Channels = p[1];
  h.PreSkip = le16(p + 2);
  h.InputSampleRate = static_cast<std::uint32_t>(le16(p + 4)) | static_cast<std::uint32_t>(le16(p + 6)) << 16;
  h.OutputGain = static_cast<std::int16_t>(le16(p + 8));
  h.MappingFamily = p[10];
  if (h.MappingFamily == 0) {
    // One stream, mono or stereo, with no table.
    if (h.Channels > 2) return ErrOpusHead;
    out = h;
    return Error();
  }
  if (b.size() < kFixedSize + 2 + h.Channels) return ErrOpusHead;
  h.StreamCount = b[kFixedSize];
  h.CoupledCount = b[kFixedSize + 1];
  std::copy_n(b.begin() + kFixedSize + 2, h.Channels, h.Mapping.begin());
  if (!validMapping(h)) return ErrOpusHead;
  out = h;
  return Error();
}

}  // namespace halvec
