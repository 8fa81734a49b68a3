#include "halvec/subscriber.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/room.h"

namespace halvec {

namespace {
// Packets handed to the send handler at once: enough for one gather write to
// carry a burst, small enough for the iovec limit with a few buffers per packet.
constexpr std::size_t kBatch = 64;

// The queue's storage: segments of 64 entries, taken when the producer reaches
// them and given back when the consumer leaves them, so that a subscriber that
// keeps up holds one or two segments (about 2 KiB), not all 1 024 entries. A
// segment the consumer gives back waits as the subscriber's spare for the
// producer's next one; others go to a shared free list. Neither side allocates
// once the list has what the busiest moment needed.
struct Segment {
  static constexpr std::uint32_t kEntries = 64;
  SendPacket entries[kEntries];
  Segment* next = nullptr;  // in the free list
};

class SegmentFreeList {
 public:
  // Enough for a few hundred subscribers that keep up, made once at start so
  // that the first bursts of a new server allocate nothing either.
  static constexpr int kPrefilled = 256;
  SegmentFreeList() {
    for (int i = 0; i < kPrefilled; ++i) Give(new Segment);
  }

  Segment* Take() {
    {
      std::lock_guard lk(mu_);
      if (Segment* s = free_) {
        free_ = s->next;
        return s;
      }
    }
    return new Segment;
  }
  // Never allocates: the list runs through the segments themselves.
  void Give(Segment* s) {
    std::lock_guard lk(mu_);
    s->next = free_;
    free_ = s;
  }

 private:
  std::mutex mu_;  // guards free_
  Segment* free_ = nullptr;
};

SegmentFreeList& segmentFreeList() {
  static auto* list = new SegmentFreeList;  // segments may come back while the process exits
  return *list;
}

class PacketQueue {
 public:
  // More slots than a full queue can span (1 024 entries touch at most 17
  // segments), so a slot is never reused while the consumer still reads it.
  // A power of two, so that the slot of an index survives its wrap at 2^32.
  static constexpr std::uint32_t kSlots = 32;
  static_assert(kSubscriberQueueSize / Segment::kEntries + 1 < kSlots);

  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  ~PacketQueue() {
    for (auto& slot : slots_) {
      if (Segment* s = slot.exchange(nullptr)) segmentFreeList().Give(s);
    }
    if (Segment* s = spare_.exchange(nullptr)) segmentFreeList().Give(s);
  }

  // Producer: the entry for index t (the next one after every written index).
  // `current` is the producer's own copy of the segment it writes, kept where
  // the caller keeps the indices, so that no slot is read per entry. A new
  // segment starts at every multiple of 64 (the first index, 0, is one); the
  // consumer never gives back the segment the tail is in, only segments that
  // lie wholly before it.
  SendPacket& ForWrite(std::uint32_t t, Segment*& current) {
    if (t % Segment::kEntries == 0 || !current) {
      Segment* s = spare_.exchange(nullptr, std::memory_order_acq_rel);
      if (!s) s = segmentFreeList().Take();
      slots_[slotOf(t)].store(s, std::memory_order_release);
      current = s;
    }
    return current->entries[t % Segment::kEntries];
  }

  // Consumer: an entry the producer has published.
  SendPacket& At(std::uint32_t h) {
    return slots_[slotOf(h)].load(std::memory_order_acquire)->entries[h % Segment::kEntries];
  }

  // Consumer: gives back the segments that lie wholly before `to`, having read up to it from `from`.
  void Consumed(std::uint32_t from, std::uint32_t to) {
    constexpr std::uint32_t kSegmentMask = (1u << 26) - 1;  // 2^32 / 64 segment numbers
    for (std::uint32_t seg = from / Segment::kEntries; seg != to / Segment::kEntries; seg = (seg + 1) & kSegmentMask) {
      Segment* s = slots_[seg % kSlots].exchange(nullptr, std::memory_order_acq_rel);
      if (!s) continue;
      Segment* none = nullptr;
      if (!spare_.compare_exchange_strong(none, s, std::memory_order_acq_rel)) segmentFreeList().Give(s);
    }
  }

 private:
  static std::uint32_t slotOf(std::uint32_t index) { return (index / Segment::kEntries) % kSlots; }

