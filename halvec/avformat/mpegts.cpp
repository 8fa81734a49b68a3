/*
 * Cuts AVC and AAC frames into MPEG transport stream packets and hands them out as a gather list,
 * so media bytes stay where they lie and just headers, tables and stuffing go into the caller's
 * scratch. The constructor prepares what repeats: start-coded parameter sets and the fixed ADTS
 * bits. A write emits the tables if asked, then wraps each frame in a PES packet, described first
 * as a list of pieces and then spread over packets. Scratch pieces are kept as offsets until the
 * end of the write. The continuity counters live on between writes, so one muxer must serve its
 * stream in output order.
 */
#include "halvec/avformat/mpegts.h"

#include <array>

#include "halvec/avformat/codec.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::mpegts {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};
constexpr std::array<std::uint8_t, 6> kAUD = {0, 0, 0, 1, 0x09, 0xF0};  // any slice type
constexpr std::uint8_t kStreamTypeH264 = 0x1B;
constexpr std::uint8_t kStreamTypeAAC = 0x0F;
constexpr std::uint64_t k33Bits = (std::uint64_t{1} << 33) - 1;

// The mask wraps the time modulo 2^33, as PTS, DTS and PCR base are 33 bits wide. A negative time
// wraps too: -1 ms gives 8589934502.
std::uint64_t to90k(std::int64_t ms) { return static_cast<std::uint64_t>(ms * 90) & k33Bits; }

// Splits the 33 bits as 3, 15 and 15, each group closed by a marker bit of 1. The prefix is 2 for
// a PTS alone, 3 for a PTS that a DTS follows and 1 for that DTS. With prefix 2, 90000 becomes 21
// 00 05 BF 21 in hex.
void putTimestamp(std::vector<std::uint8_t>& b, std::uint8_t prefix, std::uint64_t v) {
  b.push_back(static_cast<std::uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1));
  b.push_back(static_cast<std::uint8_t>(v >> 22));
  b.push_back(static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1));
  b.push_back(static_cast<std::uint8_t>(v >> 7));
  b.push_back(static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1));
}

}  // namespace

// The MPEG-2 section CRC: highest bit first, starting from all ones, with no final inversion, so
// it differs from the CRC-32 of zip.
std::uint32_t CRC32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    crc ^= std::uint32_t{byte} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

Muxer::Muxer(std::span<const std::uint8_t> avcConfig, std::span<const std::uint8_t> audioConfig)
    : hasVideo_(!avcConfig.empty()), hasAudio_(!audioConfig.empty()) {
  if (hasVideo_) {
    AVCDecoderConfigurationRecord rec;
    rec.Unmarshal(avcConfig);  // what it could read is used; a broken record gives no parameter sets
    nalLengthSize_ = (rec.LengthSizeMinusOne & 3) + 1;
    for (auto set : {rec.SequenceParameterSetNALUnit, rec.PictureParameterSetNALUnit}) {
      if (set.empty()) continue;
      paramSets_.insert(paramSets_.end(), kStartCode.begin(), kStartCode.end());
      paramSets_.insert(paramSets_.end(), set.begin(), set.end());
    }
  }
  if (audioConfig.size() >= 2) {
    // The config packs 5 bits of object type, 4 of frequency index and 4 of channels. For 0x12
    // 0x10 these are 2, 4 and 2, which makes the ADTS bytes 0x50 and 0x80.
    const unsigned object = audioConfig[0] >> 3;
    const unsigned freq = ((audioConfig[0] & 0x07) << 1) | (audioConfig[1] >> 7);
    const unsigned channels = (audioConfig[1] >> 3) & 0x07;
    // ADTS carries the object type less one in two bits: AAC LC and its kin.
    adts_[0] = static_cast<std::uint8_t>((((object - 1) & 3) << 6) | ((freq & 0x0F) << 2) | (channels >> 2));
    adts_[1] = static_cast<std::uint8_t>((channels & 3) << 6);
  }
}

void Muxer::Write(bool withTables, std::span<const Frame> frames, std::vector<std::uint8_t>& bytes,
                  std::vector<boost::asio::const_buffer>& bufs) {
  bytes.clear();
  out_.clear();
  if (withTables) tables(bytes);
  for (const Frame& f : frames) pes(f, bytes);
  // Offsets become pointers here, after the last append, because growing the scratch may move it.
  // The list also points into the frames' data and this muxer's parameter sets, so all of them
  // must outlive its use.
  for (const Piece& p : out_) bufs.emplace_back(p.Ext ? p.Ext : bytes.data() + p.Off, p.Len);
}

