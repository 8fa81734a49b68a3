#pragma once
// Rooms: everything that belongs to one stream path. The publisher pushes
// packets in from its own task; the fan-out to every subscriber runs right
// there, under the room's lock, so a publisher waits only while the room is busy.

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvec/avformat/sps.h"
#include "halvec/avformat/tag_header.h"
#include "halvec/base/context.h"
#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/pool/packet.h"
#include "halvec/subscriber.h"
#include "halvec/track_timeline.h"

namespace halvec {

class Publisher;

struct VideoInfo {
  std::int64_t PacketCount = 0;
  std::uint8_t CodecID = 0;
  halvec::SPSInfo SPSInfo;
  // Payload bytes taken from the publisher on this track, headers included:
  // the room's traffic count, copied in by Room::Info.
  std::uint64_t ByteCount = 0;
  // The codec's FourCC ("avc1", "hvc1", "av01", "vp09", ...) from the latest
  // video packet; empty for classic codec ids that have none.
  std::string Codec;
};

struct AudioInfo {
  std::int64_t PacketCount = 0;
  std::uint8_t SoundFormat = 0;
  std::uint32_t SoundRate = 0;
  std::uint8_t SoundSize = 0;
  std::uint8_t SoundType = 0;
  std::uint64_t ByteCount = 0;  // as VideoInfo.ByteCount
  // The FourCC of an enhanced header ("Opus", "fLaC", ...) or "mp4a" for AAC,
  // from the room's audio header; empty for other classic formats.
  std::string Codec;
};

struct RoomInfo {
  std::string StreamPath;
  std::chrono::system_clock::time_point StartTime{};
  // Copies of the subscribers' descriptions, rebuilt once a second while the
  // summary is watched; absent until first built.
  std::optional<std::vector<halvec::SubscriberInfo>> SubscriberInfo;
  std::string Type;
  halvec::VideoInfo VideoInfo;
  halvec::AudioInfo AudioInfo;
};

// A room's traffic since it was made, for the metrics page: payload bytes and
// packets taken from the publisher per track (headers included), and those
// queued to its players or dropped for them.
struct RoomTraffic {
  std::uint64_t AudioBytes = 0;
  std::uint64_t AudioPackets = 0;
  std::uint64_t VideoBytes = 0;
  std::uint64_t VideoPackets = 0;
  std::uint64_t BytesOut = 0;
  std::uint64_t Drops = 0;
};

// A room's figures at one moment (Room::Metrics).
struct RoomMetrics {
  std::string StreamPath;
  std::string Type;  // the publisher's kind; empty while nobody publishes
  bool Published = false;
  std::chrono::system_clock::time_point StartTime{};
  RoomTraffic Traffic;
  std::vector<std::pair<std::string, std::size_t>> Players;  // by SubscriberInfo.Type, sorted
  // Over the last kRateWindow seconds (less while the room is younger); 0 until
  // the room is a second old.
  double VideoFrameRate = 0;
  double VideoBitRate = 0;  // bits per second of video payload
  std::string VideoCodec;   // VideoInfo.Codec
  std::string AudioCodec;   // AudioInfo.Codec
};

// What a room has seen of its tracks since it was published.
struct TrackPresence {
  bool AudioHeader = false;
  bool VideoHeader = false;
  bool VideoKeyFrame = false;  // a key frame forwarded after the video header
  bool AudioSecond = false;    // the audio forwarded spans a second or more
  bool VideoSecond = false;
};

// The type flags of an FLV file header for a stream (FLVHeaderAudio,
// FLVHeaderVideo): the tracks it carries once its publisher has published long
// enough to tell (both headers seen, or one and a key frame or a second of its
// packets without the other); both until then, so that nothing is left out.
// Players and recordings write their file header with it.
std::uint8_t FLVHeaderFlags(const TrackPresence& t);

class Room : public std::enable_shared_from_this<Room> {
 public:
  explicit Room(std::string streamPath);
  ~Room();

  const std::string& StreamPath() const { return info_.StreamPath; }
  const halvec::Context& Context() const { return ctx_; }

  // Closes the room: every subscriber's Play returns, the room leaves AllRoom.
  void Cancel();
  bool Closed() const { return ctx_.Done(); }

  // Called by the publisher, in stream order; each takes over one share.
  void PushAudio(AVPacket* packet);
  void PushVideo(AVPacket* packet);
  // The publisher's stream description: the body of an FLV script tag whose
  // first value is the string "onMetaData" (anything else is dropped). The
  // room keeps the latest and hands it to every player that wants it.
  void PushMetaData(AVPacket* packet);

