#include "halvec/room.h"

#include "halvec/avformat/picture_size.h"

#include <atomic>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvec/avformat/codec.h"
#include "halvec/avformat/flv.h"
#include "halvec/avformat/opus.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/publisher.h"

namespace halvec {

namespace {

const Context& rootContext() {
  static const Context root = Context::Background();
  return root;
}

// Whether a track's forwarded packets span a second: long enough to tell that
// the other track is not coming.
void noteSpan(std::optional<std::uint32_t>& first, std::uint32_t ts, bool& second) {
  if (!first) first = ts;
  if (static_cast<std::int32_t>(ts - *first) >= 1000) second = true;
}

bool isADTS(const Slice& p) { return p.size() >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

// Whether anybody watches the summary, as its hook tells: the rooms learn it
// so, not by asking the summary task, which is built above the engine. Added
// while the program initialises, before anybody can watch; the list, an inline
// variable defined by hook.h above, is made before this file's own variables.
std::atomic<bool> summaryWatched{false};
[[maybe_unused]] const bool kSummaryHookAdded =
    (OnSummaryHooks.AddHook([](bool on) { summaryWatched.store(on, std::memory_order_release); }), true);

// While the summary is watched, the room's subscriber list is refreshed once a second.
asio::awaitable<void> roomTicker(std::weak_ptr<Room> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto room = weak.lock();
    if (!room || room->Closed()) co_return;
    if (summaryWatched.load(std::memory_order_acquire)) room->RefreshSubscriberInfo();
    room->SampleRates(std::chrono::steady_clock::now());
  }
}

}  // namespace

Room::Room(std::string streamPath) : ctx_(rootContext().WithCancel()) { info_.StreamPath = std::move(streamPath); }

Room::~Room() { clearFirstScreen(); }

void Room::start() {
  Log("room create :{}", info_.StreamPath);
  std::weak_ptr<Room> weak = weak_from_this();
  ctx_.OnDone([weak] {
    if (auto r = weak.lock()) r->closeDown();
  });
  asio::co_spawn(NewStrand(), roomTicker(weak), asio::detached);
}

void Room::Cancel() { ctx_.Cancel(); }

void Room::closeDown() {
  {
    std::lock_guard lk(mu_);
    if (closedDown_) return;
    closedDown_ = true;
    // Subscribers leave on their own (their contexts are done); none is fed again.
    subscribers_.clear();
    fanout_.clear();
  }
  Log("room destoryed :{}", info_.StreamPath);
  AllRoom().leftWaiting(*this);
  AllRoom().Delete(info_.StreamPath, this);
  {
    // The publisher may be going away on another thread at this moment: its
    // release() waits for this call, so OnClosed never reaches a freed one.
    std::lock_guard pk(publisherMu_);
    Publisher* publisher = nullptr;
    {
      std::lock_guard lk(mu_);
      publisher = publisher_;
    }
    if (publisher) publisher->OnClosed();
  }
  std::lock_guard lk(mu_);
  clearFirstScreen();
  videoTag_.reset();
  audioTag_.reset();
  metaData_.reset();
}

void Room::clearFirstScreen() {
  for (AVPacket* p : firstScreen_) p->Recycle();
  firstScreen_.clear();
  firstScreenBytes_ = 0;
}

void Room::cacheFirstScreen(AVPacket* packet) {
  if (firstScreenOverflow_) return;
  const std::size_t size = packet->Payload.size();
  if (firstScreen_.size() >= kFirstScreenMaxPackets || firstScreenBytes_ + size > kFirstScreenMaxBytes) {
    // Subscribers replaying it hold their own shares of what they were sent;
    // those that join now start live.
    clearFirstScreen();
    firstScreenOverflow_ = true;
    return;
  }
  packet->AddRef();
  firstScreen_.push_back(packet);
  firstScreenBytes_ += size;
}

std::uint32_t Room::elapsedMs() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startSteady_);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

std::uint32_t Room::stamp(std::optional<std::uint32_t>& last) const {
  std::uint32_t ts = elapsedMs();
  // Packets that arrive within the same millisecond would share a timestamp,
  // which players and muxers reject as non-increasing: keep each track strictly
  // increasing.
  if (last && static_cast<std::int32_t>(ts - *last) <= 0) ts = *last + 1;
  last = ts;
  return ts;
}

