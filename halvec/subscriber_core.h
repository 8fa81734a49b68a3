#pragma once
// What of a subscriber outlives its Play: the queue's indices and
// storage, the drain that hands batches to the send handler, and the way back
// onto Play's strand. The room's fan-out (OutputStream) is its producer; the
// wake and tick lists of its io_context (wake_service.h, tick_service.h) run
// its drains. Only the subscriber's own files include it.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "halvec/base/error.h"
#include "halvec/net/io.h"
#include "halvec/packet_queue.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"
#include "halvec/tick_service.h"
#include "halvec/wake_service.h"

namespace halvec {

// Packets handed to the send handler at once: enough for one gather write to
// carry a burst, small enough for the iovec limit with a few buffers per packet.
inline constexpr std::size_t kBatch = 64;

// What posted wake-ups may still reach of a subscriber after Play has
// returned; Play's strand owns everything but the ring indices and `state`.
struct SubscriberCore : std::enable_shared_from_this<SubscriberCore> {
  // Fields are in the order a packet's fan-out and drain touch them, so that
  // a fan-out to thousands, which finds little of them in cache, loads as few
  // cache lines per subscriber as it can.
  //
  // The queue's indices: one producer (the room's fan-out, under the room's
  // lock) and one consumer (the drain on Play's strand). Indices count up and
  // wrap modulo 2^32.
  std::atomic<std::uint32_t> head{0};
  std::atomic<std::uint32_t> tail{0};
  // 0: idle, nothing scheduled; 1: a drain is scheduled or a send is in flight.
  std::atomic<int> state{0};
  // Set when the subscription's context is done: the fan-out reads it here,
  // beside the indices it touches anyway, instead of the context's own state
  // in a cache line of its own, once per packet per subscriber.
  std::atomic<bool> closed{false};
  // The producer's only: the segment the tail is in (see ForWrite).
  QueueSegment* writeSegment = nullptr;

  // Play's strand only:
  bool finishing = false;
  bool sending = false;
  std::uint64_t sends = 0;  // sends completed, for the stall watch
  bool inDrain = false;
  OutputStream* owner = nullptr;  // valid while Play runs
  std::size_t batchLen = 0;

  // The latency budget (Play's strand only): the drain writes at most once in
  // each interval of the clock, and waits in the io_context's tick list, with
  // state held at 1, until the next one begins.
  bool lastWriteFull = false;  // a full batch: what is left goes on at once
  bool ticking = false;        // waits in the tick list for tickDue
  std::chrono::steady_clock::duration interval{};
  std::chrono::steady_clock::time_point lastWrite{};

  // Play's strand and the io_context under it, by their concrete types, so
  // that waking it needs no type-erased post: those allocate when they cross
  // threads. A strand over a type-erased executor allocates as well (two
  // allocations per wake-up, even over an io_context), so it is not taken.
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  std::optional<asio::io_context::executor_type> inner;
  WakeService* wakes = nullptr;  // the io_context's, with `inner`
  TickService* ticks = nullptr;  // the same

  std::array<SendPacket, kBatch> batch{};
  // The queue's storage.
  PacketQueue ring;

  // Less often:
  std::optional<IoStrand> ioStrand;
  HandlerMemory enterMemory;  // a wake-up's hop into the strand
  asio::any_io_executor ex;
  asio::steady_timer* waiter = nullptr;
  Error result;
  std::chrono::steady_clock::time_point tickDue{};

  // What a drain touches first, asked for while the ones before it write: its
  // own fields; then, once they are at hand, the subscriber's; then what its
  // send handler said it touches first. The owner is Play's strand's: only on
  // the one thread that runs it is it read from here.
  void Prefetch() const {
    __builtin_prefetch(&head, 1);
    __builtin_prefetch(&batch, 1);
  }
  void PrefetchOwner() const {
    if (!RunsAlone(inner->context())) return;
    if (const OutputStream* o = owner) o->prefetchDrain();
  }
  void PrefetchWrite() const {
    if (!RunsAlone(inner->context())) return;
    if (const OutputStream* o = owner) {
      for (const void* p : o->WriteHint) {
        if (p) __builtin_prefetch(p, 1);
      }
    }
  }

  std::size_t size() const { return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire); }

  // False when e is not an IoStrand: waking the drain would then allocate on
  // every packet, and on an executor that is no strand at all it would race
  // with Play.
  bool SetExecutor(const asio::any_io_executor& e) {
    ex = e;
    ioStrand.reset();
    inner.reset();
    wakes = nullptr;
    ticks = nullptr;
    const IoStrand* s = e.target<IoStrand>();
    if (!s) return false;
    ioStrand.emplace(*s);
    inner.emplace(s->get_inner_executor());
    wakes = &asio::use_service<WakeService>(inner->context());
    ticks = &asio::use_service<TickService>(inner->context());
    return true;
  }