  std::atomic<Segment*> slots_[kSlots] = {};
  std::atomic<Segment*> spare_{nullptr};
};

// Subscribers woken wait in one list of their io_context, whichever thread
// woke them, served kServedPerTurn at a time by turns posted to it (at most
// one per thread that runs it at once), each of which posts itself again while
// the list has more. Between turns the io_context polls its sockets, so a
// publisher's bytes that arrive while a fan-out to thousands is being written
// are fanned out at once: the players not yet served write them in the same
// write as what they had, instead of everybody waiting for the end of the round
// and a round of their own. A fan-out to N players also costs N/64 trips
// through the io_context's queue instead of N. The list keeps its largest size,
// so a steady stream appends without allocating.
constexpr std::size_t kServedPerTurn = 64;

class WakeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WakeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        turns_(IoThreadCount() ? IoThreadCount() : AllowedCpus()),
        memory_(std::make_unique<HandlerMemory[]>(turns_)) {
    freeSlots_.reserve(turns_);
    for (std::size_t slot = turns_; slot-- > 0;) freeSlots_.push_back(slot);
  }

  void Add(std::shared_ptr<SubscriberCore> core, const asio::io_context::executor_type& ex);

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    cores_.clear();
    next_ = 0;
  }
  // With mu_ held.
  void post(std::size_t slot, const asio::io_context::executor_type& ex);
  void turn(std::size_t slot, const asio::io_context::executor_type& ex);

  const std::size_t turns_;
  std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<SubscriberCore>> cores_;
  std::size_t next_ = 0;                     // cores_[next_..] wait
  std::unique_ptr<HandlerMemory[]> memory_;  // one per turn slot
  std::vector<std::size_t> freeSlots_;       // of the turns not posted now
};

asio::execution_context::id WakeService::id;

// Subscribers with a latency budget that wait for the next interval of the
// clock wait in one list of their io_context per due time, under one timer of
// that io_context, instead of each on a timer of its own: a write per
// interval then costs an append here and a place in the wake list, not an
// insert into and a removal from the timer queue's heap, whose depth grows
// with the number of players. At the due time the whole list joins the wake
// list and is served in its turns. The lists keep their capacity, so a steady
// stream allocates nothing.
class TickService : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static asio::execution_context::id id;

  explicit TickService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        ioc_(static_cast<asio::io_context&>(ctx)),
        wakes_(asio::use_service<WakeService>(ioc_)) {
    // Room made up front for the due times a busy thread has pending at once,
    // so that a burst of them later allocates nothing either.
    dues_.reserve(kReserved);
    spare_.resize(kReserved);
    for (Due& d : spare_) d.cores.reserve(kServedPerTurn);
  }

  // The core drains (through the wake list) at `due`.
  void Add(std::shared_ptr<SubscriberCore> core, Clock::time_point due);
  // Takes the core out of the list of `due`; false when that list has been
  // handed to the wake list already, so that the drain is on its way.
  bool Remove(const SubscriberCore* core, Clock::time_point due);

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::shared_ptr<SubscriberCore>> cores;
  };

  void shutdown() override {
    std::lock_guard lk(mu_);
    dues_.clear();
    spare_.clear();
    timer_.reset();  // before the timer's own service is destroyed
  }
  // With mu_ held.
  void arm(Clock::time_point at);
  void expired(boost::system::error_code ec);

  asio::io_context& ioc_;
  WakeService& wakes_;
  std::mutex mu_;  // guards everything below
  static constexpr std::size_t kReserved = 16;
  std::vector<Due> dues_;   // by due time, earliest first
  std::vector<Due> spare_;  // emptied lists, with their capacity
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  // A wait being cancelled and its successor can both hold memory.
  OpMemory<kHandlerMemory, 2> timerMemory_;
};