std::uint32_t Room::keep(TrackTimeline& track, std::uint32_t in, bool header, const char* kind) {
  // A repeated sequence header (often stamped 0) sits between frames: it takes
  // the last timestamp, neither running ahead of the next frame nor moving the timeline.
  if (header && track.Started()) return track.Last();
  const std::uint32_t last = track.Last();
  TrackTimeline::Result r = track.Next(in);
  if (r.Jumped) {
    logLines_.push_back(
        fmt::format("{} {} timestamp {} after {}, continued at {}", info_.StreamPath, kind, in, last, r.Timestamp));
  }
  return r.Timestamp;
}

bool Room::Claim(Publisher* publisher) {
  {
    std::lock_guard lk(mu_);
    if (published_ || ctx_.Done()) return false;
    published_ = true;
    publisher_ = publisher;
    AllRoom().leftWaiting(*this);
    info_.Type = publisher->KindName();
    info_.StartTime = std::chrono::system_clock::now();
    startSteady_ = std::chrono::steady_clock::now();
  }
  Log("publish set :{}", publisher->KindName());
  OnPublishHooks.Trigger(*this);
  return true;
}

void Room::release(Publisher* publisher) {
  std::lock_guard pk(publisherMu_);
  std::lock_guard lk(mu_);
  if (publisher_ == publisher) publisher_ = nullptr;
}

bool Room::HasPublisher() const {
  std::lock_guard lk(mu_);
  return published_;
}

void Room::EnableFirstScreen() {
  std::lock_guard lk(mu_);
  firstScreenOn_ = true;
}

void Room::SetUseTimestamp(bool on) {
  std::lock_guard lk(mu_);
  useTimestamp_ = on;
}

void Room::Subscribe(OutputStream& sub) {
  std::size_t remains = 0;
  {
    std::lock_guard lk(mu_);
    if (ctx_.Done()) {
      sub.room_ = shared_from_this();
      return;
    }
    sub.attach(shared_from_this(), ctx_.WithCancel());
    sub.SubscriberInfo.SubscribeTime = std::chrono::system_clock::now();
    std::string& id = sub.SubscriberInfo.ID;
    if (subscribers_.contains(id)) {
      // Players name themselves after their remote address, and a client's
      // port is unique only per server port: a player of the HTTP-FLV port
      // and one of the WebSocket port can share it. The newcomer takes the
      // first free "#n" after it instead of sitting in the room unserved.
      const std::string taken = id;
      for (int n = 2; subscribers_.contains(id = fmt::format("{}#{}", taken, n)); ++n) {
      }
    }
    subscribers_.emplace(id, &sub);
    fanout_.push_back(&sub);
    remains = subscribers_.size();
    sub.sendMetaData();
    sub.sendFirstPicture();
  }
  // Like every line of the room, written once the lock is released.
  Log("subscribe :{} {},to room {}", sub.SubscriberInfo.Type, sub.SubscriberInfo.ID, info_.StreamPath);
  Log("{} subscriber {} added remains:{}", info_.StreamPath, sub.SubscriberInfo.ID, remains);
  OnSubscribeHooks.Trigger(sub);
}

void Room::UnSubscribe(OutputStream& sub) {
  bool closeRoom = false;
  std::size_t remains = 0;
  {
    std::lock_guard lk(mu_);
    auto it = subscribers_.find(sub.SubscriberInfo.ID);
    if (it == subscribers_.end() || it->second != &sub) return;
    subscribers_.erase(it);
    std::erase(fanout_, &sub);
    // A room that is closing says nothing more, but must not keep pointing at a
    // subscriber that is going away: the summary's refresh and the publish
    // hooks may still walk the list before the close clears it.
    if (ctx_.Done()) return;
    remains = subscribers_.size();
    closeRoom = subscribers_.empty() && !published_;
  }
  Log("{} subscriber {} removed remains:{}", info_.StreamPath, sub.SubscriberInfo.ID, remains);
  if (closeRoom) Cancel();
}

