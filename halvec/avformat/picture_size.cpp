/*
 * Finds the picture size in codec headers by reading their fields in order and stopping once the
 * size is known. The HEVC and AV1 entry points first walk byte-aligned containers, checking
 * lengths, and hand a single SPS or sequence header to a bit-level parser; VP9 is read as bits
 * from the first byte. Fields before the size have variable length or depend on flags, so even
 * unwanted ones must be read exactly. The size is set last, which leaves it 0 whenever an error is
 * returned.
 */
#include "halvec/avformat/picture_size.h"

#include <vector>

#include "halvec/util/bits/golomb_reader.h"

namespace halvec {

namespace {

// Stores the value, then leaves the enclosing function on an error with what info holds so far. It
// needs a local named info and a function returning the pair. The do-while makes it one statement,
// so it can stand under an if or for without braces.
#define READ(expr, out)        \
  do {                         \
    auto [v_, e_] = (expr);    \
    (out) = v_;                \
    if (e_) return {info, e_}; \
  } while (0)

// Removes the emulation prevention bytes: 00 00 03 01 becomes 00 00 01. Left in, each would shift
// the bit fields after it by eight. The zero count restarts after a removed byte, so 00 00 03 00
// 00 03 loses both.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp.push_back(b);
  }
  return rbsp;
}

// The values are unsigned, so a crop larger than the picture would wrap to a huge size; it gives 0
// instead.
std::uint64_t minusOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr unsigned kHEVCNalSPS = 33;

std::pair<SPSInfo, Error> parseHEVCSPS(std::span<const std::uint8_t> nal) {
  SPSInfo info;
  std::vector<std::uint8_t> rbsp = unescape(nal);
  GolombBitReader r(rbsp);
  std::uint64_t skip = 0, subLayers = 0;  // skip: elements read only to reach the next
  READ(r.ReadBits(16), skip);             // NAL header
  READ(r.ReadBits(4), skip);              // sps_video_parameter_set_id
  // Stored as the number of sub-layers minus one. Three bits give at most 7, which keeps the
  // indexes below within the arrays of 8.
  READ(r.ReadBits(3), subLayers);
  READ(r.ReadBits(1), skip);  // sps_temporal_id_nesting_flag
  READ(r.ReadBits(3), skip);  // general_profile_space, general_tier_flag
  READ(r.ReadBits(5), info.ProfileIdc);
  READ(r.ReadBits(32), skip);  // compatibility flags
  READ(r.ReadBits(48), skip);  // source flags and constraint bits
  READ(r.ReadBits(8), info.LevelIdc);
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (std::uint64_t i = 0; i < subLayers; ++i) {
    READ(r.ReadBit(), skip);
    profilePresent[i] = skip;
    READ(r.ReadBit(), skip);
    levelPresent[i] = skip;
  }
  if (subLayers > 0) {
    // With any sub-layers, the flags are padded to eight pairs: for two sub-layers, six pairs of
    // padding follow, 16 bits in all.
    for (std::uint64_t i = subLayers; i < 8; ++i) READ(r.ReadBits(2), skip);
  }
  for (std::uint64_t i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) {
      // A sub-layer profile has 88 bits, more than one 64-bit value holds, so it takes two reads.
      READ(r.ReadBits(56), skip);
      READ(r.ReadBits(32), skip);
    }
    if (levelPresent[i]) READ(r.ReadBits(8), skip);
  }
  READ(r.ReadExponentialGolombCode(), skip);  // sps_seq_parameter_set_id
  std::uint64_t chroma = 0, separate = 0, width = 0, height = 0, window = 0;
  READ(r.ReadExponentialGolombCode(), chroma);
  // The separate planes flag is present only for 4:4:4.
  if (chroma == 3) READ(r.ReadBit(), separate);
  READ(r.ReadExponentialGolombCode(), width);
  READ(r.ReadExponentialGolombCode(), height);
  READ(r.ReadBit(), window);
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (window) {
    READ(r.ReadExponentialGolombCode(), left);
    READ(r.ReadExponentialGolombCode(), right);
    READ(r.ReadExponentialGolombCode(), top);
    READ(r.ReadExponentialGolombCode(), bottom);
  }
  // Window offsets count in chroma samples.
  const bool subsampled = !separate && (chroma == 1 || chroma == 2);
  // 4:2:0 halves chroma both ways, 4:2:2 only across. A coded height of 1088 in 4:2:0 with a
  // bottom offset of 4 is cropped by 4 * 2 = 8 to 1080.
  const std::uint64_t unitX = subsampled ? 2 : 1;
  const std::uint64_t unitY = !separate && chroma == 1 ? 2 : 1;
  info.CropLeft = left * unitX;
  info.CropRight = right * unitX;
  info.CropTop = top * unitY;
  info.CropBottom = bottom * unitY;
  info.Width = minusOrZero(width, info.CropLeft + info.CropRight);
  info.Height = minusOrZero(height, info.CropTop + info.CropBottom);
  return {info, Error()};
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