  // Called by Play on the subscriber's task. A subscriber whose ID is taken
  // in the room joins as "ID#n", n from 2, the first free.
  void Subscribe(OutputStream& sub);
  void UnSubscribe(OutputStream& sub);

  // Publisher side (see InputStream).
  bool Claim(Publisher* publisher);    // false when the room already has a publisher
  void release(Publisher* publisher);  // the publisher object goes away
  bool HasPublisher() const;

  // Switch the first-screen cache on (RTMP publishers) / keep publisher timestamps (file replay).
  void EnableFirstScreen();
  void SetUseTimestamp(bool on);

  // What the room has seen of its tracks, and the FLV header flags that follow
  // from it (takes the room's lock).
  TrackPresence Tracks() const;
  std::uint8_t FLVHeaderFlags() const;

  // A consistent copy of the description, with the tracks' byte counts (takes
  // the room's lock).
  RoomInfo Info() const;
  // Calls fn for each subscriber under the room's lock.
  void ForEachSubscriber(const std::function<void(OutputStream&)>& fn) const;
  std::size_t SubscriberCount() const;

  // Header packets and cache (for tests and players that look); under the lock.
  PacketRef VideoTag() const;
  PacketRef AudioTag() const;
  PacketRef MetaData() const;
  std::size_t FirstScreenSize() const;

  // Rebuilds RoomInfo.SubscriberInfo (the room ticker does this while the summary is watched).
  void RefreshSubscriberInfo();

  // The room's figures now (takes the room's lock).
  RoomMetrics Metrics() const;
  // Records the video counters for the frame and bit rates (the room ticker
  // does this once a second; tests give the time).
  void SampleRates(std::chrono::steady_clock::time_point now);
  RoomMetrics Metrics(std::chrono::steady_clock::time_point now) const;

  static constexpr std::size_t kRateWindow = 5;  // seconds

 private:
  friend class Collection;
  friend class OutputStream;