// Call this right after appending and before the next payload piece is listed, since list order is
// wire order. Adjoining ranges merge: PAT and PMT packets at 0 and 188 become one piece of 376
// bytes.
void Muxer::scratch(std::vector<std::uint8_t>& bytes, std::size_t from) {
  if (!out_.empty() && !out_.back().Ext && out_.back().Off + out_.back().Len == from) {
    out_.back().Len += bytes.size() - from;
    return;
  }
  out_.push_back({nullptr, from, bytes.size() - from});
}

// Writes a section as a single packet, so header, pointer field, body and CRC must fit in
// kPacketSize together; the resize fills what is left with 0xFF.
void Muxer::section(std::vector<std::uint8_t>& bytes, std::uint16_t pid, std::span<const std::uint8_t> body) {
  const std::size_t at = bytes.size();
  std::uint8_t& cc = pid == 0 ? ccPAT_ : ccPMT_;
  bytes.push_back(0x47);
  bytes.push_back(static_cast<std::uint8_t>(0x40 | (pid >> 8)));  // payload unit start
  bytes.push_back(static_cast<std::uint8_t>(pid));
  bytes.push_back(static_cast<std::uint8_t>(0x10 | cc));
  cc = (cc + 1) & 0x0F;
  bytes.push_back(0);  // pointer field
  const std::size_t sec = bytes.size();
  bytes.insert(bytes.end(), body.begin(), body.end());
  const std::uint32_t crc = CRC32(std::span<const std::uint8_t>(bytes.data() + sec, body.size()));
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
  bytes.resize(at + kPacketSize, 0xFF);
  scratch(bytes, at);
}

void Muxer::tables(std::vector<std::uint8_t>& bytes) {
  // Section lengths count from after the length field up to and with the CRC.
  const std::uint8_t pat[] = {0x00,
                              0xB0,
                              13,
                              0x00,
                              0x01,
                              0xC1,
                              0x00,
                              0x00,
                              0x00,
                              0x01,
                              static_cast<std::uint8_t>(0xE0 | (kPMTPID >> 8)),
                              kPMTPID & 0xFF};
  section(bytes, 0, pat);
  std::vector<std::uint8_t> pmt = {0x02, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
  // The PCR must travel on the PID named here; pes() makes the same choice when it picks the PCR
  // stream.
  const std::uint16_t pcrPid = hasVideo_ ? kVideoPID : kAudioPID;
  pmt.push_back(static_cast<std::uint8_t>(0xE0 | (pcrPid >> 8)));
  pmt.push_back(static_cast<std::uint8_t>(pcrPid));
  pmt.push_back(0xF0);  // no program descriptors
  pmt.push_back(0x00);
  auto stream = [&pmt](std::uint8_t type, std::uint16_t pid) {
    pmt.insert(pmt.end(),
               {type, static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid), 0xF0, 0});
  };
  if (hasVideo_) stream(kStreamTypeH264, kVideoPID);
  if (hasAudio_) stream(kStreamTypeAAC, kAudioPID);
  // Leaves out the 3 bytes up to the length field and adds 4 for the CRC: with both tracks 22
  // bytes give 23.
  pmt[2] = static_cast<std::uint8_t>(pmt.size() - 3 + 4);
  section(bytes, kPMTPID, pmt);
}

void Muxer::pes(const Frame& f, std::vector<std::uint8_t>& bytes) {
  pieces_.clear();
  const std::size_t head = bytes.size();
  const bool both = f.Video;  // audio has no reordering: PTS alone
  bytes.insert(bytes.end(), {0, 0, 1, static_cast<std::uint8_t>(f.Video ? 0xE0 : 0xC0), 0, 0, 0x80,
                             static_cast<std::uint8_t>(both ? 0xC0 : 0x80), static_cast<std::uint8_t>(both ? 10 : 5)});
  putTimestamp(bytes, both ? 3 : 2, to90k(f.Dts + f.Cts));
  if (both) putTimestamp(bytes, 1, to90k(f.Dts));
  // An entry without a pointer is an offset into the scratch, which may still move.
  pieces_.push_back({nullptr, head, bytes.size() - head});
  if (f.Video) {
    pieces_.push_back({kAUD.data(), 0, kAUD.size()});
    // Repeating the parameter sets at each key frame lets a decoder start there.
    if (f.Key && !paramSets_.empty()) pieces_.push_back({paramSets_.data(), 0, paramSets_.size()});
    std::span<const std::uint8_t> d = f.Data;
    while (d.size() > nalLengthSize_) {
      std::size_t n = 0;
      // The big-endian length prefix is dropped and a start code takes its place.
      for (unsigned i = 0; i < nalLengthSize_; ++i) n = (n << 8) | d[i];
      d = d.subspan(nalLengthSize_);
      if (n == 0 || n > d.size()) break;  // a broken length: the rest cannot be cut into units
      if ((d[0] & 0x1F) != 9) {           // the unit's own delimiter would come twice
        pieces_.push_back({kStartCode.data(), 0, kStartCode.size()});
        pieces_.push_back({d.data(), 0, n});
      }
      d = d.subspan(n);
    }
  } else {
    const std::size_t at = bytes.size();
    // The ADTS length counts its own 7-byte header and has 13 bits, spread over three bytes. A
    // 200-byte frame gives 207: low bits 0, then 0x19, then 0xFF.
    const std::size_t len = 7 + f.Data.size();
    bytes.insert(bytes.end(),
                 {0xFF, 0xF1, adts_[0], static_cast<std::uint8_t>(adts_[1] | ((len >> 11) & 3)),
                  static_cast<std::uint8_t>(len >> 3), static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F), 0xFC});
    pieces_.push_back({nullptr, at, 7});
    pieces_.push_back({f.Data.data(), 0, f.Data.size()});
  }
  std::size_t total = 0;
  for (const Piece& p : pieces_) total += p.Len;
  // The length field counts what follows it, so the 6 bytes up to its end are left out.
  const std::size_t pesLength = total - 6;
  // Video may leave the length open; audio frames always fit.
  const std::uint16_t field = pesLength <= 0xFFFF && !f.Video ? static_cast<std::uint16_t>(pesLength) : 0;
  // Filled in through the offset once the pieces are known.
  bigEndian::PutUint16(&bytes[head + 4], field);
  const bool pcrStream = f.Video || !hasVideo_;
  packetize(f.Video ? kVideoPID : kAudioPID, pcrStream, f.Key || !f.Video, static_cast<std::int64_t>(to90k(f.Dts)), 0,
            bytes);
}

