#pragma once
// Subscribers: one consumer of one stream. The room decides per subscriber what
// goes into its queue and with which timestamp; the subscriber's own strand
// takes what is waiting and hands it to the send handler, a batch at a time.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "halvec/base/context.h"
#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/packet_queue.h"
#include "halvec/pool/packet.h"

namespace halvec {

namespace asio = boost::asio;

class Room;
class OutputStream;
struct SubscriberCore;
struct AccessRequest;

struct SubscriberInfo {
  // The counts first: the fan-out updates them with every packet.
  std::int64_t TotalDrop = 0;
  std::int64_t TotalPacket = 0;
  std::int64_t BufferLength = 0;
  std::string ID;    // players build it from the remote address; the room makes it unique
  std::string Type;  // "RTMP", "FLV", "VistrelFlv", "FlvRecord", "Bare"
  std::chrono::system_clock::time_point SubscribeTime{};
  std::uint64_t TotalBytes = 0;  // payload bytes queued to it
};

// Completes one call of a send handler. Call it exactly once, on the strand that
// runs Play, with the error that ends the subscription or none.
class SendDone {
 public:
  void operator()(Error err) const;

 private:
  friend class OutputStream;
  friend struct SubscriberCore;
  explicit SendDone(std::shared_ptr<SubscriberCore> c) : core_(std::move(c)) {}
  std::shared_ptr<SubscriberCore> core_;
};

// Writes a batch of packets, in queue order. Each packet goes out with its
// SendPacket's Timestamp, never the packet's own. The handler must not change a
// payload (it is shared) and must not keep the packets once it has called done:
// they are released right after. It may call done before it returns.
using SendHandlerFunc = std::function<void(std::span<const SendPacket> batch, SendDone done)>;

// Drains that rooms' fan-outs wake on this io thread, held back and run
// together by Flush. A publisher's reader opens Collect around each message it
// hands to its room and flushes before it waits for the socket again: every
// packet of one read goes out to each player in one write, and goes out before
// the io thread turns to the next socket, instead of queueing behind every
// socket that was ready meanwhile. Only kInline wait here; the rest of a large
// fan-out goes to the io_context's wake turns, between which it polls its
// sockets. Without an open Collect, a wake goes to those turns at once.
// Flush must run before the collector's thread leaves the handler that
// collected: nothing else runs what it holds.
class FanoutWakes {
 public:
  static constexpr std::size_t kInline = 64;
  FanoutWakes() = default;
  ~FanoutWakes() { Flush(); }
  FanoutWakes(const FanoutWakes&) = delete;
  FanoutWakes& operator=(const FanoutWakes&) = delete;

  void Flush();
  bool Empty() const noexcept { return cores_.empty(); }

  // While it lives, wakes on this thread go to `into`.
  class Collect {
   public:
    explicit Collect(FanoutWakes& into) noexcept : prev_(current()) { current() = &into; }
    ~Collect() { current() = prev_; }
    Collect(const Collect&) = delete;
    Collect& operator=(const Collect&) = delete;

   private:
    FanoutWakes* prev_;
  };

 private:
  friend struct SubscriberCore;
  // Inline, so that a wake-up on the fan-out's path reads it without a call.
  static FanoutWakes*& current() noexcept {
    thread_local FanoutWakes* open = nullptr;
    return open;
  }
  std::vector<std::shared_ptr<SubscriberCore>> cores_;
};

inline const Error ErrPlayerStalled = Error::New("player took nothing for too long");

// The send buffer a player of streamPath gets: kPlayerSendBufferSeconds of
// its stream as the room measures it now, within kMinPlayerSendBuffer and
// kMaxPlayerSendBuffer (the largest while nothing is measured). The kernel's
// own would grow to megabytes for a player that does not read.
std::size_t PlayerSendBuffer(const std::string& streamPath);
// Sets it on a player's socket (the kernel keeps twice that for its books).
void CapSendBuffer(int fd, std::size_t bytes);

// Play's answer when it does not run on a strand of an io_context.
inline const Error ErrPlayExecutor = Error::New("subscriber: Play must run on a strand of an io_context");

class OutputStream {
  // What the fan-out touches with every packet comes first (see the private
  // part below): a fan-out to thousands finds little of it in cache.
  std::shared_ptr<SubscriberCore> core_;
  std::shared_ptr<halvec::Room> room_;
  // State of the fan-out, guarded by the room's lock: only the calls of the
  // fan-out below touch it.
  bool VTSent = false;        // the video header has been queued
  bool ATSent = false;        // audio has started
  bool aHeaderSent_ = false;  // may go out before the first audio packet
  bool started_ = false;      // the timeline has its base
  // The subscriber's one timeline for both tracks: a packet of room time t
  // goes out at t - base + 1, so the distance between any of its audio and
  // video packets is the publisher's. The first packet goes out at 1, leaving
  // 0 to the video header.
  std::uint32_t base_ = 0;
  std::int64_t dropCount = 0;

