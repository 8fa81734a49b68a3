#include "halvec/subscriber.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/subscriber_core.h"

namespace halvec {

void SendDone::operator()(Error err) const { core_->Sent(std::move(err)); }

std::size_t PlayerSendBuffer(const std::string& streamPath) {
  const std::shared_ptr<halvec::Room> room = AllRoom().Find(streamPath);
  const double bitsPerSecond = room ? room->Metrics().VideoBitRate : 0;
  if (bitsPerSecond <= 0) return kMaxPlayerSendBuffer;
  const double want = bitsPerSecond / 8 * kPlayerSendBufferSeconds;
  return std::clamp(static_cast<std::size_t>(want), kMinPlayerSendBuffer, kMaxPlayerSendBuffer);
}

void CapSendBuffer(int fd, std::size_t bytes) {
  const int v = static_cast<int>(bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}

OutputStream::OutputStream() : core_(std::make_shared<SubscriberCore>()) {}

OutputStream::~OutputStream() {
  // Normally Play has left the room already; a subscription torn down with its
  // executor must not leave the room pointing at it.
  if (room_) room_->UnSubscribe(*this);
  core_->owner = nullptr;
  core_->ReleaseQueued();
}

void OutputStream::attach(std::shared_ptr<halvec::Room> room, halvec::Context ctx) {
  room_ = std::move(room);
  ctx_ = std::move(ctx);
}

std::size_t OutputStream::Buffered() const { return core_->size(); }

void OutputStream::Close() {
  if (ctx_) ctx_.Cancel();
}

bool OutputStream::IsClosed() const { return ctx_ && ctx_.Done(); }

// The server's own strands are of the kind whose wake-ups allocate nothing.
static_assert(std::is_same_v<decltype(NewStrand()), SubscriberCore::IoStrand>);

asio::awaitable<Error> OutputStream::Play(std::string streamPath) {
  auto ex = co_await asio::this_coro::executor;
  // Refused before it joins a room, and said in the log, so that a player
  // started on another executor fails in its first test instead of quietly
  // allocating on every wake-up.
  if (!core_->SetExecutor(ex)) {
    Log("{} {}", SubscriberInfo.ID, ErrPlayExecutor.Text());
    co_return ErrPlayExecutor;
  }
  Error refused;
  std::shared_ptr<halvec::Room> room = AllRoom().GetForPlayer(streamPath, refused);
  if (!room) {
    Log("{} {} play refused: {}", SubscriberInfo.Type, SubscriberInfo.ID, refused.Text());
    co_return refused;
  }
  core_->owner = this;
  core_->finishing = false;
  core_->closed.store(false, std::memory_order_relaxed);
  core_->result = Error();
  core_->interval = WriteInterval.count() > 0 ? std::chrono::steady_clock::duration(WriteInterval)
                                              : std::chrono::steady_clock::duration::zero();
  core_->lastWrite = std::chrono::steady_clock::time_point::min();
  core_->lastWriteFull = false;
  // The drain is claimed before joining, so that what the room queues on
  // joining (the first picture) and what the publisher adds meanwhile wake
  // nobody: this turn drains it, and the first picture leaves now.
  core_->state.store(1, std::memory_order_seq_cst);
  room->Subscribe(*this);
  if (!ctx_ || room->Closed()) {
    core_->owner = nullptr;
    core_->state.store(0, std::memory_order_seq_cst);
    co_return room->Context().Err();
  }
  core_->Drain();

  asio::steady_timer timer(ex);
  core_->waiter = &timer;
  DoneCallback onDone(ctx_, [core = core_] {
    core->closed.store(true, std::memory_order_relaxed);
    asio::post(core->ex, [core] {
      core->finishing = true;
      if (core->sending && core->owner && core->owner->AbortSend) core->owner->AbortSend();
      core->CancelWait();
      core->SignalWaiter();
    });
  });

  // The stall watch: a tick every half of StallTimeout; three ticks in a row
  // with the same send in flight (so at least StallTimeout without progress)
  // close the subscription. A player that stopped reading would otherwise
  // hold its connection and its socket's buffer for as long as it likes.
  const auto stallTick = std::chrono::steady_clock::duration(StallTimeout) / 2;
  std::uint64_t sendsAtTick = core_->sends;
  int stuckTicks = 0;
  for (;;) {
    if (core_->finishing && !core_->sending && core_->state.load(std::memory_order_seq_cst) == 0) break;
    const bool watch = stallTick.count() > 0 && !core_->finishing;
    if (watch) {
      timer.expires_after(stallTick);
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !watch || core_->finishing) continue;
    const bool stuck = core_->sending && core_->sends == sendsAtTick;
    sendsAtTick = core_->sends;
    stuckTicks = stuck ? stuckTicks + 1 : 0;
    if (stuckTicks < 3) continue;
    Log("{} {} took nothing for {} s, closing", SubscriberInfo.Type, SubscriberInfo.ID,
        std::chrono::duration_cast<std::chrono::seconds>(StallTimeout).count());
    if (!core_->result) core_->result = ErrPlayerStalled;
    ctx_.Cancel(ErrPlayerStalled);
  }
  onDone.Reset();
  core_->waiter = nullptr;

  room->UnSubscribe(*this);
  core_->ReleaseQueued();
  core_->owner = nullptr;
  co_return core_->result ? core_->result : ctx_.Err();
}

void OutputStream::prefetchQueue() const { __builtin_prefetch(&core_->head, 1); }

void OutputStream::prefetchEntry() const {
  const SubscriberCore& core = *core_;
  const std::uint32_t t = core.tail.load(std::memory_order_relaxed);
  if (core.writeSegment && t % QueueSegment::kEntries != 0) {
    __builtin_prefetch(&core.writeSegment->entries[t % QueueSegment::kEntries], 1);
  }
}

void OutputStream::sendPacket(AVPacket* packet, std::uint32_t timestamp) {
  // Only the video header and script data go out at 0.
  if (timestamp == 0 && !packet->IsAVCSequence && packet->Type != 18) timestamp = 1;
  auto& core = *core_;
  std::uint32_t t = core.tail.load(std::memory_order_relaxed);
  std::size_t queued = t - core.head.load(std::memory_order_acquire);
  SubscriberInfo.TotalPacket++;
  SubscriberInfo.BufferLength = static_cast<std::int64_t>(queued);

  if (dropCount > 0) {
    if (!packet->IsKeyFrame()) {
      dropCount++;
      SubscriberInfo.TotalDrop++;
      room_->traffic_.Drops++;
      packet->Recycle();
      return;
    }
    room_->deferConsoleLine(fmt::format("{} drop packet:{}\n", SubscriberInfo.ID, dropCount));
    dropCount = 0;
  }
  if (queued >= kSubscriberQueueSize) {
    dropCount++;
    SubscriberInfo.TotalDrop++;
    room_->traffic_.Drops++;
    packet->Recycle();
    return;
  }
  if (core.closed.load(std::memory_order_relaxed)) {
    packet->Recycle();
    return;
  }
  room_->traffic_.BytesOut += packet->Payload.size();
  SubscriberInfo.TotalBytes += packet->Payload.size();
  core.ring.ForWrite(t, core.writeSegment) = SendPacket{timestamp, packet};
  core.tail.store(t + 1, std::memory_order_seq_cst);
  if (core.state.load(std::memory_order_seq_cst) == 0) {
    int expected = 0;
    if (core.state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) core.Wake();
  }
}

void OutputStream::startTimeline(std::uint32_t ts) {
  if (started_) return;
  started_ = true;
  base_ = ts;
}

void OutputStream::sendVideo(AVPacket* video) {
  if (!VTSent) {
    // The first picture a subscriber gets is a key frame.
    if (!video->IsKeyFrame()) {
      video->Recycle();
      return;
    }
    VTSent = true;
    if (AVPacket* header = room_->videoTag()) {
      header->AddRef();
      sendPacket(header, 0);
    }
    startTimeline(video->Timestamp);
  }
  if (beforeStart(video->Timestamp)) {
    video->Recycle();
    return;
  }
  sendPacket(video, timelineOf(video->Timestamp));
}

void OutputStream::sendFirstPicture() {
  auto& room = *room_;
  if (VTSent || !room.firstScreenOn()) return;
  const auto& cache = room.firstScreen();
  AVPacket* header = room.videoTag();
  if (!header || cache.empty() || !cache.front()->IsKeyFrame()) return;
  VTSent = true;
  header->AddRef();
  sendPacket(header, 0);
  sendAudioHeader();
  startTimeline(cache.front()->Timestamp);
  for (AVPacket* cached : cache) {
    if (cached->Type == 8) ATSent = true;
    cached->AddRef();
    sendPacket(cached, timelineOf(cached->Timestamp));
  }
}

void OutputStream::sendMetaData() {
  AVPacket* meta = room_->metaData();
  if (!WantsMetaData || !meta) return;
  meta->AddRef();
  // Always at timestamp 0, a new one mid-stream too: ffmpeg's FLV reader takes
  // an onMetaData at 0 for the stream's description and one at any other time
  // for a packet of a data stream of its own (a third, "text", stream in
  // ffprobe, as GStreamer's encoders, which send it again, showed).
  sendPacket(meta, 0);
}

void OutputStream::sendAudioHeader() {
  AVPacket* header = room_->audioTag();
  if (aHeaderSent_ || !header) return;
  aHeaderSent_ = true;
  header->AddRef();
  sendPacket(header, 0);
}

void OutputStream::sendAudio(AVPacket* audio) {
  if (!ATSent) {
    // Sound starts with the picture: in a room with video, a subscriber's
    // audio waits for its first key frame.
    if (!started_ && room_->videoTag()) {
      audio->Recycle();
      return;
    }
    ATSent = true;
    sendAudioHeader();
  }
  startTimeline(audio->Timestamp);
  // Audio the publisher interleaved a little before the picture the timeline
  // starts at has no place on it.
  if (beforeStart(audio->Timestamp)) {
    audio->Recycle();
    return;
  }
  sendPacket(audio, timelineOf(audio->Timestamp));
}

}  // namespace halvec
