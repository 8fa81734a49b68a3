/*
 * Runs the HEVC, AV1 and VP9 size parsers over shared sample headers: whole, with single bytes
 * changed, and cut at each length. The first test fixes the values read, the second which error a
 * given damage yields, and the third that a result has either the full size or none.
 */
#include "halvec/avformat/picture_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/testing/bytes.h"
#include "halvec/testing/codec_fixtures.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using namespace testing::codecs;

TEST(PictureSize, RealHeaders) {
  struct Case {
    const char* name;
    std::pair<SPSInfo, Error> got;
    std::uint64_t profile, level, width, height, cropBottom;
  };
  // HEVC levels are stored times 30, so 60 is level 2 and 120 level 4. The VP9 frame header read
  // here has no level, which leaves 0.
  const Case cases[] = {
      {"hevc 352x198", ParseHEVCDecoderConfiguration(kHvcC352x198), 1, 60, 352, 198, 2},
      {"hevc 1080p", ParseHEVCDecoderConfiguration(kHvcC1080), 1, 120, 1920, 1080, 0},
      {"av1 av1C", ParseAV1DecoderConfiguration(kAv1C352x198), 0, 0, 352, 198, 0},
      {"av1 temporal unit", ParseAV1SequenceHeader(Bytes(kAv1C352x198.begin() + 4, kAv1C352x198.end())), 0, 0, 352, 198,
       0},
      {"vp9 profile 0", ParseVP9KeyFrameSize(kVP9Key), 0, 0, 352, 198, 0},
      {"vp9 profile 1", ParseVP9KeyFrameSize(kVP9Key444), 1, 0, 352, 198, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.second) << c.got.second.Text();
    EXPECT_EQ(c.got.first.ProfileIdc, c.profile);
    EXPECT_EQ(c.got.first.LevelIdc, c.level);
    EXPECT_EQ(c.got.first.Width, c.width);
    EXPECT_EQ(c.got.first.Height, c.height);
    EXPECT_EQ(c.got.first.CropBottom, c.cropBottom);
  }
}

// Each case changes a copy of a good header in one place, so the error can be traced to that byte.
TEST(PictureSize, BrokenRecordsAreRefused) {
  Bytes wrongVersion = kHvcC352x198;
  wrongVersion[0] = 0;
  Bytes noSPS = kHvcC352x198;
  // Byte 22 is the array count; with 1 the walk ends before it reaches the SPS.
  noSPS[22] = 1;  // only the VPS array is read
  Bytes longNal = kHvcC352x198;
  // The first array starts at 23 with three bytes, so 26 and 27 hold the first NAL unit's length.
  longNal[27] = 0x7F;  // the VPS claims more bytes than the record has
  Bytes av1Marker = kAv1C352x198;
  // Clears the marker bit and keeps version 1.
  av1Marker[0] = 0x01;
  Bytes av1Forbidden = kAv1C352x198;
  // The first OBU header follows the four fixed bytes.
  av1Forbidden[4] |= 0x80;
  Bytes interFrame = kVP9Key;
  // In bits 1000 0110: frame marker 2, profile 0, no repeated frame, then the frame type bit set.
  interFrame[0] = 0x86;  // frame_type 1
  Bytes badSync = kVP9Key;
  // In profile 0 the sync code 49 83 42 fills bytes 1 to 3, so this spoils its middle byte.
  badSync[2] = 0x84;
  struct Case {
    const char* name;
    Error got, want;
  };
  const Case cases[] = {
      {"hevc version", ParseHEVCDecoderConfiguration(wrongVersion).second, ErrPictureHeaderInvalid},
      {"hevc without sps", ParseHEVCDecoderConfiguration(noSPS).second, ErrPictureHeaderInvalid},
      {"hevc nal past the end", ParseHEVCDecoderConfiguration(longNal).second, ErrEOF},
      {"av1 marker", ParseAV1DecoderConfiguration(av1Marker).second, ErrPictureHeaderInvalid},
      {"av1 forbidden bit", ParseAV1DecoderConfiguration(av1Forbidden).second, ErrPictureHeaderInvalid},
      {"av1C without obus", ParseAV1DecoderConfiguration(Bytes(kAv1C352x198.begin(), kAv1C352x198.begin() + 4)).second,
       ErrEOF},
      {"vp9 inter frame", ParseVP9KeyFrameSize(interFrame).second, ErrEOF},
      {"vp9 sync code", ParseVP9KeyFrameSize(badSync).second, ErrPictureHeaderInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.Text();
}

// Cut anywhere, each record is refused or read, never read past its end (the
// cut is a copy, so the sanitizers see any overrun); a size is only given
// whole.
TEST(PictureSize, EveryCutIsSafe) {
  struct Case {
    const char* name;
    const Bytes& full;
    std::pair<SPSInfo, Error> (*parse)(std::span<const std::uint8_t>);
  };
  const Case cases[] = {
      {"hevc", kHvcC352x198, ParseHEVCDecoderConfiguration},
      {"av1", kAv1C352x198, ParseAV1DecoderConfiguration},
      {"vp9", kVP9Key, [](std::span<const std::uint8_t> b) { return ParseVP9KeyFrameSize(b); }},
  };
  for (const Case& c : cases) {
    // Starts at the empty input and stops one byte short of the whole.
    for (std::size_t n = 0; n < c.full.size(); ++n) {
      const Bytes cut(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(n));
      auto [info, err] = c.parse(cut);
      if (err) {
        // Profile or level may already be filled in when a read fails, so only the size is checked
        // for 0.
        EXPECT_EQ(info.Width, 0u) << c.name << " cut at " << n;
      } else {
        // A cut behind the size fields can still succeed: for VP9 in profile 0 they end at bit 68,
        // so nine bytes are enough.
        EXPECT_EQ(info.Width, 352u) << c.name << " cut at " << n;
        EXPECT_EQ(info.Height, 198u) << c.name << " cut at " << n;
      }
    }
  }
}

}  // namespace
}  // namespace halvec
