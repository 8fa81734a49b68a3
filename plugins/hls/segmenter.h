#pragma once
// One stream cut into HLS segments and parts, as a subscriber receives it:
// packets on the subscriber's one timeline go in, finished parts come out as
// gather lists over the packets' payloads (which the parts keep), and the
// playlists describe what is there. No I/O here and no lock: the stream that
// owns a segmenter serialises every call.

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvec/avformat/fmp4.h"
#include "halvec/avformat/mpegts.h"
#include "halvec/pool/packet.h"

namespace halvec::hls {

enum class Variant { LowLatency, FMP4, MPEGTS };

struct SegmenterConfig {
  Variant Kind = Variant::LowLatency;
  std::int64_t SegmentMs = 1000;
  std::int64_t PartMs = 200;
  std::size_t SegmentCount = 7;
  // Which tracks to wait for before the first segment starts (the room's
  // view of the stream when the segmenter starts).
  bool ExpectVideo = true;
  bool ExpectAudio = true;
};

// A finished part: its media, laid out once, served as often as asked.
struct Part {
  std::uint64_t Msn = 0;
  std::uint32_t Index = 0;  // within its segment
  std::int64_t StartMs = 0;
  std::int64_t DurationMs = 0;
  bool Independent = false;        // starts with a key frame
  std::vector<PacketRef> Packets;  // keep the payloads that Bufs point into
  std::vector<std::uint8_t> Bytes;
  std::vector<boost::asio::const_buffer> Bufs;
  std::size_t Size = 0;
};

struct Segment {
  std::uint64_t Msn = 0;
  std::int64_t StartMs = 0;
  std::int64_t DurationMs = 0;
  bool Complete = false;
  std::chrono::system_clock::time_point ProgramDate;
  std::vector<std::shared_ptr<const Part>> Parts;
  std::size_t Size = 0;
};

class Segmenter {
 public:
  explicit Segmenter(SegmenterConfig c);

  // Takes one packet as the subscriber got it (its timestamp on the
  // subscriber's timeline); true when a part was finished by it.
  bool Push(const SendPacket& p, std::chrono::system_clock::time_point now);

  // Whether the playlists have something to name: a whole segment, which
  // players that know no parts need to start (ffmpeg, GStreamer).
  bool Ready() const { return segments_.size() > 1; }
  const std::vector<std::uint8_t>& Init() const { return init_; }
  const SegmenterConfig& Config() const { return cfg_; }
  const std::deque<Segment>& Segments() const { return segments_; }

  // The part (msn, index) if finished and still in the window.
  std::shared_ptr<const Part> FindPart(std::uint64_t msn, std::uint32_t index) const;
  // A complete segment's parts, in order; empty when it is not there (yet).
  std::vector<std::shared_ptr<const Part>> FindSegment(std::uint64_t msn) const;
  // True once (msn, index) is finished, or msn complete when index is absent.
  bool Has(std::uint64_t msn, std::optional<std::uint32_t> index) const;
  // The next part to come: the open segment's msn and its next part's index.
  std::pair<std::uint64_t, std::uint32_t> NextPart() const;
  // Whether a blocking request for (msn, index) is too far ahead to wait for.
  bool TooFarAhead(std::uint64_t msn, std::optional<std::uint32_t> index) const;

  // The media playlist, its URIs carrying `query` ("" or "?sign=...").
  std::string MediaPlaylist(const std::string& query) const;
  // The multivariant playlist naming "media.m3u8".
  std::string MultivariantPlaylist(const std::string& query) const;
  // The playlists' target duration: fixed before the first playlist (when the
  // first segment is whole, from the configured duration or that segment if
  // longer), since players expect it never to change.
  std::int64_t TargetDurationSeconds() const;
  // The longest a segment has lasted, or its configured duration, in whole
  // seconds: what held requests and viewers are timed by.
  std::int64_t LongestSegmentSeconds() const;

  // Names of the files the playlists point at: unique to this segmenter, so
  // that a cache never mixes two publishings of one stream path.
  std::string SegmentName(std::uint64_t msn) const;
  std::string PartName(std::uint64_t msn, std::uint32_t index) const;
  std::string InitName() const;
  const std::string& Epoch() const { return epoch_; }
  const char* MediaExtension() const { return cfg_.Kind == Variant::MPEGTS ? ".ts" : ".m4s"; }

 private:
  struct Pending {
    PacketRef Packet;
    bool Video;
    std::int64_t Dts;
    std::int32_t Cts;
    bool Key;
    std::span<const std::uint8_t> Data;
  };
  // An enhanced audio tag: Opus's header or one of its packets into f; false
  // when the tag is not for the audio track.
  bool pushOpus(std::span<const std::uint8_t> body, Pending& f);
  bool start(const Pending& first, std::chrono::system_clock::time_point now);
  void closePart(std::int64_t endMs, std::int64_t videoEnd, std::int64_t audioEnd);
  void layOut(Part& part, bool firstOfSegment, std::int64_t videoEnd, std::int64_t audioEnd);
  std::int64_t unwrap(std::uint32_t ts);

  SegmenterConfig cfg_;
  std::string epoch_;
  // The first video and audio configurations, whatever their codecs.
  PacketRef avcConfig_, aacConfig_;
  fmp4::VideoConfig video_;
  fmp4::AudioConfig audio_;
  bool hasVideo_ = false, hasAudio_ = false;
  bool audioLeftOut_ = false;  // the stream's audio is a codec this variant cannot carry
  bool started_ = false;
  std::vector<std::uint8_t> init_;
  std::optional<mpegts::Muxer> ts_;
  std::uint32_t fragmentSeq_ = 1;

  // The open part and segment.
  std::vector<Pending> pending_;
  std::int64_t partStart_ = 0;
  std::uint32_t partIndex_ = 0;
  bool partIndependent_ = false;
  std::int64_t lastDrive_ = 0;      // the driving track's last decode time
  std::int64_t driveInterval_ = 0;  // the smaller of its last two steps
  std::int64_t lastStep_ = 0;
  std::int64_t waitAudioFrom_ = -1;
  std::int64_t waitVideoFrom_ = -1;
  std::int64_t lastAudio_ = -1, audioInterval_ = 0;

  std::deque<Segment> segments_;  // the window, then the open segment last
  std::uint64_t nextMsn_ = 0;
  std::int64_t maxSegmentMs_ = 0;
  std::int64_t targetSeconds_ = 0;  // 0 until the first segment is whole
  std::int64_t maxPartMs_ = 0;
  std::size_t maxSegmentBytes_ = 0;
  std::int64_t maxSegmentBytesMs_ = 1;

  std::uint32_t lastTs_ = 0;
  std::int64_t tsBase_ = 0;
  bool anyTs_ = false;
};

}  // namespace halvec::hls