void Muxer::packetize(std::uint16_t pid, bool pcr, bool randomAccess, std::int64_t pcrBase, std::size_t piece,
                      std::vector<std::uint8_t>& bytes) {
  std::size_t remaining = 0;
  for (std::size_t i = piece; i < pieces_.size(); ++i) remaining += pieces_[i].Len;
  std::size_t within = 0;  // bytes of pieces_[piece] already sent
  std::uint8_t& cc = pid == kVideoPID ? ccVideo_ : ccAudio_;
  bool first = true;
  while (remaining > 0) {
    const std::size_t at = bytes.size();
    const bool withPCR = first && pcr;
    std::size_t af = withPCR ? 8 : 0;  // adaptation field with its length byte
    // The last packet is padded by widening the adaptation field, as PES payload must end flush
    // with the packet. 300 bytes with a PCR go out as 176 behind an 8-byte field, then 124 behind
    // a 60-byte one.
    if (remaining < kPacketSize - 4 - af) af = kPacketSize - 4 - remaining;
    bytes.push_back(0x47);
    bytes.push_back(static_cast<std::uint8_t>((first ? 0x40 : 0) | (pid >> 8)));
    bytes.push_back(static_cast<std::uint8_t>(pid));
    bytes.push_back(static_cast<std::uint8_t>((af ? 0x30 : 0x10) | cc));
    cc = (cc + 1) & 0x0F;
    if (af > 0) {
      bytes.push_back(static_cast<std::uint8_t>(af - 1));
      // A field of one byte is just its length, 0, with no room for flags; this happens when 183
      // bytes remain.
      if (af > 1) {
        bytes.push_back(static_cast<std::uint8_t>((first && randomAccess ? 0x40 : 0) | (withPCR ? 0x10 : 0)));
        std::size_t used = 2;
        if (withPCR) {
          // The PCR is the 33-bit base, six reserved ones and a 9-bit extension left at 0.
          const auto b = static_cast<std::uint64_t>(pcrBase);
          bytes.insert(bytes.end(), {static_cast<std::uint8_t>(b >> 25), static_cast<std::uint8_t>(b >> 17),
                                     static_cast<std::uint8_t>(b >> 9), static_cast<std::uint8_t>(b >> 1),
                                     static_cast<std::uint8_t>(((b & 1) << 7) | 0x7E), 0x00});
          used += 6;
        }
        bytes.insert(bytes.end(), af - used, 0xFF);
      }
    }
    // The packet's head must be listed before its payload.
    scratch(bytes, at);
    std::size_t take = kPacketSize - 4 - af;
    remaining -= take;
    while (take > 0) {
      const Piece& p = pieces_[piece];
      const std::size_t n = std::min(take, p.Len - within);
      if (p.Ext) {
        out_.push_back({p.Ext + within, 0, n});
      } else {
        out_.push_back({nullptr, p.Off + within, n});
      }
      take -= n;
      within += n;
      // A piece may span packets and a packet several pieces; an empty piece is stepped over here.
      if (within == p.Len) ++piece, within = 0;
    }
    first = false;
  }
}

}  // namespace halvec::mpegts
