/*
 * Runs the video and audio tag header parsers over tables of hand-built tag bodies and compares
 * the fields they fill in. Each table serves two tests: one parses the whole bodies against the
 * expected values, the other parses shortened copies and accepts only a known error or a data
 * range inside the bytes given. A row added to a table is therefore also cut at each shorter
 * length. The key frame and picture predicates have a table of their own.
 */
#include "halvec/avformat/tag_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "halvec/testing/bytes.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using testbytes::Concat;

// The reference to an array of five chars rejects a literal of another length at compile time; the
// terminating null is left out.
Bytes fourCC(const char (&s)[5]) { return Bytes(s, s + 4); }

// One row of the video table, filled by position, so the order of the fields matters. The two
// defaulted fields let single-track rows end at size. In a row that expects an error, cts, offset,
// size and tracks are not compared.
struct VideoCase {
  const char* name;
  Bytes body;
  Error err;
  bool enhanced;
  std::uint8_t frameType;
  std::uint32_t fourcc;
  VideoPacketType packetType;
  // Signed, since the three bytes in the body are a two's complement number: FF FF FE is expected
  // as -2, not 16777214.
  std::int32_t cts;
  std::size_t offset;  // where the first track's codec data starts
  std::size_t size;
  std::uint8_t tracks = 1;
  bool multitrack = false;
};

const Bytes kHvcC = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00};
const Bytes kAv1C = {0x81, 0x00, 0x0c, 0x00};

