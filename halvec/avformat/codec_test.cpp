/*
 * Pins the byte-level behaviour of the AVC configuration parser, the two ADTS helpers and the FLV
 * code tables against literal input. The record tests run from one intact record through several
 * parameter sets and hand-made faults to a cut at every length, checking error, consumed count and
 * stored sets together. The ADTS tests expect the same sequence header bytes from the direct
 * conversion and from the one that also yields a frame. Parsed parameter sets and stripped frames
 * are views, so the input buffers must outlive them.
 */
#include "halvec/avformat/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/testing/bytes.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using testbytes::Concat;

// The SPS and PPS of a 1280x720 Constrained Baseline stream from libx264, and the
// decoder configuration record ffmpeg put in front of them in its FLV sequence
// header (tag body from byte 5 on).
const Bytes kSPS720 = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x50, 0x05, 0xbb, 0x01, 0x10, 0x00, 0x00,
                       0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x24, 0x80};
const Bytes kPPS720 = {0x68, 0xcb, 0x83, 0xcb, 0x20};
// The lengths are written by hand: 0x0019 is the 25 bytes of kSPS720 and 0x0005 the 5 of kPPS720,
// giving 8 + 25 + 3 + 5 = 41 bytes. Change a parameter set and its length here must follow.
const Bytes kRecord720 =
    Concat({{0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x19}, kSPS720, {0x01, 0x00, 0x05}, kPPS720});

// Compares addresses, not contents: a parser that copied a set would return equal bytes at an
// address outside the record, and only this check would notice.
bool within(std::span<const std::uint8_t> part, const Bytes& whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(AVCDecoderConfigurationRecord, UnmarshalsRealRecord) {
  AVCDecoderConfigurationRecord rec;
  rec.ConfigurationVersion = 0x77;  // not filled: must stay
  auto [n, err] = rec.Unmarshal(kRecord720);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, kRecord720.size());
  EXPECT_EQ(rec.ConfigurationVersion, 0x77);
  EXPECT_EQ(rec.AVCProfileIndication, 0x42);
  EXPECT_EQ(rec.ProfileCompatibility, 0xc0);
  EXPECT_EQ(rec.AVCLevelIndication, 0x1f);
  // The low two bits of 0xff give 3, meaning that each NAL unit in the stream is preceded by a
  // 4-byte length.
  EXPECT_EQ(rec.LengthSizeMinusOne, 3);
  // The count byte 0xe1 announces one SPS in its low five bits, yet this field is expected to read
  // 0 after the parse.
  EXPECT_EQ(rec.NumOfSequenceParameterSets, 0);
  EXPECT_EQ(rec.SequenceParameterSetLength, kSPS720.size());
  EXPECT_EQ(Bytes(rec.SequenceParameterSetNALUnit.begin(), rec.SequenceParameterSetNALUnit.end()), kSPS720);
  EXPECT_EQ(rec.PictureParameterSetLength, kPPS720.size());
  EXPECT_EQ(Bytes(rec.PictureParameterSetNALUnit.begin(), rec.PictureParameterSetNALUnit.end()), kPPS720);
  // Views into the caller's buffer, not copies.
  EXPECT_TRUE(within(rec.SequenceParameterSetNALUnit, kRecord720));
  EXPECT_TRUE(within(rec.PictureParameterSetNALUnit, kRecord720));
}