void Room::PushAudio(AVPacket* packet) {
  std::unique_lock lk(mu_);
  const Slice& p = packet->Payload;
  // A closed room takes nothing more; an empty payload cannot be classified.
  if (ctx_.Done() || p.empty()) {
    lk.unlock();
    packet->Recycle();
    return;
  }
  traffic_.AudioBytes += p.size();
  traffic_.AudioPackets++;
  const bool adts = isADTS(p);
  AudioTagHeader ah;
  const bool enhanced = !adts && p[0] >> 4 == kSoundFormatExHeader;
  if (enhanced && ParseAudioTagHeader(p.Span(), ah)) {
    // An enhanced header cut short cannot be told from its frames.
    lk.unlock();
    packet->Recycle();
    return;
  }
  if (adts) {
    packet->IsADTS = true;
    audioTag_ = PacketRef::Share(packet);
    tracks_.AudioHeader = true;
  } else if (enhanced && ah.IsSequenceStart()) {
    // The codec's configuration (Opus, FLAC, ...): the room's audio header,
    // sent first to every player. The first is not forwarded, like AAC's; a
    // later one replaces it and goes out live, as a video header does.
    packet->IsAACSequence = true;
    tracks_.AudioHeader = true;
    if (ah.FourCC) info_.AudioInfo.Codec = FourCCText(ah.FourCC);
    OpusHead opus;
    if (ah.FourCC == kFourCCOpus && !ParseOpusHead(p.Span().subspan(ah.DataOffset, ah.DataSize), opus)) {
      // Described as AAC's is: the rate the decoder runs at and the channels.
      info_.AudioInfo.SoundRate = kOpusSampleRate;
      info_.AudioInfo.SoundType = opus.Channels;
    }
    if (!audioSeen_) {
      audioSeen_ = true;
      info_.AudioInfo.SoundFormat = kSoundFormatExHeader;
      audioTag_ = PacketRef::Adopt(packet);
      return;
    }
    audioTag_ = PacketRef::Share(packet);
  } else if (!audioSeen_) {
    audioSeen_ = true;
    auto& ai = info_.AudioInfo;
    ai.SoundFormat = p[0] >> 4;
    if (enhanced && ah.FourCC) {
      ai.Codec = FourCCText(ah.FourCC);
    } else if (ai.SoundFormat == kSoundFormatAAC) {
      ai.Codec = FourCCText(kFourCCAAC);
    }
    // An enhanced header's low bits are its packet type, not rate and size.
    if (ai.SoundFormat != 10 && ai.SoundFormat != kSoundFormatExHeader) {
      ai.SoundRate = SoundRateOf((p[0] >> 2) & 3);
      ai.SoundSize = (p[0] >> 1) & 1;
      ai.SoundType = p[0] & 1;
    } else if (ai.SoundFormat == 10 && p.size() >= 4 && p[1] == 0) {
      unsigned index = ((p[2] & 7u) << 1) | (p[3] >> 7);
      ai.SoundRate = SamplingFrequencyOf(index);
      ai.SoundType = (p[3] >> 3) & 0x0F;
    }
    tracks_.AudioHeader = true;
    if (ai.SoundFormat == 10) {
      // AAC's first packet is its sequence header, the room's audio header; it
      // is not forwarded.
      packet->IsAACSequence = true;
      audioTag_ = PacketRef::Adopt(packet);
      return;
    }
    // Other codecs (MP3, Speex, Nellymoser, G.711, ...) have no sequence
    // header: every packet is a frame and goes out like the rest. Kept as a
    // header, the first frame would reach each joiner again, out of its time.
  }
  if (useTimestamp_) {
    const bool header = (p[0] >> 4 == 10 && p.size() >= 2 && p[1] == 0) || packet->IsAACSequence;
    packet->Timestamp = keep(audioTimeline_, packet->Timestamp, header, "audio");
  } else {
    packet->Timestamp = stamp(lastAudioStamp_);
  }
  // The sound of the cached group goes with its pictures: joiners get both
  // from the key frame on, in the publisher's order.
  if (firstScreenOn_ && !firstScreen_.empty()) cacheFirstScreen(packet);
  info_.AudioInfo.PacketCount++;
  noteSpan(firstAudioOut_, packet->Timestamp, tracks_.AudioSecond);
  packet->AddRef(static_cast<std::int32_t>(fanout_.size()));
  eachFanout([packet](OutputStream& sub) { sub.sendAudio(packet); });
  unlockThenWriteConsole(lk);
  packet->Recycle();  // the publisher's share
}

namespace {
// The body starts with the AMF0 string "onMetaData".
bool isOnMetaData(const Slice& p) {
  static constexpr std::string_view kName = "onMetaData";
  return p.size() > 3 + kName.size() && p[0] == 0x02 && p[1] == 0 && p[2] == kName.size() &&
         std::equal(kName.begin(), kName.end(), p.data() + 3);
}
}  // namespace