constexpr unsigned kAV1OBUSequenceHeader = 1;

// The reduced form has only a level before the size; the full form has timing, decoder model and
// operating points to step over.
std::pair<SPSInfo, Error> parseAV1SequenceHeaderOBU(std::span<const std::uint8_t> obu) {
  SPSInfo info;
  GolombBitReader r(obu);
  [[maybe_unused]] std::uint64_t skip = 0;
  std::uint64_t reduced = 0;
  READ(r.ReadBits(3), info.ProfileIdc);
  READ(r.ReadBit(), skip);  // still_picture
  READ(r.ReadBit(), reduced);
  if (reduced) {
    READ(r.ReadBits(5), info.LevelIdc);
  } else {
    std::uint64_t timing = 0, decoderModel = 0, displayDelay = 0, points = 0, delayLength = 0;
    READ(r.ReadBit(), timing);
    if (timing) {
      READ(r.ReadBits(64), skip);  // num_units_in_display_tick, time_scale
      std::uint64_t equal = 0;
      READ(r.ReadBit(), equal);
      if (equal) READ(r.ReadExponentialGolombCode(), skip);  // num_ticks_per_picture_minus_1, uvlc
      READ(r.ReadBit(), decoderModel);
      if (decoderModel) {
        READ(r.ReadBits(5), delayLength);
        // The field holds the length minus one, so it becomes 1 to 32, and the two delays read
        // together below take at most 64 bits.
        delayLength += 1;
        READ(r.ReadBits(32), skip);  // num_units_in_decoding_tick
        READ(r.ReadBits(10), skip);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
      }
    }
    READ(r.ReadBit(), displayDelay);
    READ(r.ReadBits(5), points);
    // The count is stored minus one, so the loop runs at least once and the level is set from the
    // first point.
    for (std::uint64_t i = 0; i <= points; ++i) {
      std::uint64_t level = 0;
      READ(r.ReadBits(12), skip);  // operating_point_idc
      READ(r.ReadBits(5), level);
      if (i == 0) info.LevelIdc = level;
      // The tier bit exists only for levels above 7; reading it for others would misplace the
      // rest.
      if (level > 7) READ(r.ReadBit(), skip);  // seq_tier
      if (decoderModel) {
        std::uint64_t present = 0;
        READ(r.ReadBit(), present);
        if (present) {
          READ(r.ReadBits(static_cast<int>(2 * delayLength)), skip);  // decoder and encoder buffer delays
          READ(r.ReadBit(), skip);                                    // low_delay_mode_flag
        }
      }
      if (displayDelay) {
        std::uint64_t present = 0;
        READ(r.ReadBit(), present);
        if (present) READ(r.ReadBits(4), skip);
      }
    }
  }
  std::uint64_t widthBits = 0, heightBits = 0;
  READ(r.ReadBits(4), widthBits);
  READ(r.ReadBits(4), heightBits);
  std::uint64_t width = 0, height = 0;
  // The four-bit fields give the width of the size fields minus one. For 352 the stored value is
  // 351, which fits in 9 bits, announced as 8.
  READ(r.ReadBits(static_cast<int>(widthBits + 1)), width);
  READ(r.ReadBits(static_cast<int>(heightBits + 1)), height);
  info.Width = width + 1;
  info.Height = height + 1;
  return {info, Error()};
}

#undef READ

}  // namespace

// Byte 22 counts the arrays, each with a type byte, a 16-bit NAL count and length-prefixed NAL
// units. The first SPS found ends the walk, so damage behind it goes unnoticed.
std::pair<SPSInfo, Error> ParseHEVCDecoderConfiguration(std::span<const std::uint8_t> b) {
  constexpr std::size_t kFixed = 22;
  if (b.size() < kFixed + 1) return {SPSInfo{}, ErrEOF};
  if (b[0] != 1) return {SPSInfo{}, ErrPictureHeaderInvalid};  // configurationVersion
  std::size_t pos = kFixed + 1;
  for (unsigned arrays = b[kFixed]; arrays > 0; --arrays) {
    if (pos + 3 > b.size()) return {SPSInfo{}, ErrEOF};
    const unsigned type = b[pos] & 0x3F;
    unsigned count = be16(b.data() + pos + 1);
    pos += 3;
    for (; count > 0; --count) {
      if (pos + 2 > b.size()) return {SPSInfo{}, ErrEOF};
      const std::size_t len = be16(b.data() + pos);
      pos += 2;
      // pos is known to be within the record here, so the subtraction cannot wrap.
      if (len > b.size() - pos) return {SPSInfo{}, ErrEOF};
      std::span<const std::uint8_t> nal = b.subspan(pos, len);
      pos += len;
      // The array's type and the NAL unit's own header must both say SPS. The length test comes
      // first because nal[0] does not exist in an empty unit.
      if (type == kHEVCNalSPS && len >= 2 && ((nal[0] >> 1) & 0x3F) == kHEVCNalSPS) return parseHEVCSPS(nal);
    }
  }
  return {SPSInfo{}, ErrPictureHeaderInvalid};
}

