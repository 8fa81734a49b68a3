/*
 * Feeds the muxer hand-made frames and reads its output back with a small demuxer. The gather list
 * is flattened into one run of bytes, cut into 188-byte packets, and the payloads of one PID are
 * joined into PES packets. The tests then compare headers, timestamps and elementary stream bytes
 * with values worked out by hand. Counters are followed over packets, and in the audio test over
 * several writes of one muxer.
 */
#include "halvec/avformat/mpegts.h"

#include <gtest/gtest.h>

#include <map>

namespace halvec::mpegts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// avcC with SPS 67 64 00 1F and PPS 68 EE, four-byte lengths.
const Bytes kAVCConfig = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67,
                          0x64, 0x00, 0x1F, 0x01, 0x00, 0x02, 0x68, 0xEE};
const Bytes kASC = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo

// Copies the gather list into one buffer, so it must run while the scratch bytes and the frames'
// data are still alive. The packets parsed from it own their payloads and may be kept longer.
Bytes flatten(const std::vector<boost::asio::const_buffer>& bufs) {
  Bytes out;
  for (const auto& buf : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    out.insert(out.end(), p, p + buf.size());
  }
  return out;
}

struct Packet {
  std::uint16_t Pid;
  bool Start;
  std::uint8_t CC;
  bool PCR;
  std::uint64_t PCRBase;
  Bytes Payload;
};

// Checks size and sync byte with non-fatal expectations, so a bad packet is reported and parsing
// goes on. A trailing partial packet is not read.
std::vector<Packet> parse(const Bytes& ts) {
  std::vector<Packet> out;
  EXPECT_EQ(ts.size() % kPacketSize, 0u);
  for (std::size_t at = 0; at + kPacketSize <= ts.size(); at += kPacketSize) {
    const std::uint8_t* p = &ts[at];
    EXPECT_EQ(p[0], 0x47);
    Packet pk{static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]),
              (p[1] & 0x40) != 0,
              std::uint8_t(p[3] & 0x0F),
              false,
              0,
              {}};
    std::size_t off = 4;
    if (p[3] & 0x20) {
      // The length byte does not count itself, so the payload starts at 4 + 1 + len. A length of 0
      // is a single stuffing byte with no flags byte after it, hence the test before p[5].
      const std::uint8_t len = p[4];
      if (len > 0 && (p[5] & 0x10)) {
        pk.PCR = true;
        // The PCR base has 33 bits: four whole bytes and the top bit of the fifth. The rest of
        // that byte and the extension are dropped.
        pk.PCRBase = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) | (std::uint64_t{p[8]} << 9) |
                     (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
      }
      off += 1 + len;
    }
    pk.Payload.assign(p + off, p + kPacketSize);
    out.push_back(std::move(pk));
  }
  return out;
}

// Joins the 33 bits of a PTS or DTS, stored as 3, 15 and 15 bits, each group followed by a marker
// bit. The masks and the last shift drop the markers and the four-bit prefix.
std::uint64_t readTimestamp(const std::uint8_t* p) {
  return (std::uint64_t{p[0] & 0x0Eu} << 29) | (std::uint64_t{p[1]} << 22) | (std::uint64_t{p[2] & 0xFEu} << 14) |
         (std::uint64_t{p[3]} << 7) | (p[4] >> 1);
}

// The PES packets of one PID, reassembled.
std::vector<Bytes> pesOf(const std::vector<Packet>& pk, std::uint16_t pid) {
  std::vector<Bytes> out;
  for (const Packet& p : pk) {
    if (p.Pid != pid) continue;
    // A payload before the first start packet has no PES to join and fails the expectation below.
    if (p.Start) out.emplace_back();
    EXPECT_FALSE(out.empty());
    if (!out.empty()) out.back().insert(out.back().end(), p.Payload.begin(), p.Payload.end());
  }
  return out;
}

TEST(MPEGTSTest, CRCOfTheStandardCheckString) {
  const std::string check = "123456789";
  EXPECT_EQ(CRC32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x0376E6E7u);
}