// In an enhanced body the top bit of the first byte is the flag, the next three bits are the frame
// type and the low four the packet type: 0xA3 is 1 010 0011, so frame type 2 and packet type 3,
// CodedFramesX. In a classic body the high four bits are the frame type and the low four the
// codec, so 0x2C is an HEVC inter frame.
std::vector<VideoCase> videoCases() {
  using P = VideoPacketType;
  // Offsets add up what precedes the data: 1 + 4 = 5 for a plain enhanced body, 8 when HEVC or AVC
  // coded frames add a 3-byte composition time. A ModEx block is a size byte holding the length
  // less one, the data, and a byte whose low half is the next packet type; 02 means 3 bytes, so
  // that row gives 1 + 1 + 3 + 1 + 4 + 3 = 13. After a size byte of FF comes a 16-bit size, also
  // less one. Many tracks of one codec give 2 + 4 + 1 + 3 + 3 = 13.
  return {
      {"hevc sequence start", Concat({{0x90}, fourCC("hvc1"), kHvcC}), Error(), true, 1, kFourCCHEVC, P::SequenceStart,
       0, 5, kHvcC.size()},
      {"hevc key frame with composition time", Concat({{0x91}, fourCC("hvc1"), {0x00, 0x00, 0x21, 0xAA, 0xBB}}),
       Error(), true, 1, kFourCCHEVC, P::CodedFrames, 0x21, 8, 2},
      {"hevc negative composition time", Concat({{0xA1}, fourCC("hvc1"), {0xFF, 0xFF, 0xFE, 0xAA}}), Error(), true, 2,
       kFourCCHEVC, P::CodedFrames, -2, 8, 1},
      {"hevc frames without composition time", Concat({{0xA3}, fourCC("hvc1"), {0xAA, 0xBB}}), Error(), true, 2,
       kFourCCHEVC, P::CodedFramesX, 0, 5, 2},
      {"av1 sequence start", Concat({{0x90}, fourCC("av01"), kAv1C}), Error(), true, 1, kFourCCAV1, P::SequenceStart, 0,
       5, kAv1C.size()},
      // AV1 and VP9 coded frames carry no composition time.
      {"av1 key frame", Concat({{0x91}, fourCC("av01"), {0x12, 0x00, 0x0a}}), Error(), true, 1, kFourCCAV1,
       P::CodedFrames, 0, 5, 3},
      {"vp9 inter frame", Concat({{0xA1}, fourCC("vp09"), {0x86, 0x00}}), Error(), true, 2, kFourCCVP9, P::CodedFrames,
       0, 5, 2},
      {"avc in the enhanced header", Concat({{0x91}, fourCC("avc1"), {0x00, 0x00, 0x05, 0x65}}), Error(), true, 1,
       kFourCCAVC, P::CodedFrames, 5, 8, 1},
      {"sequence end", Concat({{0x92}, fourCC("hvc1")}), Error(), true, 1, kFourCCHEVC, P::SequenceEnd, 0, 5, 0},
      {"metadata", Concat({{0x84}, fourCC("hvc1"), {0x02, 0x00, 0x0a}}), Error(), true, 0, kFourCCHEVC, P::Metadata, 0,
       5, 3},
      {"unknown fourcc passes as opaque", Concat({{0x91}, fourCC("xyz9"), {0x01, 0x02}}), Error(), true, 1,
       MakeFourCC("xyz9"), P::CodedFrames, 0, 5, 2},
      {"unknown packet type passes as opaque", Concat({{0x9E}, fourCC("hvc1"), {0x01}}), Error(), true, 1, kFourCCHEVC,
       static_cast<P>(14), 0, 5, 1},
      {"modex before coded frames",
       Concat({{0x97, 0x02, 0x00, 0x10, 0x00, 0x01}, fourCC("hvc1"), {0x00, 0x00, 0x07, 0xAA}}), Error(), true, 1,
       kFourCCHEVC, P::CodedFrames, 7, 13, 1},
      {"two modex, one with a long size",
       Concat({{0x97, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00}, Bytes(1, 0x33), {0x03}, fourCC("av01"), {0xAA}}), Error(),
       true, 1, kFourCCAV1, P::CodedFramesX, 0, 13, 1},
      {"one track", Concat({{0x96, 0x03}, fourCC("av01"), {0x00, 0xAA, 0xBB}}), Error(), true, 1, kFourCCAV1,
       P::CodedFramesX, 0, 7, 2, 1, true},
      {"many tracks one codec",
       Concat({{0xA6, 0x11},
               fourCC("hvc1"),
               {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0xAA, 0xBB},
               {0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x03, 0xCC}}),
       Error(), true, 2, kFourCCHEVC, P::CodedFrames, 2, 13, 2, 2, true},
      {"many tracks many codecs",
       Concat({{0x96, 0x20},
               fourCC("av01"),
               {0x00, 0x00, 0x00, 0x02, 0x81, 0x00},
               fourCC("vp09"),
               {0x01, 0x00, 0x00, 0x01, 0x01}}),
       Error(), true, 1, kFourCCAV1, P::SequenceStart, 0, 10, 2, 2, true},
      {"track longer than the packet", Concat({{0x96, 0x13}, fourCC("hvc1"), {0x00, 0x00, 0x00, 0x09, 0xAA, 0xBB}}),
       ErrTagTrackOverrun, true, 1, kFourCCHEVC, P::CodedFramesX, 0, 0, 0, 0, true},
      {"second track longer than the packet",
       Concat({{0x96, 0x13}, fourCC("hvc1"), {0x00, 0x00, 0x00, 0x01, 0xAA, 0x01, 0x00, 0x00, 0x05, 0xBB}}),
       ErrTagTrackOverrun, true, 1, kFourCCHEVC, P::CodedFramesX, 0, 11, 1, 1, true},
      // Nested or unknown layouts cannot be walked: opaque, still forwarded.
      {"nested multitrack", Concat({{0x96, 0x06}, fourCC("hvc1")}), Error(), true, 1, 0, P::Multitrack, 0, 0, 0, 0,
       true},
      {"unknown track layout", Concat({{0x96, 0x51}, fourCC("hvc1")}), Error(), true, 1, 0, P::Multitrack, 0, 0, 0, 0,
       true},
      {"command frame names no codec", {0xD1, 0x01}, Error(), true, 5, 0, P::CodedFrames, 0, 2, 0},
      {"classic hevc sequence header", Concat({{0x1C, 0x00, 0x00, 0x00, 0x00}, kHvcC}), Error(), false, 1, kFourCCHEVC,
       P::SequenceStart, 0, 5, kHvcC.size()},
      {"classic hevc inter frame",
       {0x2C, 0x01, 0x00, 0x00, 0x21, 0xAA},
       Error(),
       false,
       2,
       kFourCCHEVC,
       P::CodedFrames,
       0x21,
       5,
       1},
      {"classic avc negative composition time",
       {0x27, 0x01, 0xFF, 0xFF, 0xFE, 0xAA},
       Error(),
       false,
       2,
       kFourCCAVC,
       P::CodedFrames,
       -2,
       5,
       1},
      {"classic vp6 has no packet type", {0x14, 0x00, 0xAA}, Error(), false, 1, 0, P::CodedFrames, 0, 1, 2},
      {"empty body", {}, ErrTagHeaderTruncated, false, 0, 0, P::CodedFrames, 0, 0, 0, 0},
      {"enhanced without its fourcc", {0x91, 'h', 'v'}, ErrTagHeaderTruncated, true, 1, 0, P::CodedFrames, 0, 0, 0, 0},
      {"modex data past the end", {0x97, 0x09, 0x00}, ErrTagHeaderTruncated, true, 1, 0, P::ModEx, 0, 0, 0, 0},
      {"hevc frame cut in its composition time", Concat({{0x91}, fourCC("hvc1"), {0x00, 0x00}}), ErrTagHeaderTruncated,
       true, 1, kFourCCHEVC, P::CodedFrames, 0, 5, 2},
  };
}