void Room::PushMetaData(AVPacket* packet) {
  std::unique_lock lk(mu_);
  if (ctx_.Done() || !isOnMetaData(packet->Payload)) {
    lk.unlock();
    packet->Recycle();
    return;
  }
  packet->Type = 18;
  // Where the stream is now: a new description is sent in its place on each
  // player's timeline.
  if (useTimestamp_) {
    packet->Timestamp = videoTimeline_.Started() ? videoTimeline_.Last() : audioTimeline_.Last();
  } else {
    packet->Timestamp = lastVideoStamp_.value_or(lastAudioStamp_.value_or(0));
  }
  metaData_ = PacketRef::Adopt(packet);
  eachFanout([](OutputStream& sub) { sub.sendMetaData(); });
  unlockThenWriteConsole(lk);
}

void Room::unlockThenWriteConsole(std::unique_lock<std::mutex>& lk) {
  if (consoleLines_.empty() && logLines_.empty()) {
    lk.unlock();
    return;
  }
  std::vector<std::string> lines, logLines;
  lines.swap(consoleLines_);
  logLines.swap(logLines_);
  lk.unlock();
  for (const std::string& line : logLines) Log("{}", line);
  for (const std::string& line : lines) ConsoleLine(line);
}

void Room::setVideoHeader(AVPacket* packet, const VideoTagHeader& h) {
  // Each codec's configuration record is read as what it is: an HEVC or AV1
  // record read as an AVC one would show a size it does not have.
  if (h.FourCC == kFourCCAVC || (!h.Enhanced && h.CodecID != kVideoCodecHEVC)) {
    setH264Info(packet);
    return;
  }
  videoTag_ = PacketRef::Share(packet);
  tracks_.VideoHeader = true;
  std::span<const std::uint8_t> record = packet->Payload.Span().subspan(h.DataOffset, h.DataSize);
  std::pair<SPSInfo, Error> size{SPSInfo{}, ErrPictureHeaderInvalid};
  sizeFromKeyFrames_ = false;
  if (h.FourCC == kFourCCHEVC) {
    size = ParseHEVCDecoderConfiguration(record);
  } else if (h.FourCC == kFourCCAV1) {
    size = ParseAV1DecoderConfiguration(record);
    sizeFromKeyFrames_ = static_cast<bool>(size.second);
  } else if (h.FourCC == kFourCCVP9) {
    sizeFromKeyFrames_ = true;  // its record (vpcC) has no size
  }
  // A broken record leaves the size shown before.
  if (!size.second) info_.VideoInfo.SPSInfo = size.first;
}

void Room::noteVideoCodec(std::uint32_t fourcc) {
  if (fourcc == videoFourCC_) return;
  videoFourCC_ = fourcc;
  info_.VideoInfo.Codec = fourcc ? FourCCText(fourcc) : std::string();
}

void Room::noteKeyFrameSize(const AVPacket& packet, const VideoTagHeader& h) {
  std::span<const std::uint8_t> frame = packet.Payload.Span().subspan(h.DataOffset, h.DataSize);
  auto [size, err] = h.FourCC == kFourCCVP9   ? ParseVP9KeyFrameSize(frame)
                     : h.FourCC == kFourCCAV1 ? ParseAV1SequenceHeader(frame)
                                              : std::pair{SPSInfo{}, ErrEOF};
  if (!err) info_.VideoInfo.SPSInfo = size;
}

void Room::setH264Info(AVPacket* packet) {
  videoTag_ = PacketRef::Share(packet);
  tracks_.VideoHeader = true;
  const Slice& p = packet->Payload;
  if (p.size() <= 5) return;
  AVCDecoderConfigurationRecord record;
  auto [n, err] = record.Unmarshal(std::span<const std::uint8_t>(p.data() + 5, p.size() - 5));
  (void)n;
  if (err) return;
  auto [sps, spsErr] = ParseSPS(record.SequenceParameterSetNALUnit);
  (void)spsErr;  // whatever the parser read is kept
  info_.VideoInfo.SPSInfo = sps;
}

