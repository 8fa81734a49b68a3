#pragma once
// Real HEVC, AV1 and VP9 video and Opus audio for the publisher, in enhanced
// FLV tags. ffmpeg makes the elementary streams once (libx265, libaom,
// libvpx-vp9, libopus; an Annex B, IVF or Ogg file in the media directory),
// since the ffmpeg of Debian 12 cannot write enhanced RTMP itself; this reads
// them back and wraps each access unit, temporal unit, frame or Opus packet in
// its tag: the sequence starts first, then coded frames in decode order.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvec/base/error.h"

namespace halvec::bench {

enum class VideoCodec { H264Synthetic, HEVC, AV1, VP9 };

struct CodecMediaOptions {
  VideoCodec Video = VideoCodec::H264Synthetic;  // H264Synthetic: none of these
  bool Opus = false;                             // Opus audio; none otherwise
  bool Classic = false;                          // HEVC in the classic header (codec id 12) instead of the enhanced one
  std::string Dir;                               // where the elementary streams are kept; made when missing
  int Width = 640, Height = 360;
  double FPS = 25;
  double GOP = 2;        // seconds between key frames
  double Seconds = 4;    // of media made; the publisher loops it
  double Bitrate = 1e6;  // video bits per second asked of the encoder
};

struct MediaTag {
  std::uint8_t Type = 0;  // 8 audio, 9 video
  std::uint32_t Timestamp = 0;
  bool Key = false;
  std::vector<std::uint8_t> Body;
};

struct CodecMedia {
  std::vector<MediaTag> Headers;  // the sequence starts, timestamp 0
  std::vector<MediaTag> Frames;   // one loop, by timestamp; the first video frame is a key frame
  std::uint32_t LoopMs = 0;       // the length of one loop
};

// Parses "hevc", "av1", "vp9"; false for anything else.
bool ParseVideoCodec(const std::string& name, VideoCodec& out);

// Makes (when missing) and reads the streams. Errors name what failed: ffmpeg
// missing or refusing, a file that does not parse.
std::pair<CodecMedia, Error> LoadCodecMedia(const CodecMediaOptions& o);

// The pieces, for the tests: each reads a whole file's bytes.
std::pair<CodecMedia, Error> HEVCTags(std::span<const std::uint8_t> annexB, double fps, bool classic);
std::pair<CodecMedia, Error> IVFTags(std::span<const std::uint8_t> ivf, VideoCodec codec, double fps);
std::pair<CodecMedia, Error> OggOpusTags(std::span<const std::uint8_t> ogg);

}  // namespace halvec::bench
