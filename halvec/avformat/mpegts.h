#pragma once
// MPEG transport stream for HLS: PAT and PMT, one PES per access unit with
// PTS and DTS, H.264 in Annex B (an access unit delimiter first, SPS and PPS
// before each key frame), AAC in ADTS, continuity counters per PID and a PCR
// on the first packet of each PES of the PCR stream.
//
// The media bytes stay where they lie: the 188-byte packets are a gather
// list of small heads in the caller's scratch and slices of the samples.

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <vector>

namespace halvec::mpegts {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint16_t kPMTPID = 0x1000;
inline constexpr std::uint16_t kVideoPID = 0x100;
inline constexpr std::uint16_t kAudioPID = 0x101;

// One access unit. Dts in milliseconds on the stream's timeline; Cts the FLV
// composition offset. Video data is the FLV's length-prefixed NAL units; audio
// data one raw AAC frame.
struct Frame {
  bool Video = false;
  std::int64_t Dts = 0;
  std::int32_t Cts = 0;
  bool Key = false;
  std::span<const std::uint8_t> Data;
};

// The MPEG-2 CRC-32 that ends every table section.
std::uint32_t CRC32(std::span<const std::uint8_t> data);

class Muxer {
 public:
  // `avcConfig` (the avcC record, kept by the caller while the muxer lives)
  // gives the NAL length size and the SPS and PPS put before key frames; empty
  // for a stream without video. `audioConfig` is the AudioSpecificConfig, empty
  // for a stream without audio.
  Muxer(std::span<const std::uint8_t> avcConfig, std::span<const std::uint8_t> audioConfig);

  // Appends the packets of `frames` (decode order) to `bufs`, preceded by PAT
  // and PMT when `tables` (each segment starts with them). Their heads go into
  // `bytes`, taken whole; it and the frames' data must outlive the write.
  void Write(bool tables, std::span<const Frame> frames, std::vector<std::uint8_t>& bytes,
             std::vector<boost::asio::const_buffer>& bufs);

 private:
  struct Piece {
    const std::uint8_t* Ext;  // null: Off into the scratch bytes
    std::size_t Off;
    std::size_t Len;
  };
  void tables(std::vector<std::uint8_t>& bytes);
  void section(std::vector<std::uint8_t>& bytes, std::uint16_t pid, std::span<const std::uint8_t> body);
  void pes(const Frame& f, std::vector<std::uint8_t>& bytes);
  void packetize(std::uint16_t pid, bool pcr, bool randomAccess, std::int64_t pcrBase, std::size_t firstPiece,
                 std::vector<std::uint8_t>& bytes);
  void scratch(std::vector<std::uint8_t>& bytes, std::size_t from);

  bool hasVideo_, hasAudio_;
  unsigned nalLengthSize_ = 4;
  std::vector<std::uint8_t> paramSets_;  // SPS and PPS in Annex B
  std::uint8_t adts_[2] = {};            // ADTS profile/frequency/channel bits
  std::uint8_t ccPAT_ = 0, ccPMT_ = 0, ccVideo_ = 0, ccAudio_ = 0;
  std::vector<Piece> pieces_;  // the PES being cut into packets
  std::vector<Piece> out_;     // the list being built
};

}  // namespace halvec::mpegts