TEST(ParseVideoTagHeader, Cases) {
  for (const VideoCase& c : videoCases()) {
    SCOPED_TRACE(c.name);
    VideoTagHeader h;
    Error err = ParseVideoTagHeader(c.body, h);
    EXPECT_EQ(err, c.err) << err.Text();
    // The checks from here to the continue also run for refused bodies, so the parser has to leave
    // what it read before it failed: the body cut inside its fourcc still yields the enhanced flag
    // and frame type 1.
    EXPECT_EQ(h.Enhanced, c.enhanced);
    EXPECT_EQ(h.FrameType, c.frameType);
    EXPECT_EQ(h.FourCC, c.fourcc) << FourCCText(h.FourCC);
    EXPECT_EQ(h.PacketType, c.packetType);
    EXPECT_EQ(h.Multitrack, c.multitrack);
    if (err) continue;
    EXPECT_EQ(h.CompositionTime, c.cts);
    EXPECT_EQ(h.DataOffset, c.offset);
    EXPECT_EQ(h.DataSize, c.size);
    EXPECT_EQ(h.Tracks, c.tracks);
  }
}

// Cuts run from empty to one byte short. Accepting a cut is legitimate when only codec data is
// lost, since nothing in a single-track body states how long its data should be.
TEST(ParseVideoTagHeader, EveryCutIsRefusedOrStaysInside) {
  for (const VideoCase& c : videoCases()) {
    if (c.err) continue;
    for (std::size_t n = 0; n < c.body.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
      // A copy of exactly n bytes, so that a read past it is caught by the sanitizers.
      const Bytes cut(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(n));
      VideoTagHeader h;
      Error err = ParseVideoTagHeader(cut, h);
      if (err) {
        EXPECT_TRUE(err == ErrTagHeaderTruncated || err == ErrTagTrackOverrun) << err.Text();
        continue;
      }
      EXPECT_LE(h.DataOffset + h.DataSize, n);
      // A single-track body keeps every header field; only the data is shorter.
      if (!c.multitrack && c.offset > 0) {
        // No cut inside the header may be accepted. With an offset of 8, lengths 0 to 7 have to be
        // refused, while longer cuts may pass with less data or none.
        EXPECT_GE(n, c.offset);
        EXPECT_EQ(h.FourCC, c.fourcc);
        EXPECT_EQ(h.PacketType, c.packetType);
        EXPECT_EQ(h.CompositionTime, c.cts);
        EXPECT_EQ(h.DataOffset, c.offset);
      }
    }
  }
}