// Walks the OBUs by their sizes until a sequence header turns up. Input without one, empty input
// included, ends in ErrEOF.
std::pair<SPSInfo, Error> ParseAV1SequenceHeader(std::span<const std::uint8_t> b) {
  std::size_t pos = 0;
  while (pos < b.size()) {
    const std::uint8_t header = b[pos++];
    if (header & 0x80) return {SPSInfo{}, ErrPictureHeaderInvalid};  // obu_forbidden_bit
    const unsigned type = (header >> 3) & 0x0F;
    // This can step past the end; the checks below catch it before another byte is read.
    if (header & 0x04) ++pos;  // the extension byte
    std::size_t size = 0;
    if (header & 0x02) {
      int i = 0;
      for (;; ++i) {
        // The size is LEB128, seven bits a byte, lowest first: 80 01 is 128. An eighth byte that
        // still asks for more is refused.
        if (pos >= b.size() || i == 8) return {SPSInfo{}, ErrEOF};
        const std::uint8_t byte = b[pos++];
        size |= static_cast<std::size_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) break;
      }
    } else {
      // Without a size field the OBU runs to the end of the input.
      size = pos <= b.size() ? b.size() - pos : 0;
    }
    if (pos > b.size() || size > b.size() - pos) return {SPSInfo{}, ErrEOF};
    if (type == kAV1OBUSequenceHeader) return parseAV1SequenceHeaderOBU(b.subspan(pos, size));
    pos += size;
  }
  return {SPSInfo{}, ErrEOF};
}

std::pair<SPSInfo, Error> ParseAV1DecoderConfiguration(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return {SPSInfo{}, ErrEOF};
  if (b[0] != 0x81) return {SPSInfo{}, ErrPictureHeaderInvalid};  // marker and version 1
  // A record of just the four fixed bytes passes an empty span on and so gives ErrEOF.
  return ParseAV1SequenceHeader(b.subspan(4));
}

std::pair<SPSInfo, Error> ParseVP9KeyFrameSize(std::span<const std::uint8_t> frame) noexcept {
  SPSInfo info;
  GolombBitReader r(frame);
  std::uint64_t v = 0, low = 0, high = 0;
  // Hands back the error so that each read can be tested in its own if; the value is stored either
  // way.
  auto bits = [&](int n, std::uint64_t& out) {
    auto [value, err] = r.ReadBits(n);
    out = value;
    return err;
  };
  if (Error e = bits(2, v)) return {SPSInfo{}, e};
  if (v != 2) return {SPSInfo{}, ErrPictureHeaderInvalid};  // frame_marker
  if (Error e = bits(1, low)) return {SPSInfo{}, e};
  if (Error e = bits(1, high)) return {SPSInfo{}, e};
  // The low bit comes first in the stream, so bits 1, 0 mean profile 1.
  const std::uint64_t profile = high << 1 | low;
  if (profile == 3 && bits(1, v)) return {SPSInfo{}, ErrEOF};
  if (Error e = bits(1, v)) return {SPSInfo{}, e};
  // Such a frame only repeats an earlier picture and carries no size. ErrEOF tells this apart from
  // a broken header.
  if (v) return {SPSInfo{}, ErrEOF};  // show_existing_frame
  if (Error e = bits(1, v)) return {SPSInfo{}, e};
  if (v != 0) return {SPSInfo{}, ErrEOF};           // not a key frame
  if (Error e = bits(2, v)) return {SPSInfo{}, e};  // show_frame, error_resilient_mode
  if (Error e = bits(24, v)) return {SPSInfo{}, e};
  if (v != 0x498342) return {SPSInfo{}, ErrPictureHeaderInvalid};  // frame_sync_code
  if (profile >= 2 && bits(1, v)) return {SPSInfo{}, ErrEOF};      // ten_or_twelve_bit
  std::uint64_t colorSpace = 0;
  if (Error e = bits(3, colorSpace)) return {SPSInfo{}, e};
  const bool oddProfile = profile == 1 || profile == 3;
  // RGB has no range or subsampling fields; in the odd profiles a single reserved bit follows
  // instead.
  if (colorSpace != 7) {                                       // not RGB
    if (bits(1, v)) return {SPSInfo{}, ErrEOF};                // color_range
    if (oddProfile && bits(3, v)) return {SPSInfo{}, ErrEOF};  // subsampling, reserved
  } else if (oddProfile && bits(1, v)) {
    return {SPSInfo{}, ErrEOF};
  }
  std::uint64_t width = 0, height = 0;
  // Both sizes are stored minus one in 16 bits, so 351 means 352.
  if (Error e = bits(16, width)) return {SPSInfo{}, e};
  if (Error e = bits(16, height)) return {SPSInfo{}, e};
  info.ProfileIdc = profile;
  info.Width = width + 1;
  info.Height = height + 1;
  return {info, Error()};
}

}  // namespace halvec