void Room::PushVideo(AVPacket* packet) {
  std::unique_lock lk(mu_);
  const Slice& p = packet->Payload;
  if (ctx_.Done() || p.empty()) {
    lk.unlock();
    packet->Recycle();
    return;
  }
  traffic_.VideoBytes += p.size();
  traffic_.VideoPackets++;
  VideoTagHeader h;
  const Error headerErr = ParseVideoTagHeader(p.Span(), h);
  if (h.Enhanced) {
    // An enhanced header names its codec by FourCC and says by its packet type
    // what it carries; one cut short cannot be told apart and goes no further.
    if (headerErr) {
      lk.unlock();
      packet->Recycle();
      return;
    }
    // Metadata, sequence ends and commands are no pictures: they neither start
    // a group of pictures nor end a drop, whatever their frame type says.
    packet->VideoFrameType = h.CarriesPicture() ? h.FrameType : 0;
    packet->IsAVCSequence = h.IsSequenceStart();
    info_.VideoInfo.CodecID = h.FourCC == kFourCCAVC ? kVideoCodecAVC : h.FourCC == kFourCCHEVC ? kVideoCodecHEVC : 0;
    if (h.FourCC) noteVideoCodec(h.FourCC);
    if (sizeFromKeyFrames_ && packet->IsKeyFrame() && !packet->IsAVCSequence) noteKeyFrameSize(*packet, h);
  } else {
    noteVideoCodec(h.FourCC);
    packet->VideoFrameType = p[0] >> 4;
    info_.VideoInfo.CodecID = p[0] & 0x0F;
    if (packet->VideoFrameType == 1 && p.size() < 2) {
      // A key frame of one byte has no packet type to tell a header from a frame.
      lk.unlock();
      packet->Recycle();
      return;
    }
    packet->IsAVCSequence = packet->VideoFrameType == 1 && p[1] == 0;
  }
  if (!videoTag_) {
    const bool header = packet->IsAVCSequence;
    if (header) setVideoHeader(packet, h);
    lk.unlock();
    if (!header) Log("no AVCSequence");
    packet->Recycle();
    return;
  }
  if (packet->IsAVCSequence) setVideoHeader(packet, h);
  if (firstScreenOn_) {
    if (packet->IsKeyFrame()) {
      clearFirstScreen();
      firstScreenOverflow_ = false;
    }
    // A group starts at its key frame: nothing is kept before the first one.
    if (packet->IsKeyFrame() || !firstScreen_.empty()) cacheFirstScreen(packet);
  }
  if (useTimestamp_) {
    packet->Timestamp = keep(videoTimeline_, packet->Timestamp, packet->IsAVCSequence, "video");
  } else {
    packet->Timestamp = stamp(lastVideoStamp_);
  }
  noteSpan(firstVideoOut_, packet->Timestamp, tracks_.VideoSecond);
  if (packet->IsKeyFrame() && !packet->IsAVCSequence) tracks_.VideoKeyFrame = true;
  info_.VideoInfo.PacketCount++;
  packet->AddRef(static_cast<std::int32_t>(fanout_.size()));
  eachFanout([packet](OutputStream& sub) { sub.sendVideo(packet); });
  unlockThenWriteConsole(lk);
  packet->Recycle();
}

std::uint8_t FLVHeaderFlags(const TrackPresence& t) {
  constexpr std::uint8_t kBoth = kFLVHeaderAudio | kFLVHeaderVideo;
  if (t.AudioHeader == t.VideoHeader) return kBoth;  // both seen, or too early to tell
  if (t.VideoHeader) return t.VideoKeyFrame || t.VideoSecond ? kFLVHeaderVideo : kBoth;
  return t.AudioSecond ? kFLVHeaderAudio : kBoth;
}

TrackPresence Room::Tracks() const {
  std::lock_guard lk(mu_);
  return tracks_;
}

std::uint8_t Room::FLVHeaderFlags() const { return halvec::FLVHeaderFlags(Tracks()); }

RoomInfo Room::Info() const {
  std::lock_guard lk(mu_);
  RoomInfo info = info_;
  // Copied here rather than kept in info_, so that the per-packet path counts
  // each byte once.
  info.VideoInfo.ByteCount = traffic_.VideoBytes;
  info.AudioInfo.ByteCount = traffic_.AudioBytes;
  return info;
}

void Room::RefreshSubscriberInfo() {
  std::lock_guard lk(mu_);
  std::vector<halvec::SubscriberInfo> list;
  list.reserve(fanout_.size());
  for (OutputStream* s : fanout_) list.push_back(s->SubscriberInfo);
  info_.SubscriberInfo = std::move(list);
}

void Room::SampleRates(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  rates_[rateNext_] = {now, traffic_.VideoBytes, traffic_.VideoPackets};
  rateNext_ = (rateNext_ + 1) % rates_.size();
  rateSamples_ = std::min(rateSamples_ + 1, rates_.size());
}

RoomMetrics Room::Metrics() const { return Metrics(std::chrono::steady_clock::now()); }

