#pragma once
// The headers of FLV audio and video tag bodies: the classic ones (a codec id
// in the low bits of the first byte; AVC and HEVC, codec ids 7 and 12, with a
// packet type and a composition time after it) and the enhanced ones, which
// name the codec by a FourCC and may wrap their body in ModEx prefixes or carry
// several tracks. Reading a header only looks at its bytes; the body is left
// where it is, so a packet passes through unchanged whatever it holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "halvec/base/error.h"

namespace halvec {

// A header that ends before its fields do.
inline const Error ErrTagHeaderTruncated = Error::New("tag header truncated");
// A multitrack body whose tracks claim more bytes than the packet holds.
inline const Error ErrTagTrackOverrun = Error::New("multitrack track overruns the packet");

constexpr std::uint32_t MakeFourCC(const char (&s)[5]) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3]));
}

inline constexpr std::uint32_t kFourCCAVC = MakeFourCC("avc1");
inline constexpr std::uint32_t kFourCCHEVC = MakeFourCC("hvc1");
inline constexpr std::uint32_t kFourCCAV1 = MakeFourCC("av01");
inline constexpr std::uint32_t kFourCCVP9 = MakeFourCC("vp09");
inline constexpr std::uint32_t kFourCCVP8 = MakeFourCC("vp08");
inline constexpr std::uint32_t kFourCCOpus = MakeFourCC("Opus");
inline constexpr std::uint32_t kFourCCFLAC = MakeFourCC("fLaC");
inline constexpr std::uint32_t kFourCCAC3 = MakeFourCC("ac-3");
inline constexpr std::uint32_t kFourCCEAC3 = MakeFourCC("ec-3");
inline constexpr std::uint32_t kFourCCAAC = MakeFourCC("mp4a");
inline constexpr std::uint32_t kFourCCMP3 = MakeFourCC(".mp3");

// The four characters of a FourCC; bytes outside printable ASCII become '?'
// so that a text made from publisher input is always safe to show.
std::string FourCCText(std::uint32_t fourcc);

// Classic codec ids of the video tag header.
inline constexpr std::uint8_t kVideoCodecAVC = 7;
inline constexpr std::uint8_t kVideoCodecHEVC = 12;
// The sound format that marks an enhanced audio header.
inline constexpr std::uint8_t kSoundFormatExHeader = 9;
inline constexpr std::uint8_t kSoundFormatAAC = 10;

// Packet types of the enhanced video header. Classic AVC and HEVC packet
// types 0, 1 and 2 read as SequenceStart, CodedFrames and SequenceEnd.
enum class VideoPacketType : std::uint8_t {
  SequenceStart = 0,
  CodedFrames = 1,  // with a composition time for AVC and HEVC
  SequenceEnd = 2,
  CodedFramesX = 3,  // composition time 0, not written
  Metadata = 4,
  MPEG2TSSequenceStart = 5,
  Multitrack = 6,
  ModEx = 7,
};

enum class AudioPacketType : std::uint8_t {
  SequenceStart = 0,
  CodedFrames = 1,
  SequenceEnd = 2,
  MultichannelConfig = 4,
  Multitrack = 5,
  ModEx = 7,
};

enum class MultitrackType : std::uint8_t { OneTrack = 0, ManyTracks = 1, ManyTracksManyCodecs = 2 };

inline constexpr std::uint8_t kVideoFrameKey = 1;
inline constexpr std::uint8_t kVideoFrameGeneratedKey = 4;
inline constexpr std::uint8_t kVideoFrameCommand = 5;

struct VideoTagHeader {
  bool Enhanced = false;
  std::uint8_t FrameType = 0;  // 1 key, 2 inter, 3 disposable, 4 generated key, 5 command
  std::uint8_t CodecID = 0;    // classic header: the low four bits; enhanced: 0
  // The codec: from the enhanced header (the first track's for multitrack),
  // or avc1 / hvc1 for classic ids 7 and 12; 0 when neither names one.
  std::uint32_t FourCC = 0;
  // Meaningful for enhanced headers and for classic AVC and HEVC; after any
  // ModEx prefixes, and for multitrack the tracks' own type.
  VideoPacketType PacketType = VideoPacketType::CodedFrames;
  bool Multitrack = false;
  MultitrackType TrackLayout = MultitrackType::OneTrack;
  std::uint8_t Tracks = 0;   // tracks in a multitrack body (1 otherwise)
  std::uint8_t Command = 0;  // the command of a command frame
  std::int32_t CompositionTime = 0;
  // Where the first track's codec data (configuration record or frame) lies in the body.
  std::size_t DataOffset = 0;
  std::size_t DataSize = 0;

  bool IsSequenceStart() const noexcept { return PacketType == VideoPacketType::SequenceStart && HasPacketType(); }
  // A packet that carries a picture (or the configuration for the pictures).
  bool CarriesPicture() const noexcept {
    if (FrameType == kVideoFrameCommand) return false;
    if (!HasPacketType()) return true;
    return PacketType == VideoPacketType::SequenceStart || PacketType == VideoPacketType::CodedFrames ||
           PacketType == VideoPacketType::CodedFramesX;
  }
  bool IsKeyFrame() const noexcept { return FrameType == kVideoFrameKey || FrameType == kVideoFrameGeneratedKey; }
  // Enhanced headers and the classic AVC and HEVC ones have a packet type.
  bool HasPacketType() const noexcept { return Enhanced || CodecID == kVideoCodecAVC || CodecID == kVideoCodecHEVC; }
};

struct AudioTagHeader {
  bool Enhanced = false;
  std::uint8_t SoundFormat = 0;  // the upper four bits of the first byte (9 for enhanced)
  // From the enhanced header (the first track's for multitrack), mp4a for AAC, 0 otherwise.
  std::uint32_t FourCC = 0;
  // Meaningful for enhanced headers and for AAC (0 sequence header, 1 raw).
  AudioPacketType PacketType = AudioPacketType::CodedFrames;
  bool Multitrack = false;
  MultitrackType TrackLayout = MultitrackType::OneTrack;
  std::uint8_t Tracks = 0;
  std::size_t DataOffset = 0;
  std::size_t DataSize = 0;

  bool IsSequenceStart() const noexcept {
    return (Enhanced || SoundFormat == kSoundFormatAAC) && PacketType == AudioPacketType::SequenceStart;
  }
};

// Reads the header of a video tag body. An empty body, or one that ends inside
// its header, gives ErrTagHeaderTruncated; tracks that run past the body give
// ErrTagTrackOverrun. Fields read before the failure stay set. Unknown FourCCs
// and packet types are not errors: the packet is opaque media.
Error ParseVideoTagHeader(std::span<const std::uint8_t> body, VideoTagHeader& out) noexcept;
Error ParseAudioTagHeader(std::span<const std::uint8_t> body, AudioTagHeader& out) noexcept;

}  // namespace halvec
