#include "halvec/avformat/opus.h"

#include <gtest/gtest.h>

#include "halvec/testing/bytes.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using testbytes::Concat;

const Bytes kSignature = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
// What libopus writes for 48 kHz stereo: version 1, pre-skip 312, no gain, family 0.
const Bytes kStereo = Concat({kSignature, {0x01, 0x02, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00}});
// 5.1 from 44.1 kHz input in family 1: four streams, two coupled, and a gain of -1 dB.
const Bytes kSurround = Concat({kSignature,
                                {0x01, 0x06, 0x38, 0x01, 0x44, 0xAC, 0x00, 0x00, 0x00, 0xFF, 0x01},
                                {0x04, 0x02, 0x00, 0x04, 0x01, 0x02, 0x03, 0x05}});

TEST(OpusHeadTest, ReadsTheLittleEndianFields) {
  OpusHead h;
  ASSERT_FALSE(ParseOpusHead(kStereo, h));
  EXPECT_EQ(h.Version, 1);
  EXPECT_EQ(h.Channels, 2);
  EXPECT_EQ(h.PreSkip, 312);
  EXPECT_EQ(h.InputSampleRate, 48000u);
  EXPECT_EQ(h.OutputGain, 0);
  EXPECT_EQ(h.MappingFamily, 0);

  ASSERT_FALSE(ParseOpusHead(kSurround, h));
  EXPECT_EQ(h.Channels, 6);
  EXPECT_EQ(h.InputSampleRate, 44100u);
  EXPECT_EQ(h.OutputGain, -256);
  EXPECT_EQ(h.MappingFamily, 1);
  EXPECT_EQ(h.StreamCount, 4);
  EXPECT_EQ(h.CoupledCount, 2);
  EXPECT_EQ(Bytes(h.Mapping.begin(), h.Mapping.begin() + 6), (Bytes{0, 4, 1, 2, 3, 5}));

  // A later minor version may add bytes after the table.
  ASSERT_FALSE(ParseOpusHead(Concat({kStereo, {0xAA, 0xBB}}), h));
  EXPECT_EQ(h.Channels, 2);
}

TEST(OpusHeadTest, RefusesWhatDecodersRefuse) {
  auto with = [](const Bytes& base, std::size_t at, std::uint8_t v) {
    Bytes b = base;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes head;
  };
  const Case cases[] = {
      {"empty", {}},
      {"no signature", with(kStereo, 4, 'T')},
      // The dOps box's own layout (big-endian, version 0) is not the header.
      {"dOps form", {0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00}},
      {"major version 1", with(kStereo, 8, 0x10)},
      {"no channels", with(kStereo, 9, 0)},
      {"three channels in family 0", with(kStereo, 9, 3)},
      {"family 1 without a table", with(kStereo, 18, 1)},
      {"no streams", with(kSurround, 19, 0)},
      {"more coupled than streams", with(kSurround, 20, 5)},
      {"a channel of no stream", with(kSurround, 23, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpusHead h;
    h.Channels = 9;
    EXPECT_EQ(ParseOpusHead(c.head, h), ErrOpusHead);
    EXPECT_EQ(h.Channels, 0) << "nothing half read";
  }
  // A silent channel (255) is allowed; a header cut anywhere is not.
  OpusHead h;
  EXPECT_FALSE(ParseOpusHead(with(kSurround, 23, 255), h));
  for (const Bytes* full : {&kStereo, &kSurround}) {
    for (std::size_t n = 0; n < full->size(); ++n) {
      EXPECT_EQ(ParseOpusHead({full->data(), n}, h), ErrOpusHead) << n;
    }
  }
}

}  // namespace
}  // namespace halvec
