#include "halvec/avformat/sps.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "halvec/testing/bytes.h"
#include "halvec/util/byte_io.h"

namespace halvec {

void PrintTo(const SPSInfo& s, std::ostream* os) {
  *os << "{profile " << s.ProfileIdc << " level " << s.LevelIdc << " mb " << s.MbWidth << "x" << s.MbHeight << " crop "
      << s.CropLeft << "," << s.CropRight << "," << s.CropTop << "," << s.CropBottom << " size " << s.Width << "x"
      << s.Height << "}";
}

namespace {

using testbytes::Bytes;

// SPS NAL units written by libx264 (ffmpeg -f lavfi -i testsrc=size=WxH -c:v
// libx264 ...), with the values ffmpeg's trace_headers and ffprobe report.
struct RealSPS {
  const char* name;
  Bytes nal;
  SPSInfo want;
};

const RealSPS kReal[] = {
    {"1280x720 Constrained Baseline",
     {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00,
      0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x24, 0x80},
     {66, 31, 80, 45, 0, 0, 0, 0, 1280, 720}},
    {"1920x1080 High, 1088 rows cropped to 1080",
     {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x44, 0x00,
      0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x60, 0xc6, 0x58},
     {100, 40, 120, 68, 0, 0, 0, 4, 1920, 1080}},
    // Interlaced (-flags +ildct+ilme): 23 map units of two macroblock rows = 736
    // rows; the bottom crop of 4 counts in units of 4 rows.
    {"1280x720 High interlaced",
     {0x67, 0x64, 0x00, 0x20, 0xac, 0xd9, 0x40, 0x50, 0x0b, 0xbf, 0x2e, 0x02, 0x20,
      0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xe2, 0xc5, 0xb2, 0xc0},
     {100, 32, 80, 23, 0, 0, 0, 4, 1280, 720}},
    {"1920x1080 High interlaced",
     {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x04, 0x4f, 0xde, 0x02, 0x20,
      0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x43, 0xe2, 0xc5, 0xb2, 0xc0},
     {100, 40, 120, 34, 0, 0, 0, 2, 1920, 1080}},
    // 4:4:4 (-profile:v high444 -pix_fmt yuv444p): crop offsets count single rows.
    {"1920x1080 High 4:4:4 Predictive",
     {0x67, 0xf4, 0x00, 0x28, 0x91, 0x9b, 0x28, 0x0f, 0x00, 0x44, 0xfc, 0x4e, 0x02, 0x20,
      0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x41, 0xe3, 0x06, 0x32, 0xc0},
     {244, 40, 120, 68, 0, 0, 0, 8, 1920, 1080}},
};

TEST(ParseSPS, RealStreams) {
  for (const auto& c : kReal) {
    auto [info, err] = ParseSPS(c.nal);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(info, c.want) << c.name;
  }
}

TEST(ParseSPS, CutAfterLevel) {
  Bytes cut(kReal[0].nal.begin(), kReal[0].nal.begin() + 4);
  auto [info, err] = ParseSPS(cut);
  EXPECT_EQ(err, ErrEOF);
  EXPECT_EQ(info, (SPSInfo{66, 31, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Cut at every byte: the parse either completes with the full result, or fails
// with ErrEOF, each field holding its full value or 0 (not yet reached, or its
// own read failed, +1 included) and the picture size 0.
TEST(ParseSPS, EveryCutOfRealStreams) {
  for (const auto& c : kReal) {
    bool completed = false;
    for (std::size_t len = 0; len <= c.nal.size(); ++len) {
      Bytes cut(c.nal.begin(), c.nal.begin() + static_cast<std::ptrdiff_t>(len));
      auto [info, err] = ParseSPS(cut);
      if (!err) {
        EXPECT_EQ(info, c.want) << c.name << " len " << len;
        completed = true;
        continue;
      }
      EXPECT_FALSE(completed) << c.name << ": failed at " << len << " after completing with fewer bytes";
      EXPECT_EQ(err, ErrEOF) << c.name << " len " << len;
      const std::uint64_t got[] = {info.ProfileIdc, info.LevelIdc,  info.MbWidth, info.MbHeight,
                                   info.CropLeft,   info.CropRight, info.CropTop, info.CropBottom};
      const std::uint64_t full[] = {c.want.ProfileIdc, c.want.LevelIdc,  c.want.MbWidth, c.want.MbHeight,
                                    c.want.CropLeft,   c.want.CropRight, c.want.CropTop, c.want.CropBottom};
      for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(got[i] == 0 || got[i] == full[i]) << c.name << " len " << len << " field " << i;
      EXPECT_EQ(info.ProfileIdc, len >= 2 ? c.want.ProfileIdc : 0) << c.name << " len " << len;
      EXPECT_EQ(info.LevelIdc, len >= 4 ? c.want.LevelIdc : 0) << c.name << " len " << len;
      EXPECT_EQ(info.Width, 0u) << c.name << " len " << len;
      EXPECT_EQ(info.Height, 0u) << c.name << " len " << len;
    }
    EXPECT_TRUE(completed) << c.name;
  }
}

// Writes H.264 syntax elements, for SPS paths no encoder at hand produces.
class BitWriter {
 public:
  BitWriter& U(int n, std::uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& Ue(std::uint64_t v) {
    std::uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(len, 0);
    return U(len + 1, x);
  }
  BitWriter& Se(std::int64_t v) {
    return Ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v));
  }
  // rbsp_trailing_bits, then the bytes.
  Bytes Finish() {
    bit(1);
    while (n_ % 8) bit(0);
    return out_;
  }

 private:
  void bit(std::uint64_t b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  Bytes out_;
  int n_ = 0;
};

// The NAL unit of an RBSP: 0x03 after two zero bytes wherever the next byte is 0 to 3.
Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct Geometry {
  std::uint64_t mbWidthMinus1, mbHeightMinus1, frameMbsOnly, cropL, cropR, cropT, cropB;
};

// Everything from max_num_ref_frames to the frame cropping.
void writeGeometry(BitWriter& w, const Geometry& g) {
  w.Ue(4).U(1, 0);  // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
  w.Ue(g.mbWidthMinus1).Ue(g.mbHeightMinus1).U(1, g.frameMbsOnly);
  if (!g.frameMbsOnly) w.U(1, 1);  // mb_adaptive_frame_field_flag
  w.U(1, 1);                       // direct_8x8_inference_flag
  bool crop = g.cropL || g.cropR || g.cropT || g.cropB;
  w.U(1, crop);
  if (crop) w.Ue(g.cropL).Ue(g.cropR).Ue(g.cropT).Ue(g.cropB);
  w.U(1, 0);  // vui_parameters_present_flag: never read
}

// A high-profile SPS header up to and including the scaling lists.
void writeHighHeader(BitWriter& w, std::uint64_t profile, std::uint64_t chroma, std::uint64_t separatePlanes) {
  w.U(8, 0x67).U(8, profile).U(8, 0).U(8, 40).Ue(0);
  w.Ue(chroma);
  if (chroma == 3) w.U(1, separatePlanes);
  w.Ue(0).Ue(0).U(1, 0);  // bit depths, qpprime_y_zero_transform_bypass_flag
}

struct Synthetic {
  const char* name;
  Bytes nal;
  SPSInfo want;
};

std::vector<Synthetic> syntheticCases() {
  std::vector<Synthetic> cases;
  {
    // Scaling lists: lists 0 and 1 end early, their scale reaching 0 modulo 256
    // (8 + 248; 8 - 9 -> 255, + 1), so no further deltas follow; list 6 has all
    // 64 deltas. Then pic_order_cnt_type 1 with a cycle of three offsets.
    BitWriter w;
    writeHighHeader(w, 100, 1, 0);
    w.U(1, 1);               // seq_scaling_matrix_present_flag
    w.U(1, 1).Se(248);       // list 0
    w.U(1, 1).Se(-9).Se(1);  // list 1
    for (int i = 2; i < 6; ++i) w.U(1, 0);
    w.U(1, 1);  // list 6
    for (int j = 0; j < 64; ++j) w.Se(j % 2 ? 3 : -3);
    w.U(1, 0);  // list 7
    w.Ue(0);    // log2_max_frame_num_minus4
    w.Ue(1).U(1, 0).Se(-2).Se(5).Ue(3).Se(1).Se(-1).Se(7);
    writeGeometry(w, {39, 22, 1, 0, 0, 0, 4});
    cases.push_back({"scaling lists, picture order type 1", w.Finish(), {100, 40, 40, 23, 0, 0, 0, 4, 640, 360}});
  }
  {
    // 4:4:4 has twelve scaling lists; lists 8 and 11 carry values. Crop units are 1.
    BitWriter w;
    writeHighHeader(w, 244, 3, 0);
    w.U(1, 1);
    for (int i = 0; i < 12; ++i) {
      bool present = i == 8 || i == 11;
      w.U(1, present);
      if (present) w.Se(-8);  // 8 - 8 = 0: the rest of the list repeats, no more deltas
    }
    w.Ue(0).Ue(2);  // pic_order_cnt_type 2: nothing follows
    writeGeometry(w, {119, 67, 1, 1, 3, 2, 6});
    cases.push_back({"4:4:4, twelve scaling lists", w.Finish(), {244, 40, 120, 68, 1, 3, 2, 6, 1916, 1080}});
  }
  {
    // Separate colour planes are coded as monochrome: crop units 1, and 2 rows
    // for field pairs.
    BitWriter w;
    writeHighHeader(w, 244, 3, 1);
    w.U(1, 0).Ue(0).Ue(0).Ue(0);
    writeGeometry(w, {79, 22, 0, 2, 0, 0, 8});
    cases.push_back({"separate colour planes, interlaced", w.Finish(), {244, 40, 80, 23, 2, 0, 0, 8, 1278, 720}});
  }
  {
    BitWriter w;
    writeHighHeader(w, 100, 0, 0);  // monochrome
    w.U(1, 0).Ue(0).Ue(0).Ue(0);
    writeGeometry(w, {39, 22, 1, 0, 0, 0, 8});
    cases.push_back({"monochrome", w.Finish(), {100, 40, 40, 23, 0, 0, 0, 8, 640, 360}});
  }
  {
    BitWriter w;
    writeHighHeader(w, 122, 2, 0);  // 4:2:2: 2 across, 1 down
    w.U(1, 0).Ue(0).Ue(0).Ue(0);
    writeGeometry(w, {119, 67, 1, 4, 0, 0, 8});
    cases.push_back({"4:2:2", w.Finish(), {122, 40, 120, 68, 4, 0, 0, 8, 1912, 1080}});
  }
  {
    // Main profile carries no chroma fields: the parser must go straight on.
    BitWriter w;
    w.U(8, 0x67).U(8, 77).U(8, 0x40).U(8, 30).Ue(0);
    w.Ue(0).Ue(0).Ue(2);  // log2_max_frame_num_minus4, poc type 0, its lsb length
    writeGeometry(w, {43, 35, 1, 0, 0, 0, 0});
    cases.push_back({"Main 704x576", w.Finish(), {77, 30, 44, 36, 0, 0, 0, 0, 704, 576}});
  }
  {
    // Crop offsets beyond the picture: the size is 0, not a wrapped-round number.
    BitWriter w;
    w.U(8, 0x67).U(8, 66).U(8, 0).U(8, 30).Ue(0).Ue(0).Ue(0).Ue(0);
    writeGeometry(w, {0, 0, 1, 5, 5, 9, 0});
    cases.push_back({"crop larger than picture", w.Finish(), {66, 30, 1, 1, 5, 5, 9, 0, 0, 0}});
  }
  {
    // A long zero run inside the parsed fields makes the encoder insert an
    // emulation-prevention byte; the parse must skip it.
    BitWriter w;
    w.U(8, 0x67).U(8, 66).U(8, 0).U(8, 0).Ue(0).Ue(0).Ue(0).Ue(0);
    w.Ue((std::uint64_t{1} << 24) - 1);  // max_num_ref_frames with a 24-zero prefix
    w.U(1, 0).Ue(79).Ue(44).U(1, 1).U(1, 1).U(1, 0).U(1, 0);
    Bytes rbsp = w.Finish();
    Bytes nal = escape(rbsp);
    EXPECT_GT(nal.size(), rbsp.size()) << "fixture must contain an emulation-prevention byte";
    cases.push_back({"emulation-prevention byte", nal, {66, 0, 80, 45, 0, 0, 0, 0, 1280, 720}});
  }
  return cases;
}

TEST(ParseSPS, SyntheticPaths) {
  for (const auto& c : syntheticCases()) {
    auto [info, err] = ParseSPS(c.nal);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(info, c.want) << c.name;
    // And cut anywhere before the cropping ends, it fails with the size unset.
    for (std::size_t len = 0; len + 1 < c.nal.size(); ++len) {
      Bytes cut(c.nal.begin(), c.nal.begin() + static_cast<std::ptrdiff_t>(len));
      auto [partial, perr] = ParseSPS(cut);
      if (perr) {
        EXPECT_EQ(perr, ErrEOF) << c.name << " len " << len;
        EXPECT_EQ(partial.Width, 0u) << c.name << " len " << len;
      } else {
        EXPECT_EQ(partial, c.want) << c.name << " len " << len;
      }
    }
  }
}

}  // namespace
}  // namespace halvec
