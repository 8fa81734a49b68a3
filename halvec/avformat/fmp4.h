#pragma once
// Fragmented MP4 as CMAF players read it: an init segment (ftyp + moov) that
// describes the tracks, then one fragment (moof + mdat) per part. The fragment's
// media bytes are referenced where they lie (the packets' payloads) and only
// the box heads are written into the caller's scratch, so a part is a gather
// list, as a batch of FLV tags is.
//
// Track 1 is the video track and track 2 the audio track, whichever of them a
// stream carries. Video runs in 90 kHz units, audio in its sampling rate
// (48 kHz for Opus).

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "halvec/avformat/opus.h"
#include "halvec/base/error.h"

namespace halvec::fmp4 {

inline constexpr std::uint32_t kVideoTrackID = 1;
inline constexpr std::uint32_t kAudioTrackID = 2;
inline constexpr std::uint32_t kVideoTimescale = 90000;

// An AVC decoder configuration record that names no profile and level.
inline const Error ErrAVCConfig = Error::New("fmp4: bad avc configuration record");
// An AudioSpecificConfig shorter than two bytes or with a reserved frequency.
inline const Error ErrAudioConfig = Error::New("fmp4: bad audio specific config");

// The video codecs of a track: the sample entry and its configuration box.
enum class VideoCodec : std::uint8_t { AVC, HEVC, AV1 };

struct VideoConfig {
  // The decoder configuration record as the FLV sequence header carries it:
  // avcC, hvcC or av1C after Codec.
  std::span<const std::uint8_t> AVCConfig;
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  VideoCodec Codec = VideoCodec::AVC;
};

// The audio codecs of a track: AAC in an mp4a sample entry, Opus in an Opus one.
enum class AudioCodec : std::uint8_t { AAC, Opus };

struct AudioConfig {
  std::span<const std::uint8_t> SpecificConfig;  // AudioSpecificConfig (AAC)
  std::uint32_t SampleRate = 0;
  std::uint8_t Channels = 0;
  std::uint8_t ObjectType = 0;
  AudioCodec Codec = AudioCodec::AAC;
  OpusHead Opus;  // the Opus identification header, restated by the dOps box
};

// Reads rate, channels and object type from an AudioSpecificConfig.
Error ParseAudioSpecificConfig(std::span<const std::uint8_t> asc, AudioConfig& out);
// Reads an Opus track from its identification header (OpusHead): 48 kHz and
// the header's channels. ErrOpusHead when the header is bad.
Error ParseOpusConfig(std::span<const std::uint8_t> head, AudioConfig& out);

// The RFC 6381 codec names HLS playlists carry: "avc1.64001f", "mp4a.40.2".
std::string AVCCodecName(std::span<const std::uint8_t> avcConfig);
// "hvc1.1.6.L93.90" from an hvcC record, "av01.0.04M.08" from an av1C one.
std::string HEVCCodecName(std::span<const std::uint8_t> hvcConfig);
std::string AV1CodecName(std::span<const std::uint8_t> av1Config);
// The name of the track's codec, after its Codec.
std::string VideoCodecName(const VideoConfig& video);
std::string AACCodecName(const AudioConfig& audio);
// "mp4a.40.2" for AAC, "opus" for Opus.
std::string AudioCodecName(const AudioConfig& audio);

// The init segment for the tracks given (either may be null, not both).
Error InitSegment(const VideoConfig* video, const AudioConfig* audio, std::vector<std::uint8_t>& out);

// One sample of a fragment: decode time in milliseconds on the stream's
// timeline, the composition offset of the FLV tag, and the bytes of the sample
// (AVC: length-prefixed NAL units; AAC: one raw frame; Opus: one packet).
struct Sample {
  std::int64_t Dts = 0;
  std::int32_t Cts = 0;
  bool Key = false;
  std::span<const std::uint8_t> Data;
};

// One track's samples in decode order, and the decode time that follows the
// last one (the next sample's), which gives the last sample its duration.
struct TrackRun {
  std::span<const Sample> Samples;
  std::int64_t EndDts = 0;
  std::uint32_t Timescale = kVideoTimescale;
};

// A track's time in its own units, for a decode time in milliseconds; the
// tfdt of a fragment and the sum of the durations before it agree, so no gap
// builds up between fragments.
std::int64_t ToTimescale(std::int64_t ms, std::uint32_t timescale);

// Lays one fragment out: moof (mfhd with `sequence`, one traf per non-empty
// run) and the mdat head go into `bytes` (taken whole), the list of the whole
// fragment is appended to `bufs`: the heads, then the samples' own bytes,
// video first. The samples' bytes and `bytes` must outlive the write.
void Fragment(std::uint32_t sequence, const TrackRun& video, const TrackRun& audio, std::vector<std::uint8_t>& bytes,
              std::vector<boost::asio::const_buffer>& bufs);

}  // namespace halvec::fmp4
