#include "halvec/avformat/sps.h"

#include <vector>

#include "halvec/util/bits/golomb_reader.h"

namespace halvec {

namespace {

// The profiles whose SPS carries chroma format, bit depths and scaling lists.
bool hasChromaInfo(std::uint64_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
      return true;
    default:
      return false;
  }
}

// The raw byte sequence payload: a 0x03 that follows two zero bytes is an
// emulation-prevention byte inserted by the encoder, not part of the syntax.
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

// Reads one syntax element into `out`, ending the parse on a read error.
#define READ(expr, out)        \
  do {                         \
    auto [v_, e_] = (expr);    \
    (out) = v_;                \
    if (e_) return {info, e_}; \
  } while (0)

std::uint64_t minusOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::pair<SPSInfo, Error> ParseSPS(std::span<const std::uint8_t> data) {
  SPSInfo info;
  std::vector<std::uint8_t> rbsp = unescape(data);
  GolombBitReader r(rbsp);
  [[maybe_unused]] std::uint64_t skip = 0;  // elements read only to reach the next
  [[maybe_unused]] std::int64_t sskip = 0;

  READ(r.ReadBits(8), skip);  // NAL header
  READ(r.ReadBits(8), info.ProfileIdc);
  READ(r.ReadBits(8), skip);  // constraint flags, reserved bits
  READ(r.ReadBits(8), info.LevelIdc);
  READ(r.ReadExponentialGolombCode(), skip);  // seq_parameter_set_id

  std::uint64_t chromaFormatIdc = 1;  // 4:2:0 unless the profile says otherwise
  std::uint64_t separateColourPlane = 0;
  if (hasChromaInfo(info.ProfileIdc)) {
    READ(r.ReadExponentialGolombCode(), chromaFormatIdc);
    if (chromaFormatIdc == 3) READ(r.ReadBit(), separateColourPlane);
    READ(r.ReadExponentialGolombCode(), skip);  // bit_depth_luma_minus8
    READ(r.ReadExponentialGolombCode(), skip);  // bit_depth_chroma_minus8
    READ(r.ReadBit(), skip);                    // qpprime_y_zero_transform_bypass_flag
    std::uint64_t scalingMatrixPresent = 0;
    READ(r.ReadBit(), scalingMatrixPresent);
    if (scalingMatrixPresent) {
      int lists = chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        std::uint64_t listPresent = 0;
        READ(r.ReadBit(), listPresent);
        if (!listPresent) continue;
        int entries = i < 6 ? 16 : 64;
        std::int64_t lastScale = 8, nextScale = 8;
        for (int j = 0; j < entries; ++j) {
          if (nextScale != 0) {
            std::int64_t delta = 0;
            READ(r.ReadSE(), delta);
            nextScale = static_cast<std::uint8_t>(lastScale + delta + 256);
          }
          if (nextScale != 0) lastScale = nextScale;
        }
      }
    }
  }

  READ(r.ReadExponentialGolombCode(), skip);  // log2_max_frame_num_minus4
  std::uint64_t picOrderCntType = 0;
  READ(r.ReadExponentialGolombCode(), picOrderCntType);
  if (picOrderCntType == 0) {
    READ(r.ReadExponentialGolombCode(), skip);  // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType == 1) {
    READ(r.ReadBit(), skip);  // delta_pic_order_always_zero_flag
    READ(r.ReadSE(), sskip);  // offset_for_non_ref_pic
    READ(r.ReadSE(), sskip);  // offset_for_top_to_bottom_field
    std::uint64_t cycle = 0;
    READ(r.ReadExponentialGolombCode(), cycle);
    // Each entry takes at least one bit, so a cycle longer than the data ends in
    // a read error, not a long loop.
    for (std::uint64_t i = 0; i < cycle; ++i) READ(r.ReadSE(), sskip);  // offset_for_ref_frame
  }

  READ(r.ReadExponentialGolombCode(), skip);  // max_num_ref_frames
  READ(r.ReadBit(), skip);                    // gaps_in_frame_num_value_allowed_flag
  READ(r.ReadExponentialGolombCode(), info.MbWidth);
  info.MbWidth += 1;
  READ(r.ReadExponentialGolombCode(), info.MbHeight);
  info.MbHeight += 1;
  std::uint64_t frameMbsOnly = 0;
  READ(r.ReadBit(), frameMbsOnly);
  if (!frameMbsOnly) READ(r.ReadBit(), skip);  // mb_adaptive_frame_field_flag
  READ(r.ReadBit(), skip);                     // direct_8x8_inference_flag
  std::uint64_t cropping = 0;
  READ(r.ReadBit(), cropping);
  if (cropping) {
    READ(r.ReadExponentialGolombCode(), info.CropLeft);
    READ(r.ReadExponentialGolombCode(), info.CropRight);
    READ(r.ReadExponentialGolombCode(), info.CropTop);
    READ(r.ReadExponentialGolombCode(), info.CropBottom);
  }

  // Crop offsets count in chroma samples (ITU-T H.264 7.4.2.1.1): 2 luma samples
  // each way for 4:2:0, 2 across and 1 down for 4:2:2, 1 for 4:4:4 and
  // monochrome; rows count double when every map unit is a field pair.
  bool chromaSubsampled = separateColourPlane == 0 && (chromaFormatIdc == 1 || chromaFormatIdc == 2);
  std::uint64_t cropUnitX = chromaSubsampled ? 2 : 1;
  std::uint64_t cropUnitY = (chromaSubsampled && chromaFormatIdc == 1 ? 2 : 1) * (2 - frameMbsOnly);
  // Offsets larger than the picture would be malformed; they give 0, not a size
  // wrapped round to some 2^64 - n.
  info.Width = minusOrZero(info.MbWidth * 16, cropUnitX * (info.CropLeft + info.CropRight));
  info.Height = minusOrZero((2 - frameMbsOnly) * info.MbHeight * 16, cropUnitY * (info.CropTop + info.CropBottom));
  return {info, Error()};
}

#undef READ

}  // namespace halvec