TEST(MPEGTSTest, TablesNameBothStreams) {
  Muxer m(kAVCConfig, kASC);
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  // No frames, so the tables are the whole output: one packet each.
  m.Write(true, {}, scratch, bufs);
  auto pk = parse(flatten(bufs));
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(pk[0].Pid, 0);
  EXPECT_EQ(pk[1].Pid, kPMTPID);
  for (const Packet& p : pk) {
    // Payload[0] is the pointer field, so the section begins at 1. Its 12-bit length counts what
    // follows the first three bytes, CRC included.
    const std::size_t len = ((p.Payload[2] & 0x0F) << 8) | p.Payload[3];
    const std::span<const std::uint8_t> section(p.Payload.data() + 1, 3 + len);
    EXPECT_EQ(CRC32(section), 0u) << "a section with its CRC checks to zero";
  }
  const Bytes& pmt = pk[1].Payload;
  // Past the pointer field, the PCR PID lies at 9 and the first stream entry at 13. Entries take
  // five bytes when they have no descriptors, which puts the audio entry at 18.
  EXPECT_EQ(((pmt[9] & 0x1F) << 8) | pmt[10], kVideoPID);  // PCR PID
  EXPECT_EQ(pmt[13], 0x1B);
  EXPECT_EQ(((pmt[14] & 0x1F) << 8) | pmt[15], kVideoPID);
  EXPECT_EQ(pmt[18], 0x0F);
  EXPECT_EQ(((pmt[19] & 0x1F) << 8) | pmt[20], kAudioPID);
}

TEST(MPEGTSTest, VideoBecomesAnnexBWithParameterSetsOnKeyFrames) {
  Muxer m(kAVCConfig, {});
  // Two NAL units (an SEI of 3 bytes and a slice of 400) in one key frame, a
  // delimiter among them that must not come twice, then a P-frame.
  Bytes key = {0, 0, 0, 3, 0x06, 0x01, 0x02, 0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0x01, 0x90, 0x65};
  // The slice's length prefix is 0x0190 = 400: the 0x65 above and 399 filler bytes.
  key.resize(key.size() + 399, 0x5A);
  const Bytes inter = {0, 0, 0, 2, 0x41, 0x9A};
  const Frame frames[] = {{true, 1000, 80, true, key}, {true, 1040, 0, false, inter}};
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  m.Write(true, frames, scratch, bufs);
  auto pk = parse(flatten(bufs));
  auto pes = pesOf(pk, kVideoPID);
  ASSERT_EQ(pes.size(), 2u);
  const Bytes& p0 = pes[0];
  ASSERT_EQ((Bytes{p0.begin(), p0.begin() + 4}), (Bytes{0, 0, 1, 0xE0}));
  ASSERT_EQ(p0[7], 0xC0);  // PTS and DTS
  // PTS is Dts + Cts in 90 kHz units: (1000 + 80) * 90 = 97200. DTS is 1000 * 90 = 90000.
  EXPECT_EQ(readTimestamp(&p0[9]), 1080u * 90);
  EXPECT_EQ(readTimestamp(&p0[14]), 1000u * 90);
  // Nine fixed header bytes and two timestamps of five bytes put the elementary stream at 19.
  Bytes es(p0.begin() + 19, p0.end());
  Bytes want = {0, 0, 0,    1,    0x09, 0xF0, 0, 0, 0,    1,    0x67, 0x64, 0x00, 0x1F, 0, 0,
                0, 1, 0x68, 0xEE, 0,    0,    0, 1, 0x06, 0x01, 0x02, 0,    0,    0,    1, 0x65};
  want.resize(want.size() + 399, 0x5A);
  EXPECT_EQ(es, want);
  // The P-frame carries no parameter sets; the stuffing sits in the adaptation field, not the PES.
  Bytes es1(pes[1].begin() + 19, pes[1].end());
  // Offset 19 holds here too: DTS is written even though Cts is 0.
  EXPECT_EQ(es1, (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}));
  // Every video packet counts on; the first of each PES has the PCR at its DTS.
  std::uint8_t cc = 0;
  for (const Packet& p : pk) {
    if (p.Pid != kVideoPID) continue;
    EXPECT_EQ(p.CC, cc);
    cc = (cc + 1) & 0x0F;
    EXPECT_EQ(p.PCR, p.Start);
  }
  // Packets 0 and 1 are PAT and PMT, so 2 is the first video packet.
  EXPECT_EQ(pk[2].PCRBase, 1000u * 90);
}