// The three predicates answer separate questions. Key follows the frame type, 1 or 4 in the rows
// that expect it, even at an end of sequence. A sequence start counts as carrying a picture, while
// metadata, sequence ends and command frames do not.
TEST(ParseVideoTagHeader, KeyFramesAndPictures) {
  struct Case {
    Bytes body;
    bool key, sequenceStart, picture;
  };
  const std::vector<Case> cases = {
      {Concat({{0x90}, fourCC("hvc1"), kHvcC}), true, true, true},
      {Concat({{0x91}, fourCC("vp09"), {0x82}}), true, false, true},
      {Concat({{0xC3}, fourCC("av01"), {0x12}}), true, false, true},  // generated key frame
      {Concat({{0xA3}, fourCC("av01"), {0x12}}), false, false, true},
      {Concat({{0x84}, fourCC("hvc1"), {0x02}}), false, false, false},
      {Concat({{0x92}, fourCC("hvc1")}), true, false, false},  // a key-marked end is no picture
      {{0xD1, 0x00}, false, false, false},
      {{0x1C, 0x00, 0x00, 0x00, 0x00, 0x01}, true, true, true},
      {{0x17, 0x02, 0x00, 0x00, 0x00}, true, false, false},
      {{0x22, 0x00}, false, false, true},  // sorenson: no packet type
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    VideoTagHeader h;
    ASSERT_FALSE(ParseVideoTagHeader(cases[i].body, h));
    EXPECT_EQ(h.IsKeyFrame(), cases[i].key);
    EXPECT_EQ(h.IsSequenceStart(), cases[i].sequenceStart);
    EXPECT_EQ(h.CarriesPicture(), cases[i].picture);
  }
}

// One row of the audio table. Here a row that expects an error has only err, enhanced and fourcc
// compared; its packet type is a filler, unlike in the video table.
struct AudioCase {
  const char* name;
  Bytes body;
  Error err;
  bool enhanced;
  std::uint32_t fourcc;
  AudioPacketType packetType;
  bool sequenceStart;
  std::size_t offset, size;
  std::uint8_t tracks = 1;
};