 public:
  OutputStream();
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Set by the caller before Play.
  SendHandlerFunc SendHandler;
  // Optional: memory the send handler touches first (its connection's write
  // state), asked for while the players before this one write.
  std::array<const void*, 2> WriteHint{};
  halvec::SubscriberInfo SubscriberInfo;
  std::string Sign;
  // How the player was admitted (Admit), when it was: asked again when a
  // publisher arrives in the room it waited in.
  std::shared_ptr<const AccessRequest> Access;
  // Optional: called on Play's strand when the subscription ends while a send is
  // still in flight, so that the write can be abandoned (cancel or close the
  // socket). Play returns once the send handler has called done.
  std::function<void()> AbortSend;
  // The latency budget: with a positive interval, what waits goes out at most
  // once in each interval of the steady clock (its multiples of the interval),
  // in one batch, so that a player costs a write per interval instead of one
  // per packet. Nothing waits longer than the interval; the first write after
  // joining goes at once. Zero writes each packet as it comes.
  std::chrono::milliseconds WriteInterval{0};
  // A send that has taken nothing for this long closes the subscription
  // (Play returns ErrPlayerStalled): players set kPlayerStallTimeout. Zero
  // (a recording, say) never does.
  std::chrono::milliseconds StallTimeout{0};
  // The send handler writes script data (packets of Type 18, an FLV script
  // tag's body): the publisher's onMetaData goes to it before the first media
  // and again whenever the publisher sends a new one. Off for players whose
  // protocol has no place for it.
  bool WantsMetaData = false;

  // Joins the room of streamPath (making it if needed) and serves the
  // subscription until it ends. Must run on an asio::strand of an io_context's
  // executor (NewStrand, or make_strand of an io_context): the send handler is
  // called there. Returns the send handler's error or the context's, or at once
  // ErrPlayExecutor on any other executor.
  asio::awaitable<Error> Play(std::string streamPath);

  // Closes the subscriber; Play then returns.
  void Close();
  bool IsClosed() const;

  const halvec::Context& Context() const { return ctx_; }
  const std::shared_ptr<halvec::Room>& Room() const { return room_; }

  // Packets waiting in the queue now.
  std::size_t Buffered() const;

 private:
  friend class Room;
  friend class SendDone;
  friend struct SubscriberCore;

  // The room's fan-out: called by the room for each packet, under its lock,
  // and nowhere else. The subscriber takes over one share of the packet in
  // every case.
  void sendVideo(AVPacket* video);
  void sendAudio(AVPacket* audio);
  void sendPacket(AVPacket* packet, std::uint32_t timestamp);
  // On joining a room whose first-screen cache starts with a key frame: the
  // headers and the whole cached group go out at once, in the publisher's
  // order, so that the subscriber starts at the key frame and at the live edge.
  void sendFirstPicture();
  void sendAudioHeader();
  // Queues the room's onMetaData, when there is one and the send handler wants it.
  void sendMetaData();
  // Starts the timeline at room time ts, unless it has started.
  void startTimeline(std::uint32_t ts);
  // The subscriber's timestamp of room time ts (the timeline has started).
  std::uint32_t timelineOf(std::uint32_t ts) const { return ts - base_ + 1; }
  // Room time ts lies before the start of the timeline.
  bool beforeStart(std::uint32_t ts) const { return static_cast<std::int32_t>(ts - base_) < 0; }
  // What the fan-out touches first, asked for a few subscribers ahead: this
  // one's own state, then (with core_ at hand by then) its queue's indices.
  void prefetchFanout() const {
    __builtin_prefetch(this, 1);
    __builtin_prefetch(&SubscriberInfo, 1);
  }
  void prefetchQueue() const;
  // Then, with the indices at hand, the queue entry the next packet goes to.
  void prefetchEntry() const;
  // What a drain touches of the subscriber: the send handler and the hints.
  void prefetchDrain() const { __builtin_prefetch(&SendHandler); }

  // Called by Room::Subscribe with the room's lock held.
  void attach(std::shared_ptr<halvec::Room> room, halvec::Context ctx);

  halvec::Context ctx_;
};

}  // namespace halvec