TEST(MPEGTSTest, AudioGetsADTSAndCountersRunAcrossWrites) {
  Muxer m({}, kASC);
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  std::vector<Packet> all;
  for (int i = 0; i < 20; ++i) {  // 20 frames over two writes: counters go past 15
    const Bytes raw(300, static_cast<std::uint8_t>(i));
    const Frame f[] = {{false, 23 * i, 0, false, raw}};
    // Write appends, so the last round's buffers must go first; they point into a frame that no
    // longer exists.
    bufs.clear();
    m.Write(i == 0, f, scratch, bufs);
    auto pk = parse(flatten(bufs));
    all.insert(all.end(), pk.begin(), pk.end());
    auto pes = pesOf(pk, kAudioPID);
    ASSERT_EQ(pes.size(), 1u);
    const Bytes& p = pes[0];
    EXPECT_EQ(p[3], 0xC0);
    EXPECT_EQ(p[7], 0x80);  // PTS only
    EXPECT_EQ(readTimestamp(&p[9]), std::uint64_t(23 * i * 90));
    // The length counts from byte 6: three header bytes, a five-byte PTS, seven of ADTS and the
    // frame, 315 together.
    EXPECT_EQ((p[4] << 8) | p[5], 3 + 5 + 7 + 300);  // PES length given for audio
    const std::uint8_t* adts = &p[14];
    EXPECT_EQ(adts[0], 0xFF);
    EXPECT_EQ(adts[1], 0xF1);
    EXPECT_EQ(adts[2] >> 6, 1);           // AAC LC
    EXPECT_EQ((adts[2] >> 2) & 0x0F, 4);  // 44.1 kHz
    // A 13-bit field spread over three bytes; it includes the ADTS header, so 300 + 7.
    const unsigned frameLength = ((adts[3] & 3) << 11) | (adts[4] << 3) | (adts[5] >> 5);
    EXPECT_EQ(frameLength, 307u);
    EXPECT_EQ(p.size(), 14u + 307);
    EXPECT_EQ(p.back(), static_cast<std::uint8_t>(i));
  }
  std::uint8_t cc = 0;
  for (const Packet& p : all) {
    if (p.Pid != kAudioPID) continue;
    EXPECT_EQ(p.CC, cc);
    cc = (cc + 1) & 0x0F;
  }
  // PES header and frame make 14 + 307 = 321 bytes, more than the 184 one packet can carry. Forty
  // packets leave the four-bit counter at 8.
  EXPECT_EQ(cc, (20 * 2) & 0x0F) << "each 307-byte frame takes two packets";
}

TEST(MPEGTSTest, PayloadsAreReferencedNotCopied) {
  Muxer m(kAVCConfig, {});
  Bytes frame = {0, 0, 0x03, 0xE8, 0x65};
  frame.resize(4 + 1000, 0x11);
  const Frame f[] = {{true, 0, 0, false, frame}};
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  m.Write(false, f, scratch, bufs);
  std::size_t fromFrame = 0;
  for (const auto& b : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    // An address inside the frame's own storage shows that the slice was not copied. The four
    // length bytes give way to a start code, so 1000 bytes count and not 1004.
    if (p >= frame.data() && p < frame.data() + frame.size()) fromFrame += b.size();
  }
  EXPECT_EQ(fromFrame, 1000u);
}

// The NAL unit before the broken length is still sent; 99 bytes are claimed where one is left.
TEST(MPEGTSTest, BrokenNALLengthStopsTheUnit) {
  Muxer m(kAVCConfig, {});
  const Bytes frame = {0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 99, 0x41};  // the second length runs past the end
  const Frame f[] = {{true, 0, 0, false, frame}};
  Bytes scratch;
  std::vector<boost::asio::const_buffer> bufs;
  m.Write(false, f, scratch, bufs);
  auto pes = pesOf(parse(flatten(bufs)), kVideoPID);
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(Bytes(pes[0].begin() + 19, pes[0].end()), (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}));
}

}  // namespace
}  // namespace halvec::mpegts
