/*
 * Reads codec headers out of raw bytes and puts names to numeric FLV codes. Unmarshal walks an AVC
 * configuration record front to back, calling readParamSets once for the SPS list and once for the
 * PPS list with one shared position. ConvertADTS builds its sequence header through
 * ADTSToAudioSpecificConfig, while StripADTS works alone and only narrows the view it was given.
 * The tables are constant, and the functions keep no state between calls.
 */
#include "halvec/avformat/codec.h"

#include "halvec/util/big_little_endian.h"

namespace halvec {

namespace {

// A view into the caller's buffer, not a copy, so it is valid only as long as that buffer.
struct ParamSet {
  std::uint16_t length = 0;
  std::span<const std::uint8_t> bytes;
};

// Walks `count` length-prefixed parameter sets from position n, keeping the
// first. On failure n is left at the length field that did not fit, or just
// after the length of a set that runs past the end.
Error readParamSets(std::span<const std::uint8_t> b, std::size_t& n, unsigned count, ParamSet& first) {
  for (unsigned i = 0; i < count; ++i) {
    // n never exceeds b.size() here or on entry, so the unsigned subtraction cannot wrap;
    // comparing the remainder also avoids overflow in n + len.
    if (b.size() - n < 2) return ErrDecconfInvalid;
    std::uint16_t len = bigEndian::Uint16(b.data() + n);
    n += 2;
    if (b.size() - n < len) return ErrDecconfInvalid;
    // With n at 6 and bytes 00 02 67 42 there, len is 2, the view covers 67 42 and n ends at 10.
    if (i == 0) first = {len, b.subspan(n, len)};
    n += len;
  }
  return Error();
}

}  // namespace

std::pair<std::size_t, Error> AVCDecoderConfigurationRecord::Unmarshal(std::span<const std::uint8_t> b) {
  if (b.size() < 7) return {0, ErrNotEnoughLen};
  AVCProfileIndication = b[1];
  ProfileCompatibility = b[2];
  AVCLevelIndication = b[3];
  LengthSizeMinusOne = b[4] & 0x03;

  // The size check above guarantees that bytes 0 to 5 exist and that n starts inside the buffer.
  std::size_t n = 6;
  // A record without an SPS (or below, without a PPS) has nothing to keep: it is
  // refused like any other malformed record.
  unsigned spsCount = b[5] & 0x1F;
  if (spsCount == 0) return {n, ErrDecconfInvalid};
  ParamSet sps;
  if (Error err = readParamSets(b, n, spsCount, sps)) return {n, err};
  SequenceParameterSetLength = sps.length;
  SequenceParameterSetNALUnit = sps.bytes;

  // The SPS list may end exactly at the end of b, leaving no PPS count byte to read.
  if (n >= b.size()) return {n, ErrDecconfInvalid};
  unsigned ppsCount = b[n];
  ++n;
  if (ppsCount == 0) return {n, ErrDecconfInvalid};
  ParamSet pps;
  if (Error err = readParamSets(b, n, ppsCount, pps)) return {n, err};
  PictureParameterSetLength = pps.length;
  PictureParameterSetNALUnit = pps.bytes;
  return {n, Error()};
}

const std::map<std::uint8_t, std::string> SoundFormat = {
    {0, "Linear PCM, platform endian"},
    {1, "ADPCM"},
    {2, "MP3"},
    {3, "Linear PCM, little endian"},
    {4, "Nellymoser 16kHz mono"},
    {5, "Nellymoser 8kHz mono"},
    {6, "Nellymoser"},
    {7, "G.711 A-law logarithmic PCM"},
    {8, "G.711 mu-law logarithmic PCM"},
    {9, "reserved"},
    {10, "AAC"},
    {11, "Speex"},
    {14, "MP3 8Khz"},
    {15, "Device-specific sound"},
};

// Whole kilohertz steps, as the server reports them, not 5512/11025/22050/44100.
const std::map<std::uint8_t, std::uint32_t> SoundRate = {
    {0, 5500},
    {1, 11000},
    {2, 22000},
    {3, 44000},
};

const std::map<std::uint8_t, std::string> SoundSize = {
    {0, "8Bit"},
    {1, "16Bit"},
};

const std::map<std::uint8_t, std::string> SoundType = {
    {0, "Mono"},
    {1, "Stereo"},
};

const std::map<std::uint8_t, std::string> FrameType = {
    {1, "keyframe (for AVC, a seekable frame)"},
    {2, "inter frame (for AVC, a non-seekable frame)"},
    {3, "disposable inter frame (H.263 only)"},
    {4, "generated keyframe (reserved for server use only)"},
    {5, "video info/command frame"},
};

const std::map<std::uint8_t, std::string> CodecID = {
    {1, "JPEG (currently unused)"},    {2, "Sorenson H.263"},         {3, "Screen video"}, {4, "On2 VP6"},
    {5, "On2 VP6 with alpha channel"}, {6, "Screen video version 2"}, {7, "AVC"},          {12, "H265"},
};

// The returned view points into the table's own string, so the table must outlive it.
std::string_view Lookup(const std::map<std::uint8_t, std::string>& table, std::uint8_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::uint32_t SoundRateOf(std::uint8_t code) {
  auto it = SoundRate.find(code);
  return it == SoundRate.end() ? 0 : it->second;
}

std::array<std::uint8_t, 4> ADTSToAudioSpecificConfig(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return {0, 0, 0, 0};
  unsigned profile = ((data[2] & 0xC0u) >> 6) + 1;  // ADTS stores the audio object type minus one
  unsigned sampleRate = (data[2] & 0x3Cu) >> 2;
  unsigned channel = ((data[2] & 0x01u) << 2) | ((data[3] & 0xC0u) >> 6);
  // Five bits of object type, four of frequency index and four of channels straddle the two bytes.
  // For data[2] = 0x50 and data[3] = 0x80 the values are 2, 4 and 2, giving 0x12 0x10.
  auto config1 = static_cast<std::uint8_t>((profile << 3) | ((sampleRate & 0x0Eu) >> 1));
  auto config2 = static_cast<std::uint8_t>(((sampleRate & 0x01u) << 7) | (channel << 3));
  return {0xAF, 0x00, config1, config2};
}

// No sync word is checked, so the caller must already know the payload is ADTS. A payload of 4 to
// 7 bytes still yields a sequence header, but no frame.
ADTSConversion ConvertADTS(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame) {
  ADTSConversion out;
  frame.clear();
  if (payload.size() < 4) return out;
  out.ok = true;
  out.SequenceHeader = ADTSToAudioSpecificConfig(payload);
  // Without the protection-absent bit the header carries a 2-byte CRC.
  std::size_t headerLen = (payload[1] & 0x01) ? 7 : 9;
  if (payload.size() > headerLen) {
    frame.reserve(2 + payload.size() - headerLen);
    frame.push_back(0xAF);
    frame.push_back(0x01);
    frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(headerLen), payload.end());
    out.HasFrame = true;
  }
  return out;
}

std::span<const std::uint8_t> StripADTS(std::span<const std::uint8_t> d) {
  // The mask skips the MPEG version bit and the protection bit, so second bytes F0, F1, F8 and F9
  // all match.
  if (d.size() >= 7 && d[0] == 0xFF && (d[1] & 0xF6) == 0xF0) {
    const std::size_t head = (d[1] & 0x01) ? 7 : 9;
    if (d.size() > head) return d.subspan(head);
  }
  return d;
}

}  // namespace halvec