asio::execution_context::id TickService::id;

}  // namespace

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
  Segment* writeSegment = nullptr;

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
  void prefetch() const {
    __builtin_prefetch(&head, 1);
    __builtin_prefetch(&batch, 1);
  }
  void prefetchOwner() const {
    if (!RunsAlone(inner->context())) return;
    if (const OutputStream* o = owner) o->prefetchDrain();
  }
  void prefetchWrite() const {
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
  bool setExecutor(const asio::any_io_executor& e) {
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
  void enterStrand(std::shared_ptr<SubscriberCore> self) {
    if (RunsAlone(inner->context())) {
      drain();
      return;
    }
    auto handler =
        asio::bind_allocator(HandlerAllocator<int>(&enterMemory), [self = std::move(self)] { self->drain(); });
    asio::dispatch(*ioStrand, std::move(handler));
  }

  // Only after setExecutor has accepted Play's executor. The subscriber joins
  // its io_context's wake list from whatever thread the packet came on: a
  // fan-out from another thread then costs one post per io_context it reaches
  // (waking that thread once), not one per subscriber. On the io_context's own
  // thread, a reader's open collector takes it first (see FanoutWakes).
  void wake() {
    if (FanoutWakes* fanout = FanoutWakes::current();
        fanout && fanout->cores_.size() < FanoutWakes::kInline && inner->running_in_this_thread()) {
      if (fanout->cores_.capacity() == 0) fanout->cores_.reserve(FanoutWakes::kInline);
      fanout->cores_.push_back(shared_from_this());
      return;
    }
    wakes->Add(shared_from_this(), *inner);
  }

  // Drains again at `due`, or at once when the subscription is finishing.
  void waitUntil(std::chrono::steady_clock::time_point due) {
    ticking = true;
    tickDue = due;
    ticks->Add(shared_from_this(), due);
  }

  // On Play's strand, when the subscription ends: a drain that waits for its
  // interval runs now instead (and finishes), unless it is on its way already.
  void cancelWait() {
    if (!ticking || !ticks->Remove(this, tickDue)) return;
    ticking = false;
    drain();
  }

  void signalWaiter() {
    if (waiter) waiter->cancel();
  }

  void releaseBatch() {
    for (std::size_t i = 0; i < batchLen; ++i) batch[i].Recycle();
    batchLen = 0;
  }

  void drain() {
    inDrain = true;
    ticking = false;  // a wait in the tick list ends with this drain
    for (;;) {
      if (finishing || !owner) {
        state.store(0, std::memory_order_seq_cst);
        signalWaiter();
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
            waitUntil(std::chrono::steady_clock::time_point((cell + 1) * interval));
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
          waitUntil(std::chrono::steady_clock::time_point((cell + 1) * interval));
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

  void sent(Error err) {
    releaseBatch();
    sending = false;
    ++sends;
    if (err && owner) {
      if (!result) result = err;
      finishing = true;
      owner->Context().Cancel(err);
    }
    if (inDrain) return;  // completed inside the handler: the drain loop goes on
    drain();
  }

  // Gives back every packet still queued (after the producer has gone).
  void releaseQueued() {
    std::uint32_t h = head.load(std::memory_order_acquire);
    std::uint32_t t = tail.load(std::memory_order_acquire);
    for (std::uint32_t i = h; i != t; ++i) ring.At(i).Recycle();
    ring.Consumed(h, t);
    head.store(t, std::memory_order_release);
  }
};

namespace {

// Runs the drains of `cores` in order, each on its strand, and gives up the
// references. A drain to each of thousands of players finds little of their
// state in cache: the loop asks for it a few players ahead.
void drainEach(std::span<std::shared_ptr<SubscriberCore>> cores) {
  const std::size_t n = cores.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 3 < n) cores[i + 3]->prefetch();
    if (i + 2 < n) cores[i + 2]->prefetchOwner();
    if (i + 1 < n) cores[i + 1]->prefetchWrite();
    auto* c = cores[i].get();
    c->enterStrand(std::move(cores[i]));
  }
}

}  // namespace

void WakeService::Add(std::shared_ptr<SubscriberCore> core, const asio::io_context::executor_type& ex) {
  std::lock_guard lk(mu_);
  cores_.push_back(std::move(core));
  // One more turn while the waiting outnumber what the posted turns take.
  const std::size_t posted = turns_ - freeSlots_.size();
  if (!freeSlots_.empty() && cores_.size() - next_ > posted * kServedPerTurn) {
    const std::size_t slot = freeSlots_.back();
    freeSlots_.pop_back();
    post(slot, ex);
  }
}

void WakeService::post(std::size_t slot, const asio::io_context::executor_type& ex) {
  asio::post(ex, asio::bind_allocator(HandlerAllocator<int>(&memory_[slot]), [this, slot, ex] { turn(slot, ex); }));
}

void WakeService::turn(std::size_t slot, const asio::io_context::executor_type& ex) {
  std::array<std::shared_ptr<SubscriberCore>, kServedPerTurn> mine;
  std::size_t n = 0;
  {
    std::lock_guard lk(mu_);
    while (n < kServedPerTurn && next_ < cores_.size()) mine[n++] = std::move(cores_[next_++]);
    if (next_ == cores_.size()) {
      cores_.clear();
      next_ = 0;
    } else if (next_ >= 4 * kServedPerTurn && 2 * next_ >= cores_.size()) {
      // Under steady load the list never runs empty: drop the served front.
      cores_.erase(cores_.begin(), cores_.begin() + static_cast<std::ptrdiff_t>(next_));
      next_ = 0;
    }
  }
  // Subscribers woken meanwhile (also by a fan-out that one of these drains
  // makes) wait for a later turn.
  drainEach(std::span(mine.data(), n));
  std::lock_guard lk(mu_);
  if (next_ < cores_.size()) {
    post(slot, ex);
    return;
  }
  freeSlots_.push_back(slot);
}

void TickService::Add(std::shared_ptr<SubscriberCore> core, Clock::time_point due) {
  std::lock_guard lk(mu_);
  // Nearly always the last list (the next interval) or a new one after it.
  auto it = dues_.end();
  while (it != dues_.begin() && std::prev(it)->at > due) --it;
  if (it == dues_.begin() || std::prev(it)->at != due) {
    Due d;
    if (!spare_.empty()) {
      d = std::move(spare_.back());
      spare_.pop_back();
    }
    d.at = due;
    it = dues_.insert(it, std::move(d));
  } else {
    --it;
  }
  it->cores.push_back(std::move(core));
  if (due < armedAt_) arm(due);
}

bool TickService::Remove(const SubscriberCore* core, Clock::time_point due) {
  std::lock_guard lk(mu_);
  for (Due& d : dues_) {
    if (d.at != due) continue;
    auto it = std::find_if(d.cores.begin(), d.cores.end(), [core](const auto& c) { return c.get() == core; });
    if (it == d.cores.end()) return false;
    d.cores.erase(it);
    return true;
  }
  return false;
}

void TickService::arm(Clock::time_point at) {
  if (!timer_) timer_.emplace(ioc_);
  armedAt_ = at;
  timer_->expires_at(at);
  timer_->async_wait(asio::bind_allocator(OpAllocator<int, kHandlerMemory, 2>(&timerMemory_),
                                          [this](boost::system::error_code ec) { expired(ec); }));
}

void TickService::expired(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // a later arm took over
  const auto now = Clock::now();
  Due mine;
  {
    std::lock_guard lk(mu_);
    armedAt_ = Clock::time_point::max();
    // Usually one list is due; several (budgets of different lengths) go in
    // order of their due times.
    while (!dues_.empty() && dues_.front().at <= now) {
      if (mine.cores.empty()) {
        mine = std::move(dues_.front());
      } else {
        auto& more = dues_.front().cores;
        std::move(more.begin(), more.end(), std::back_inserter(mine.cores));
        more.clear();
        spare_.push_back(std::move(dues_.front()));
      }
      dues_.erase(dues_.begin());
    }
    if (!dues_.empty()) arm(dues_.front().at);
  }
  if (!mine.cores.empty()) {
    // Every core of a list has its strand on this io_context.
    const auto ex = ioc_.get_executor();
    for (auto& core : mine.cores) wakes_.Add(std::move(core), ex);
    mine.cores.clear();
  }
  std::lock_guard lk(mu_);
  spare_.push_back(std::move(mine));
}

FanoutWakes*& FanoutWakes::current() noexcept {
  thread_local FanoutWakes* open = nullptr;
  return open;
}

void FanoutWakes::Flush() {
  // Drains run here may wake others (a relay's own room): with no Collect
  // open on this one, those go to the wake turns, never into this list.
  drainEach(cores_);
  cores_.clear();
}

void SendDone::operator()(Error err) const { core_->sent(std::move(err)); }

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
  core_->releaseQueued();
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
  if (!core_->setExecutor(ex)) {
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
  core_->drain();

  asio::steady_timer timer(ex);
  core_->waiter = &timer;
  DoneCallback onDone(ctx_, [core = core_] {
    core->closed.store(true, std::memory_order_relaxed);
    asio::post(core->ex, [core] {
      core->finishing = true;
      if (core->sending && core->owner && core->owner->AbortSend) core->owner->AbortSend();
      core->cancelWait();
      core->signalWaiter();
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
  core_->releaseQueued();
  core_->owner = nullptr;
  co_return core_->result ? core_->result : ctx_.Err();
}

void OutputStream::prefetchQueue() const { __builtin_prefetch(&core_->head, 1); }

void OutputStream::prefetchEntry() const {
  const SubscriberCore& core = *core_;
  const std::uint32_t t = core.tail.load(std::memory_order_relaxed);
  if (core.writeSegment && t % Segment::kEntries != 0) {
    __builtin_prefetch(&core.writeSegment->entries[t % Segment::kEntries], 1);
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
    if (core.state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) core.wake();
  }
}

void OutputStream::startTimeline(std::uint32_t ts) {
  if (started) return;
  started = true;
  base = ts;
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
  if (AHeaderSent || !header) return;
  AHeaderSent = true;
  header->AddRef();
  sendPacket(header, 0);
}

void OutputStream::sendAudio(AVPacket* audio) {
  if (!ATSent) {
    // Sound starts with the picture: in a room with video, a subscriber's
    // audio waits for its first key frame.
    if (!started && room_->videoTag()) {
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
