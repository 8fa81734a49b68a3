#include "halvec/avformat/tag_header.h"

namespace halvec {

namespace {

constexpr std::uint8_t kModEx = 7;

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t be24(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// Skips the ModEx prefixes in front of the real packet type: each is a data
// size (one byte, or 0xFF and two more), the data, and a byte whose low bits are
// the next packet type. Leaves pos after the last one.
bool skipModEx(std::span<const std::uint8_t> b, std::size_t& pos, std::uint8_t& packetType) noexcept {
  while (packetType == kModEx) {
    if (pos + 1 > b.size()) return false;
    std::size_t size = static_cast<std::size_t>(b[pos]) + 1;
    ++pos;
    if (size == 256) {
      if (pos + 2 > b.size()) return false;
      size = (static_cast<std::size_t>(b[pos]) << 8 | b[pos + 1]) + 1;
      pos += 2;
    }
    if (size > b.size() - pos) return false;
    pos += size;
    if (pos + 1 > b.size()) return false;
    packetType = b[pos] & 0x0F;
    ++pos;
  }
  return true;
}

struct Tracks {
  MultitrackType layout = MultitrackType::OneTrack;
  std::uint32_t fourcc = 0;
  std::uint8_t count = 0;
  std::size_t offset = 0, size = 0;  // the first track's data
};

// Walks a multitrack body from pos (just after the layout byte and, unless
// every track names its codec, the shared FourCC): each track is its FourCC
// (many codecs only), its id, its size (not for one track) and its data.
Error walkTracks(std::span<const std::uint8_t> b, std::size_t pos, Tracks& t) noexcept {
  do {
    if (t.layout == MultitrackType::ManyTracksManyCodecs) {
      if (pos + 4 > b.size()) return ErrTagHeaderTruncated;
      if (t.count == 0) t.fourcc = be32(b.data() + pos);
      pos += 4;
    }
    if (pos + 1 > b.size()) return ErrTagHeaderTruncated;
    ++pos;  // track id
    std::size_t size = b.size() - pos;
    if (t.layout != MultitrackType::OneTrack) {
      if (pos + 3 > b.size()) return ErrTagHeaderTruncated;
      size = be24(b.data() + pos);
      pos += 3;
      if (size > b.size() - pos) return ErrTagTrackOverrun;
    }
    if (t.count == 0) {
      t.offset = pos;
      t.size = size;
    }
    if (t.count < 255) ++t.count;
    pos += size;
  } while (t.layout != MultitrackType::OneTrack && pos < b.size());
  return Error();
}

// The part shared by audio and video after the first byte: ModEx prefixes,
// then either a multitrack body or a FourCC. packetType comes in as the first
// byte's low bits and leaves as the type of the codec data. A multitrack body
// of an unknown layout, or one that nests another, is left opaque: packetType
// stays the multitrack type and the result is no error.
template <class Header>
Error readEnhanced(std::span<const std::uint8_t> b, std::size_t pos, std::uint8_t& packetType, std::uint8_t multitrack,
                   Header& out) noexcept {
  if (!skipModEx(b, pos, packetType)) return ErrTagHeaderTruncated;
  if (packetType != multitrack) {
    if (pos + 4 > b.size()) return ErrTagHeaderTruncated;
    out.FourCC = be32(b.data() + pos);
    out.Tracks = 1;
    out.DataOffset = pos + 4;
    out.DataSize = b.size() - out.DataOffset;
    return Error();
  }
  out.Multitrack = true;
  if (pos + 1 > b.size()) return ErrTagHeaderTruncated;
  const std::uint8_t layout = b[pos] >> 4;
  const std::uint8_t inner = b[pos] & 0x0F;
  ++pos;
  if (layout > 2 || inner == multitrack || inner == kModEx) return Error();
  Tracks t;
  t.layout = static_cast<MultitrackType>(layout);
  out.TrackLayout = t.layout;
  packetType = inner;
  if (t.layout != MultitrackType::ManyTracksManyCodecs) {
    if (pos + 4 > b.size()) return ErrTagHeaderTruncated;
    t.fourcc = be32(b.data() + pos);
    pos += 4;
  }
  Error err = walkTracks(b, pos, t);
  out.FourCC = t.fourcc;
  out.Tracks = t.count;
  out.DataOffset = t.offset;
  out.DataSize = t.size;
  return err;
}

}  // namespace

std::string FourCCText(std::uint32_t fourcc) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((fourcc >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) s[static_cast<std::size_t>(i)] = c;
  }
  return s;
}

Error ParseVideoTagHeader(std::span<const std::uint8_t> b, VideoTagHeader& out) noexcept {
  out = VideoTagHeader{};
  if (b.empty()) return ErrTagHeaderTruncated;
  if (!(b[0] & 0x80)) {
    out.FrameType = b[0] >> 4;
    out.CodecID = b[0] & 0x0F;
    out.Tracks = 1;
    out.DataOffset = 1;
    out.DataSize = b.size() - 1;
    if (out.CodecID != kVideoCodecAVC && out.CodecID != kVideoCodecHEVC) return Error();
    out.FourCC = out.CodecID == kVideoCodecAVC ? kFourCCAVC : kFourCCHEVC;
    out.DataOffset = b.size();
    out.DataSize = 0;
    if (b.size() < 2) return ErrTagHeaderTruncated;
    out.PacketType = static_cast<VideoPacketType>(b[1] & 0x0F);
    if (b.size() < 5) return ErrTagHeaderTruncated;
    out.CompositionTime = static_cast<std::int32_t>(be24(b.data() + 2) << 8) >> 8;
    out.DataOffset = 5;
    out.DataSize = b.size() - 5;
    return Error();
  }

  out.Enhanced = true;
  out.FrameType = (b[0] >> 4) & 0x07;
  std::uint8_t packetType = b[0] & 0x0F;
  std::size_t pos = 1;
  out.PacketType = static_cast<VideoPacketType>(packetType);
  if (!skipModEx(b, pos, packetType)) return ErrTagHeaderTruncated;
  out.PacketType = static_cast<VideoPacketType>(packetType);
  if (packetType != static_cast<std::uint8_t>(VideoPacketType::Metadata) && out.FrameType == kVideoFrameCommand) {
    // A command frame (seek start or end) names no codec.
    if (pos + 1 > b.size()) return ErrTagHeaderTruncated;
    out.Command = b[pos];
    out.Tracks = 1;
    out.DataOffset = pos + 1;
    out.DataSize = b.size() - out.DataOffset;
    return Error();
  }
  Error err = readEnhanced(b, pos, packetType, static_cast<std::uint8_t>(VideoPacketType::Multitrack), out);
  out.PacketType = static_cast<VideoPacketType>(packetType);
  if (err) return err;
  // AVC and HEVC coded frames start with their composition time.
  if (out.PacketType == VideoPacketType::CodedFrames && out.Tracks > 0 &&
      (out.FourCC == kFourCCAVC || out.FourCC == kFourCCHEVC)) {
    if (out.DataSize < 3) return ErrTagHeaderTruncated;
    out.CompositionTime = static_cast<std::int32_t>(be24(b.data() + out.DataOffset) << 8) >> 8;
    out.DataOffset += 3;
    out.DataSize -= 3;
  }
  return Error();
}

Error ParseAudioTagHeader(std::span<const std::uint8_t> b, AudioTagHeader& out) noexcept {
  out = AudioTagHeader{};
  if (b.empty()) return ErrTagHeaderTruncated;
  out.SoundFormat = b[0] >> 4;
  if (out.SoundFormat != kSoundFormatExHeader) {
    out.Tracks = 1;
    out.DataOffset = 1;
    out.DataSize = b.size() - 1;
    if (out.SoundFormat != kSoundFormatAAC) return Error();
    out.FourCC = kFourCCAAC;
    if (b.size() < 2) return ErrTagHeaderTruncated;
    out.PacketType = b[1] == 0 ? AudioPacketType::SequenceStart : AudioPacketType::CodedFrames;
    out.DataOffset = 2;
    out.DataSize = b.size() - 2;
    return Error();
  }
  out.Enhanced = true;
  std::uint8_t packetType = b[0] & 0x0F;
  Error err = readEnhanced(b, 1, packetType, static_cast<std::uint8_t>(AudioPacketType::Multitrack), out);
  out.PacketType = static_cast<AudioPacketType>(packetType);
  return err;
}

}  // namespace halvec