RoomMetrics Room::Metrics(std::chrono::steady_clock::time_point now) const {
  RoomMetrics m;
  std::lock_guard lk(mu_);
  m.StreamPath = info_.StreamPath;
  m.Type = publisher_ ? info_.Type : std::string();
  m.Published = publisher_ != nullptr;
  m.VideoCodec = info_.VideoInfo.Codec;
  m.AudioCodec = info_.AudioInfo.Codec;
  m.StartTime = info_.StartTime;
  m.Traffic = traffic_;
  for (const OutputStream* sub : fanout_) {
    auto it = std::find_if(m.Players.begin(), m.Players.end(),
                           [&](const auto& p) { return p.first == sub->SubscriberInfo.Type; });
    if (it == m.Players.end()) {
      m.Players.emplace_back(sub->SubscriberInfo.Type, 1);
    } else {
      it->second++;
    }
  }
  std::sort(m.Players.begin(), m.Players.end());
  if (rateSamples_ > 0) {
    // The oldest sample still kept: the window runs from it to now.
    const RateSample& from = rates_[rateSamples_ < rates_.size() ? 0 : rateNext_];
    const double seconds = std::chrono::duration<double>(now - from.At).count();
    if (seconds >= 1) {
      m.VideoFrameRate = static_cast<double>(traffic_.VideoPackets - from.VideoPackets) / seconds;
      m.VideoBitRate = 8.0 * static_cast<double>(traffic_.VideoBytes - from.VideoBytes) / seconds;
    }
  }
  return m;
}

void Room::ForEachSubscriber(const std::function<void(OutputStream&)>& fn) const {
  std::lock_guard lk(mu_);
  for (OutputStream* s : fanout_) fn(*s);
}

std::size_t Room::SubscriberCount() const {
  std::lock_guard lk(mu_);
  return fanout_.size();
}

PacketRef Room::VideoTag() const {
  std::lock_guard lk(mu_);
  return videoTag_;
}

PacketRef Room::MetaData() const {
  std::lock_guard lk(mu_);
  return metaData_;
}

PacketRef Room::AudioTag() const {
  std::lock_guard lk(mu_);
  return audioTag_;
}

std::size_t Room::FirstScreenSize() const {
  std::lock_guard lk(mu_);
  return firstScreen_.size();
}

std::shared_ptr<Room> Collection::make(const std::string& streamPath) {
  auto room = std::make_shared<Room>(streamPath);
  rooms_.emplace(streamPath, room);
  room->countedWaiting_.store(true, std::memory_order_relaxed);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  room->start();
  return room;
}

void Collection::leftWaiting(Room& room) {
  if (room.countedWaiting_.exchange(false, std::memory_order_relaxed)) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<Room> Collection::Get(const std::string& streamPath) {
  if (!StreamPathWithinLimits(streamPath)) return nullptr;
  std::lock_guard lk(mu_);
  auto it = rooms_.find(streamPath);
  if (it != rooms_.end()) return it->second;
  return make(streamPath);
}

std::shared_ptr<Room> Collection::GetForPlayer(const std::string& streamPath, Error& why) {
  if (!StreamPathWithinLimits(streamPath)) {
    why = ErrStreamPathTooLong;
    return nullptr;
  }
  std::lock_guard lk(mu_);
  auto it = rooms_.find(streamPath);
  if (it != rooms_.end()) return it->second;
  // Every name a stranger plays would otherwise be a room of its own.
  if (waiting_.load(std::memory_order_relaxed) >= kMaxWaitingRooms) {
    why = ErrTooManyWaitingRooms;
    return nullptr;
  }
  return make(streamPath);
}

std::shared_ptr<Room> Collection::Find(const std::string& streamPath) const {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(streamPath);
  return it == rooms_.end() ? nullptr : it->second;
}

void Collection::Delete(const std::string& streamPath, const Room* room) {
  std::lock_guard lk(mu_);
  auto it = rooms_.find(streamPath);
  if (it != rooms_.end() && it->second.get() == room) rooms_.erase(it);
}

std::vector<std::shared_ptr<Room>> Collection::All() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Room>> out;
  out.reserve(rooms_.size());
  for (auto& [_, r] : rooms_) out.push_back(r);
  return out;
}

Collection& AllRoom() {
  static Collection* c = new Collection;
  return *c;
}

namespace {
std::atomic<bool> upstream{false};
}  // namespace

void SetUpstream(bool on) { upstream.store(on, std::memory_order_relaxed); }
bool HasUpstream() { return upstream.load(std::memory_order_relaxed); }

}  // namespace halvec