  // Runs the drain on Play's strand. On the one thread that runs the strand's
  // io_context nothing else of the strand can be running now (a handler of the
  // strand that this one is nested in calls in inline either way): the drain
  // then runs at once, without the strand's lock, queue and handler.
  void EnterStrand(std::shared_ptr<SubscriberCore> self) {
    if (RunsAlone(inner->context())) {
      Drain();
      return;
    }
    auto handler =
        asio::bind_allocator(HandlerAllocator<int>(&enterMemory), [self = std::move(self)] { self->Drain(); });
    asio::dispatch(*ioStrand, std::move(handler));
  }

  // Only after setExecutor has accepted Play's executor. The subscriber joins
  // its io_context's wake list from whatever thread the packet came on: a
  // fan-out from another thread then costs one post per io_context it reaches
  // (waking that thread once), not one per subscriber. On the io_context's own
  // thread, a reader's open collector takes it first (see FanoutWakes).
  void Wake() {
    if (FanoutWakes* fanout = FanoutWakes::current();
        fanout && fanout->cores_.size() < FanoutWakes::kInline && inner->running_in_this_thread()) {
      if (fanout->cores_.capacity() == 0) fanout->cores_.reserve(FanoutWakes::kInline);
      fanout->cores_.push_back(shared_from_this());
      return;
    }
    wakes->Add(shared_from_this(), *inner);
  }

  // Drains again at `due`, or at once when the subscription is finishing.
  void WaitUntil(std::chrono::steady_clock::time_point due) {
    ticking = true;
    tickDue = due;
    ticks->Add(shared_from_this(), due);
  }

  // On Play's strand, when the subscription ends: a drain that waits for its
  // interval runs now instead (and finishes), unless it is on its way already.
  void CancelWait() {
    if (!ticking || !ticks->Remove(this, tickDue)) return;
    ticking = false;
    Drain();
  }

  void SignalWaiter() {
    if (waiter) waiter->cancel();
  }

  void ReleaseBatch() {
    for (std::size_t i = 0; i < batchLen; ++i) batch[i].Recycle();
    batchLen = 0;
  }

  void Drain() {
    inDrain = true;
    ticking = false;  // a wait in the tick list ends with this drain
    for (;;) {
      if (finishing || !owner) {
        state.store(0, std::memory_order_seq_cst);
        SignalWaiter();
        break;
      }
      std::uint32_t h = head.load(std::memory_order_relaxed);
      std::uint32_t t = tail.load(std::memory_order_acquire);
      if (h == t) {
        if (interval.count() > 0) {
          // Having written in this interval, stay scheduled for the next one
          // instead of going idle: a steady stream then costs no wake-up per
          // write, only the timer. A tick that finds nothing goes idle.
          const auto cell = std::chrono::steady_clock::now().time_since_epoch() / interval;
          if (cell == lastWrite.time_since_epoch() / interval) {
            WaitUntil(std::chrono::steady_clock::time_point((cell + 1) * interval));
            break;
          }
        }
        state.store(0, std::memory_order_seq_cst);
        // The producer may have queued after our look but before it saw idle.
        if (tail.load(std::memory_order_seq_cst) == h) break;
        int expected = 0;
        if (!state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) break;
        continue;
      }
      if (interval.count() > 0 && !lastWriteFull) {
        // Writes fall on the clock's multiples of the interval, at most one
        // in each: what waits goes at the start of the next one, so that
        // nothing waits longer than the interval, and the subscribers of an io
        // thread wake together there, at one expiry of the timer queue,
        // instead of each at a time of its own.
        const auto now = std::chrono::steady_clock::now();
        const auto cell = now.time_since_epoch() / interval;
        if (cell == lastWrite.time_since_epoch() / interval) {
          WaitUntil(std::chrono::steady_clock::time_point((cell + 1) * interval));
          break;
        }
      }
      std::size_t n = std::min<std::size_t>(t - h, kBatch);
      for (std::size_t i = 0; i < n; ++i) batch[i] = ring.At(h + static_cast<std::uint32_t>(i));
      batchLen = n;
      ring.Consumed(h, h + static_cast<std::uint32_t>(n));
      head.store(h + static_cast<std::uint32_t>(n), std::memory_order_release);
      sending = true;
      if (interval.count() > 0) {
        lastWrite = std::chrono::steady_clock::now();
        lastWriteFull = n == kBatch;
      }
      owner->SendHandler(std::span<const SendPacket>(batch.data(), n), SendDone(shared_from_this()));
      if (sending) break;  // in flight: sent() continues the drain
    }
    inDrain = false;
  }

  void Sent(Error err) {
    ReleaseBatch();
    sending = false;
    ++sends;
    if (err && owner) {
      if (!result) result = err;
      finishing = true;
      owner->Context().Cancel(err);
    }
    if (inDrain) return;  // completed inside the handler: the drain loop goes on
    Drain();
  }

  // Gives back every packet still queued (after the producer has gone).
  void ReleaseQueued() {
    std::uint32_t h = head.load(std::memory_order_acquire);
    std::uint32_t t = tail.load(std::memory_order_acquire);
    for (std::uint32_t i = h; i != t; ++i) ring.At(i).Recycle();
    ring.Consumed(h, t);
    head.store(t, std::memory_order_release);
  }
};

}  // namespace halvec