// The high half of the first byte is 9 in an enhanced body, and the low half is then the packet
// type; multitrack is 5 here but 6 for video. In a classic body the high half names the codec:
// 0xAF is AAC, with a packet type byte after it, and 0x2F is MP3, whose data starts at offset 1.
std::vector<AudioCase> audioCases() {
  using P = AudioPacketType;
  const Bytes dOps = {0x00, 0x02, 0x01, 0x38, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x00};
  // No audio row has a composition time, so plain enhanced data starts at 1 + 4 = 5. The ModEx row
  // gives 1 + 1 + 2 + 1 + 4 = 9, and the accepted multitrack rows 2 + 4 + 1 + 3 = 10, the last two
  // terms being track id and track size. The overrun row announces 0x000100, 256 bytes, with one
  // left.
  return {
      {"opus sequence start", Concat({{0x90}, fourCC("Opus"), dOps}), Error(), true, kFourCCOpus, P::SequenceStart,
       true, 5, dOps.size()},
      {"opus frame", Concat({{0x91}, fourCC("Opus"), {0xFC, 0xAA}}), Error(), true, kFourCCOpus, P::CodedFrames, false,
       5, 2},
      {"flac, ac-3, e-ac-3 alike", Concat({{0x91}, fourCC("ec-3"), {0x0B, 0x77}}), Error(), true, kFourCCEAC3,
       P::CodedFrames, false, 5, 2},
      {"multichannel config", Concat({{0x94}, fourCC("fLaC"), {0x01, 0x02}}), Error(), true, kFourCCFLAC,
       P::MultichannelConfig, false, 5, 2},
      {"modex before the frame", Concat({{0x97, 0x01, 0x00, 0x00, 0x01}, fourCC("Opus"), {0xFC}}), Error(), true,
       kFourCCOpus, P::CodedFrames, false, 9, 1},
      {"many tracks",
       Concat({{0x95, 0x11}, fourCC("Opus"), {0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x00, 0x00, 0x01, 0xCC}}),
       Error(), true, kFourCCOpus, P::CodedFrames, false, 10, 2, 2},
      {"many tracks many codecs",
       Concat({{0x95, 0x20},
               fourCC("mp4a"),
               {0x00, 0x00, 0x00, 0x01, 0x12},
               fourCC("Opus"),
               {0x01, 0x00, 0x00, 0x01, 0x00}}),
       Error(), true, kFourCCAAC, P::SequenceStart, true, 10, 1, 2},
      {"track past the end", Concat({{0x95, 0x11}, fourCC("Opus"), {0x00, 0x00, 0x01, 0x00, 0xAA}}), ErrTagTrackOverrun,
       true, kFourCCOpus, P::CodedFrames, false, 0, 0, 0},
      {"unknown fourcc", Concat({{0x91}, fourCC("zzzz"), {0x01}}), Error(), true, MakeFourCC("zzzz"), P::CodedFrames,
       false, 5, 1},
      {"aac sequence header", {0xAF, 0x00, 0x12, 0x10}, Error(), false, kFourCCAAC, P::SequenceStart, true, 2, 2},
      {"aac raw", {0xAF, 0x01, 0x21}, Error(), false, kFourCCAAC, P::CodedFrames, false, 2, 1},
      {"mp3", {0x2F, 0xFF, 0xFB}, Error(), false, 0, P::CodedFrames, false, 1, 2},
      {"enhanced without fourcc",
       {0x91, 'O', 'p', 'u'},
       ErrTagHeaderTruncated,
       true,
       0,
       P::CodedFrames,
       false,
       0,
       0,
       0},
      {"aac without packet type", {0xAF}, ErrTagHeaderTruncated, false, kFourCCAAC, P::CodedFrames, false, 0, 0},
  };
}

TEST(ParseAudioTagHeader, Cases) {
  for (const AudioCase& c : audioCases()) {
    SCOPED_TRACE(c.name);
    AudioTagHeader h;
    Error err = ParseAudioTagHeader(c.body, h);
    EXPECT_EQ(err, c.err) << err.Text();
    EXPECT_EQ(h.Enhanced, c.enhanced);
    EXPECT_EQ(h.FourCC, c.fourcc) << FourCCText(h.FourCC);
    if (err) continue;
    EXPECT_EQ(h.PacketType, c.packetType);
    EXPECT_EQ(h.IsSequenceStart(), c.sequenceStart);
    EXPECT_EQ(h.DataOffset, c.offset);
    EXPECT_EQ(h.DataSize, c.size);
    EXPECT_EQ(h.Tracks, c.tracks);
  }
}

TEST(ParseAudioTagHeader, EveryCutIsRefusedOrStaysInside) {
  // Rows that expect an error are cut as well, so their shorter forms must also be refused or stay
  // inside.
  for (const AudioCase& c : audioCases()) {
    for (std::size_t n = 0; n < c.body.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(n));
      const Bytes cut(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(n));
      AudioTagHeader h;
      Error err = ParseAudioTagHeader(cut, h);
      if (err) {
        EXPECT_TRUE(err == ErrTagHeaderTruncated || err == ErrTagTrackOverrun) << err.Text();
        continue;
      }
      EXPECT_LE(h.DataOffset + h.DataSize, n);
      if (c.tracks == 1 && !c.err) {
        EXPECT_GE(n, c.offset);
      }
    }
  }
}

TEST(FourCCText, ShowsOnlyPrintableCharacters) {
  EXPECT_EQ(FourCCText(kFourCCHEVC), "hvc1");
  EXPECT_EQ(FourCCText(kFourCCAC3), "ac-3");
  // The first character sits in the top byte: 0x41 is A, and 00, 0A and 7F are not printable, so
  // each becomes a question mark.
  EXPECT_EQ(FourCCText(0x41000A7F), "A???");
}

}  // namespace
}  // namespace halvec