TEST(AVCDecoderConfigurationRecord, KeepsFirstOfSeveralSetsAndIgnoresTrailingBytes) {
  // Three SPS (lengths 2, 1, 3) and two PPS (lengths 1, 2), then bytes that are not part of it.
  const Bytes b = {0x01, 0x64, 0x00, 0x28, 0xff, 0xe3, 0x00, 0x02, 0xA1, 0xA2, 0x00, 0x01, 0xB1, 0x00,
                   0x03, 0xC1, 0xC2, 0xC3, 0x02, 0x00, 0x01, 0xD1, 0x00, 0x02, 0xE1, 0xE2, 0x99, 0x98};
  AVCDecoderConfigurationRecord rec;
  auto [n, err] = rec.Unmarshal(b);
  ASSERT_FALSE(err);
  // The record ends at byte 26 of 28. Later sets are not stored but still have to be stepped over,
  // otherwise the count would stop short and the PPS list would be read from the wrong place.
  EXPECT_EQ(n, b.size() - 2);
  EXPECT_EQ(Bytes(rec.SequenceParameterSetNALUnit.begin(), rec.SequenceParameterSetNALUnit.end()), (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(rec.SequenceParameterSetLength, 2);
  EXPECT_EQ(Bytes(rec.PictureParameterSetNALUnit.begin(), rec.PictureParameterSetNALUnit.end()), (Bytes{0xD1}));
  EXPECT_EQ(rec.PictureParameterSetLength, 1);
  EXPECT_EQ(rec.AVCProfileIndication, 0x64);
  EXPECT_EQ(rec.LengthSizeMinusOne, 3);
}

TEST(AVCDecoderConfigurationRecord, MalformedRecords) {
  struct Case {
    const char* name;
    Bytes b;
    // Bytes consumed before the failure. A length field counts once both its bytes are read, the
    // set behind it only when complete: with an SPS of 0x19 bytes cut after one, the result is 6 +
    // 2 = 8.
    std::size_t n;
    Error err;
    Bytes sps;  // what stays stored
  };
  const Case cases[] = {
      {"empty", {}, 0, ErrNotEnoughLen, {}},
      {"six bytes", {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1}, 0, ErrNotEnoughLen, {}},
      {"SPS longer than the record", {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x19, 0x67}, 8, ErrDecconfInvalid, {}},
      {"SPS length cut in half", {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00}, 6, ErrDecconfInvalid, {}},
      // The first SPS is stored only once the whole SPS list has been read.
      {"second SPS length missing",
       {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe2, 0x00, 0x01, 0x67, 0x00},
       9,
       ErrDecconfInvalid,
       {}},
      {"ends right after the SPS",
       {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x02, 0x67, 0x42},
       10,
       ErrDecconfInvalid,
       {0x67, 0x42}},
      {"no PPS length", {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x01, 0x67, 0x01}, 10, ErrDecconfInvalid, {0x67}},
      {"PPS longer than the record",
       {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x01, 0x67, 0x01, 0x00, 0x02, 0x68},
       12,
       ErrDecconfInvalid,
       {0x67}},
      {"no SPS at all", {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe0, 0x01, 0x00, 0x01, 0x68}, 6, ErrDecconfInvalid, {}},
      {"no PPS at all",
       {0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0x00, 0x01, 0x67, 0x00, 0xAA},
       10,
       ErrDecconfInvalid,
       {0x67}},
  };
  for (const auto& c : cases) {
    // A new record per case, so that a set stored by an earlier case cannot pass for one stored by
    // this one.
    AVCDecoderConfigurationRecord rec;
    auto [n, err] = rec.Unmarshal(c.b);
    EXPECT_EQ(err, c.err) << c.name << ": " << err.Text();
    EXPECT_EQ(n, c.n) << c.name;
    EXPECT_EQ(Bytes(rec.SequenceParameterSetNALUnit.begin(), rec.SequenceParameterSetNALUnit.end()), c.sps) << c.name;
    // Length and view have to agree even after an error: both are empty when the failure came
    // before the SPS was stored, both are filled when it came later.
    EXPECT_EQ(rec.SequenceParameterSetLength, c.sps.size()) << c.name;
    EXPECT_TRUE(rec.PictureParameterSetNALUnit.empty()) << c.name;
    EXPECT_EQ(rec.PictureParameterSetLength, 0) << c.name;
  }
  EXPECT_EQ(ErrNotEnoughLen.Text(), "not enough len");
  EXPECT_EQ(ErrDecconfInvalid.Text(), "decode error");
}

TEST(AVCDecoderConfigurationRecord, EveryCutOfARealRecordFails) {
  // Stops one byte short of the full record, since the complete 41 bytes parse without error.
  for (std::size_t len = 0; len < kRecord720.size(); ++len) {
    // A copy of exactly len bytes, so that a read past the cut would be caught by
    // the address sanitizer.
    Bytes cut(kRecord720.begin(), kRecord720.begin() + static_cast<std::ptrdiff_t>(len));
    AVCDecoderConfigurationRecord rec;
    auto [n, err] = rec.Unmarshal(cut);
    // Seven bytes are the threshold: six are refused up front with nothing consumed, while seven
    // pass that check and fail later on the half SPS length.
    EXPECT_EQ(err, len < 7 ? ErrNotEnoughLen : ErrDecconfInvalid) << len;
    EXPECT_LE(n, len) << len;
    // Once the whole SPS is in, it is stored, whatever fails afterwards.
    bool spsComplete = len >= 8 + kSPS720.size();
    // The SPS ends at 8 + 25 = 33, so cuts of 33 to 40 bytes report an error and still leave a
    // usable length of 25; a cut of 32 leaves 0.
    EXPECT_EQ(rec.SequenceParameterSetLength, spsComplete ? kSPS720.size() : 0) << len;
  }
}

// Worked example, LC stereo: 0x50 holds profile 1, index 4 and channel high bit 0, and the top
// bits of 0x80 add channel 2. Object type is profile + 1, so 00010 0100 0010 000 packs to 0x12
// 0x10. The leading 0xAF 0x00 marks an AAC sequence header in FLV.
TEST(ADTSToAudioSpecificConfig, FromADTSHeaders) {
  struct Case {
    const char* name;
    Bytes adts;
    // All zeros stands for input under four bytes; the fields are spread over bytes 2 and 3, so
    // four bytes are enough.
    std::array<std::uint8_t, 4> want;
  };
  const Case cases[] = {
      // The first bytes of ADTS frames ffmpeg's AAC encoder wrote, and the
      // sequence headers ffmpeg itself put in FLV files for the same streams.
      {"LC 44100 Hz stereo", {0xff, 0xf1, 0x50, 0x80, 0x2b, 0x3f, 0xfc}, {0xAF, 0x00, 0x12, 0x10}},
      {"LC 48000 Hz mono", {0xff, 0xf1, 0x4c, 0x40, 0x1b, 0x7f, 0xfc}, {0xAF, 0x00, 0x11, 0x88}},
      // Main profile (object type 1), 7350 Hz (index 12), 6 channels: the channel
      // configuration's high bit comes from byte 2.
      {"Main 7350 Hz 6 channels", {0xff, 0xf1, 0x31, 0x80}, {0xAF, 0x00, 0x0E, 0x30}},
      // Profile 3 (object type 4), index 15, channel 7: every field at its maximum.
      {"all fields set", {0xff, 0xf1, 0xFD, 0xC0}, {0xAF, 0x00, 0x27, 0xB8}},
      {"three bytes only", {0xff, 0xf1, 0x50}, {0, 0, 0, 0}},
      {"nothing", {}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ADTSToAudioSpecificConfig(c.adts), c.want) << c.name;
}

// The low bit of the second byte decides where the frame begins: 0xF1 means no CRC and 7 header
// bytes, 0xF0 a CRC and 9.
TEST(ConvertADTS, ToFlvAudio) {
  struct Case {
    std::string name;
    Bytes payload;
    // Says whether a sequence header could be made, not whether there is a frame: four bytes
    // succeed without one.
    bool ok;
    std::array<std::uint8_t, 4> header;
    Bytes frame;  // empty: no raw frame
  } cases[] = {
      {"LC 44.1 kHz stereo, no CRC",
       {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0xDE, 0xAD},
       true,
       {0xAF, 0x00, 0x12, 0x10},
       {0xAF, 0x01, 0xDE, 0xAD}},
      {"with CRC the header is 9 bytes",
       {0xFF, 0xF0, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0x11, 0x22, 0xBE, 0xEF},
       true,
       {0xAF, 0x00, 0x12, 0x10},
       {0xAF, 0x01, 0xBE, 0xEF}},
      {"header only", {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC}, true, {0xAF, 0x00, 0x12, 0x10}, {}},
      {"four bytes", {0xFF, 0xF1, 0x4C, 0x40}, true, {0xAF, 0x00, 0x11, 0x88}, {}},
      {"three bytes", {0xFF, 0xF1, 0x50}, false, {}, {}},
      {"empty", {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame = {9, 9, 9};  // left over from an earlier use
    ADTSConversion got = ConvertADTS(c.payload, frame);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    // After a failed conversion the header and the frame vector are left unchecked, so callers get
    // no promise about them from this test.
    if (!c.ok) continue;
    EXPECT_EQ(got.SequenceHeader, c.header) << c.name;
    EXPECT_EQ(got.HasFrame, !c.frame.empty()) << c.name;
    // With no raw frame the vector must come back empty; leftover bytes would otherwise be sent as
    // audio.
    EXPECT_EQ(frame, c.frame) << c.name;
  }
}

// Input comes back whole unless it starts with an ADTS header that has at least one byte behind
// it, so a bare 7-byte or 9-byte header is returned as it is.
TEST(StripADTS, LeavesTheRawFrame) {
  struct Case {
    std::string name;
    Bytes payload;
    std::size_t skipped;  // bytes of header taken off the front
  } cases[] = {
      {"no CRC: 7-byte header", {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0xDE, 0xAD}, 7},
      {"with CRC: 9-byte header", {0xFF, 0xF0, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0x11, 0x22, 0xBE, 0xEF}, 9},
      {"header with nothing behind it", {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC}, 0},
      {"CRC header with nothing behind it", {0xFF, 0xF0, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0x11, 0x22}, 0},
      {"a raw frame", {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x01}, 0},
      {"layer bits set: no ADTS header", {0xFF, 0xF3, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0xDE}, 0},
      {"shorter than a header", {0xFF, 0xF1, 0x50}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> got = StripADTS(c.payload);
    // Pointer equality shows that the result is a view into the payload, moved forward by the
    // header and not copied.
    EXPECT_EQ(got.data(), c.payload.data() + c.skipped) << c.name;
    EXPECT_EQ(got.size(), c.payload.size() - c.skipped) << c.name;
  }
}

TEST(CodeTables, Lookups) {
  struct Case {
    // Pointer to a const table, so looking up a missing code cannot insert an entry; a miss has to
    // yield an empty string.
    const std::map<std::uint8_t, std::string>* table;
    std::uint8_t code;
    std::string_view want;
  };
  const Case cases[] = {
      {&SoundFormat, 0, "Linear PCM, platform endian"},
      {&SoundFormat, 2, "MP3"},
      {&SoundFormat, 10, "AAC"},
      {&SoundFormat, 11, "Speex"},
      {&SoundFormat, 12, ""},
      {&SoundFormat, 13, ""},
      {&SoundFormat, 14, "MP3 8Khz"},
      {&SoundFormat, 15, "Device-specific sound"},
      {&SoundFormat, 16, ""},
      {&SoundSize, 0, "8Bit"},
      {&SoundSize, 1, "16Bit"},
      {&SoundSize, 2, ""},
      {&SoundType, 0, "Mono"},
      {&SoundType, 1, "Stereo"},
      {&SoundType, 2, ""},
      {&FrameType, 0, ""},
      {&FrameType, 1, "keyframe (for AVC, a seekable frame)"},
      {&FrameType, 5, "video info/command frame"},
      {&FrameType, 6, ""},
      {&CodecID, 0, ""},
      {&CodecID, 7, "AVC"},
      {&CodecID, 8, ""},
      {&CodecID, 12, "H265"},
      {&CodecID, 255, ""},
  };
  // The cast makes a failure print the code as a number, as a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(Lookup(*c.table, c.code), c.want) << int(c.code);
  EXPECT_EQ(SoundFormat.size(), 14u);  // 12 and 13 have no entry
}

TEST(CodeTables, Rates) {
  // Nominal rates: code 3 gives 44000, whereas sampling index 4 below gives the exact 44100.
  // Unknown codes give 0.
  const std::pair<std::uint8_t, std::uint32_t> rates[] = {{0, 5500},  {1, 11000}, {2, 22000},
                                                          {3, 44000}, {4, 0},     {255, 0}};
  for (auto [code, hz] : rates) EXPECT_EQ(SoundRateOf(code), hz) << int(code);

  // Indexes 13 to 15 fit the 4-bit ADTS field but have no frequency, and 1000 lies far past it;
  // both kinds must give 0 and not read beyond a table.
  const std::pair<unsigned, std::uint32_t> freqs[] = {{0, 96000}, {3, 48000}, {4, 44100}, {7, 22050}, {11, 8000},
                                                      {12, 7350}, {13, 0},    {14, 0},    {15, 0},    {1000, 0}};
  for (auto [index, hz] : freqs) EXPECT_EQ(SamplingFrequencyOf(index), hz) << index;
}

}  // namespace
}  // namespace halvec