  // Used by the subscriber fan-out, under the lock.
  bool firstScreenOn() const { return firstScreenOn_; }
  const std::vector<AVPacket*>& firstScreen() const { return firstScreen_; }
  AVPacket* videoTag() const { return videoTag_.get(); }
  AVPacket* audioTag() const { return audioTag_.get(); }
  AVPacket* metaData() const { return metaData_.get(); }
  // A console line from the fan-out, written once the lock is released: a
  // console that does not keep up would otherwise stall the publisher and
  // every player of the room.
  void deferConsoleLine(std::string line) { consoleLines_.push_back(std::move(line)); }
  // Ends a fan-out: releases the lock, then writes the log and console lines it left.
  void unlockThenWriteConsole(std::unique_lock<std::mutex>& lk);
  // Calls f for every subscriber, in order, with the lock held. Thousands of
  // subscribers' states do not stay in cache from one packet to the next, and
  // a subscriber takes less time here than a load from memory: the loop asks
  // a few places ahead for each step's state, the next step's read of it.
  template <typename F>
  void eachFanout(F&& f) {
    const std::size_t n = fanout_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 8 < n) fanout_[i + 8]->prefetchFanout();
      if (i + 4 < n) fanout_[i + 4]->prefetchQueue();
      if (i + 2 < n) fanout_[i + 2]->prefetchEntry();
      f(*fanout_[i]);
    }
  }

  void start();
  void closeDown();
  // Makes the packet the video header and reads what the summary shows from it.
  void setVideoHeader(AVPacket* packet, const VideoTagHeader& h);
  void noteVideoCodec(std::uint32_t fourcc);
  void noteKeyFrameSize(const AVPacket& packet, const VideoTagHeader& h);
  void setH264Info(AVPacket* packet);
  void clearFirstScreen();
  // Appends a packet to the first-screen cache, within its bounds.
  void cacheFirstScreen(AVPacket* packet);
  std::uint32_t elapsedMs() const;
  std::uint32_t stamp(std::optional<std::uint32_t>& last) const;
  std::uint32_t keep(TrackTimeline& track, std::uint32_t in, bool header, const char* kind);

  // Guards everything below: subscribers, headers, cache, info, and each
  // subscriber's fan-out state. Nothing that may block (a log or console line,
  // a socket call) is done while it is held: the publisher and every player
  // wait on it.
  // Held while the room tells its publisher it has closed, and while a publisher
  // leaves (release): a publisher is never told after it is gone. Taken before mu_.
  std::mutex publisherMu_;
  mutable std::mutex mu_;
  halvec::Context ctx_;
  RoomInfo info_;
  Publisher* publisher_ = nullptr;
  bool published_ = false;                   // set once by a successful claim; never cleared
  std::atomic<bool> countedWaiting_{false};  // in Collection::waiting_ (see leftWaiting)
  std::unordered_map<std::string, OutputStream*> subscribers_;
  std::vector<OutputStream*> fanout_;  // the same subscribers, for iteration
  PacketRef videoTag_;
  PacketRef audioTag_;
  PacketRef metaData_;             // the latest onMetaData, or none
  bool audioSeen_ = false;         // the first audio packet has come (AudioInfo is set from it)
  std::uint32_t videoFourCC_ = 0;  // VideoInfo.Codec as a number, to see a change cheaply
  // The picture size comes from key frames (VP9, and AV1 whose sequence start
  // has no sequence header) rather than from the video header.
  bool sizeFromKeyFrames_ = false;
  bool firstScreenOn_ = false;
  // The latest key frame and every audio and video packet after it, in the
  // publisher's order; each entry holds one share.
  std::vector<AVPacket*> firstScreen_;
  std::size_t firstScreenBytes_ = 0;  // payload bytes held by firstScreen_
  bool firstScreenOverflow_ = false;  // the group outgrew the cache: wait for the next key frame
  bool useTimestamp_ = false;
  std::chrono::steady_clock::time_point startSteady_{};
  std::optional<std::uint32_t> lastAudioStamp_;  // the room's own stamps, per track
  std::optional<std::uint32_t> lastVideoStamp_;
  TrackTimeline audioTimeline_;  // the publisher's stamps, per track (useTimestamp_)
  TrackTimeline videoTimeline_;
  TrackPresence tracks_;
  std::optional<std::uint32_t> firstAudioOut_;  // the first audio timestamp forwarded
  std::optional<std::uint32_t> firstVideoOut_;
  bool closedDown_ = false;
  std::vector<std::string> consoleLines_;  // left by the fan-out, written after it
  std::vector<std::string> logLines_;      // the same for log lines
  std::unique_ptr<asio::steady_timer> ticker_;
  RoomTraffic traffic_;  // written on the per-packet path, so plain counters under mu_
  struct RateSample {
    std::chrono::steady_clock::time_point At{};
    std::uint64_t VideoBytes = 0;
    std::uint64_t VideoPackets = 0;
  };
  // The last kRateWindow + 1 samples, a ring; rateSamples_ of them are valid.
  std::array<RateSample, kRateWindow + 1> rates_{};
  std::size_t rateNext_ = 0;
  std::size_t rateSamples_ = 0;
};

// How much of one group of pictures the first-screen cache keeps. A stream
// whose key frames are further apart (or never come) would otherwise pin every
// packet it ever sent; past either bound the cache is emptied and starts again
// at the next key frame.
inline constexpr std::size_t kFirstScreenMaxPackets = 8192;
inline constexpr std::size_t kFirstScreenMaxBytes = 64u << 20;

inline const Error ErrStreamPathTooLong = Error::New("stream path too long");
inline const Error ErrTooManyWaitingRooms = Error::New("too many streams without a publisher");

// A concurrent map from stream path to room.
class Collection {
 public:
  // The room of streamPath, made and started when there is none; none for a
  // path past the stream path limits.
  std::shared_ptr<Room> Get(const std::string& streamPath);
  // The same for a player: a room it would make waits for a publisher, and
  // only kMaxWaitingRooms of those may exist at once. `why` says what refused it.
  std::shared_ptr<Room> GetForPlayer(const std::string& streamPath, Error& why);
  // Rooms that have never had a publisher, now.
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // The room of streamPath, or none; never makes one.
  std::shared_ptr<Room> Find(const std::string& streamPath) const;
  void Delete(const std::string& streamPath, const Room* room);
  std::vector<std::shared_ptr<Room>> All() const;

 private:
  friend class Room;
  std::shared_ptr<Room> make(const std::string& streamPath);  // with mu_ held
  // A room leaves the waiting count once: at its first publisher or its end.
  void leftWaiting(Room& room);

  mutable std::mutex mu_;  // guards rooms_
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
  std::atomic<std::size_t> waiting_{0};
};

Collection& AllRoom();

// Whether a stream nobody publishes here may still come from elsewhere (a
// cluster edge pulls it from its origin when a player subscribes). Players
// that refuse a stream path without a room subscribe anyway when it does.
void SetUpstream(bool on);
bool HasUpstream();

}  // namespace halvec
