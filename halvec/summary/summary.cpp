#include "halvec/summary/summary.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/summary/metrics.h"

namespace halvec {

namespace {

// A waiting Add, Done or Report: resumed on its own executor once the summary
// task has taken the value.
struct Completion {
  virtual ~Completion() = default;
  virtual void Complete() = 0;
};

template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler&& h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void Complete() override {
    auto ex = work.get_executor();
    asio::post(ex, std::move(handler));
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

struct Command {
  std::variant<bool, ServerSummary> value;
  std::unique_ptr<Completion> done;
};

}  // namespace

struct SummaryTask::Impl {
  Impl(asio::io_context& ioc, std::unique_ptr<StatSource> src, Options opt)
      : strand(asio::make_strand(ioc)), wake(strand), cpuTimer(strand), source(std::move(src)), options(opt) {}

  asio::strand<asio::io_context::executor_type> strand;
  // Everything from here to `mu` belongs to the strand.
  asio::steady_timer wake;      // the ticker's wait; cancelled when a command arrives
  asio::steady_timer cpuTimer;  // the CPU measurement window
  std::deque<Command> pending;
  bool started = false;
  bool looping = false;  // the loop coroutine is alive
  bool stopped = false;
  std::optional<std::vector<NetWorkInfo>> lastNetWork;
  std::unique_ptr<StatSource> source;
  Options options;

  mutable std::mutex mu;  // guards state: installed by collect, read by JSON and Snapshot
  ServerSummary state;
};

SummaryTask::SummaryTask(asio::io_context& ioc, std::unique_ptr<StatSource> source, Options options)
    : impl_(std::make_unique<Impl>(ioc, std::move(source), options)) {}

SummaryTask::~SummaryTask() = default;

// The task's own steps, with access to the private Impl.
struct SummaryAccess {
  static void Apply(SummaryTask& t, SummaryTask::Impl& impl, Command& c);
  static asio::awaitable<void> Collect(SummaryTask& t, SummaryTask::Impl& impl);
  static asio::awaitable<void> Loop(SummaryTask& t, SummaryTask::Impl& impl);

  template <typename Token>
  static auto SendCommand(SummaryTask::Impl* impl, std::variant<bool, ServerSummary> value, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [impl](auto handler, std::variant<bool, ServerSummary> v) {
          using H = std::decay_t<decltype(handler)>;
          auto done = std::make_unique<CompletionOf<H>>(std::move(handler));
          asio::post(impl->strand, [impl, v = std::move(v), done = std::move(done)]() mutable {
            if (impl->stopped && !impl->looping) {
              // Nobody will take the value any more.
              done->Complete();
              return;
            }
            impl->pending.push_back({std::move(v), std::move(done)});
            impl->wake.cancel();
          });
        },
        token, std::move(value));
  }
};

void SummaryTask::Start() {
  Impl* impl = impl_.get();
  asio::post(impl->strand, [this, impl] {
    if (impl->started) return;
    impl->started = true;
    impl->looping = true;
    asio::co_spawn(impl->strand, SummaryAccess::Loop(*this, *impl), asio::detached);
  });
}

void SummaryTask::Stop() {
  Impl* impl = impl_.get();
  asio::post(impl->strand, [impl] {
    impl->stopped = true;
    impl->wake.cancel();
    impl->cpuTimer.cancel();
    if (!impl->looping) {
      // Nobody will take what is waiting: let the callers go.
      for (auto& c : impl->pending) c.done->Complete();
      impl->pending.clear();
    }
  });
}

asio::awaitable<void> SummaryTask::Add() {
  co_await SummaryAccess::SendCommand(impl_.get(), true, asio::use_awaitable);
}

asio::awaitable<void> SummaryTask::Done() {
  co_await SummaryAccess::SendCommand(impl_.get(), false, asio::use_awaitable);
}

asio::awaitable<void> SummaryTask::Report(ServerSummary child) {
  co_await SummaryAccess::SendCommand(impl_.get(), std::move(child), asio::use_awaitable);
}

std::string SummaryTask::JSON() const {
  std::lock_guard lk(impl_->mu);
  return ToJSON(impl_->state);
}

ServerSummary SummaryTask::Snapshot() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

void SummaryAccess::Apply(SummaryTask& t, SummaryTask::Impl& impl, Command& c) {
  if (auto* on = std::get_if<bool>(&c.value)) {
    if (*on) {
      if (t.ref_.fetch_add(1, std::memory_order_acq_rel) == 0) {
        LogLine("start report summary");
        OnSummaryHooks.Trigger(true);
      }
    } else {
      int before = t.ref_.load(std::memory_order_acquire);
      // A Done without its Add must not leave the count below zero, where
      // Running() would stay false through the next Add.
      if (before <= 0) return;
      t.ref_.store(before - 1, std::memory_order_release);
      if (before == 1) {
        impl.lastNetWork.reset();
        LogLine("stop report summary");
        OnSummaryHooks.Trigger(false);
      }
    }
    return;
  }
  auto& child = std::get<ServerSummary>(c.value);
  std::lock_guard lk(impl.mu);
  if (!impl.state.Children) impl.state.Children.emplace();
  std::string addr = child.Address;
  impl.state.Children->insert_or_assign(std::move(addr), std::move(child));
}

asio::awaitable<void> SummaryAccess::Collect(SummaryTask&, SummaryTask::Impl& impl) {
  StatSource& src = *impl.source;
  auto mem = src.Memory();
  auto cpuBefore = src.CPU();
  auto ownBefore = src.Process();
  impl.cpuTimer.expires_after(impl.options.CPUWindow);
  boost::system::error_code ec;
  co_await impl.cpuTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (impl.stopped) co_return;
  auto cpuAfter = src.CPU();
  auto ownAfter = src.Process();
  auto disk = src.Disk();
  auto net = src.Network();

  std::optional<std::vector<NetWorkInfo>> network;
  if (net) {
    network.emplace();
    network->reserve(net->size());
    for (std::size_t i = 0; i < net->size(); ++i) {
      const NetCounters& n = (*net)[i];
      NetWorkInfo info{n.Name, n.Receive, n.Sent, 0, 0};
      // Matched by position, as the operating system lists them; a counter
      // that went backwards wraps, as unsigned subtraction does.
      if (impl.lastNetWork && i < impl.lastNetWork->size()) {
        info.ReceiveSpeed = n.Receive - (*impl.lastNetWork)[i].Receive;
        info.SentSpeed = n.Sent - (*impl.lastNetWork)[i].Sent;
      }
      network->push_back(std::move(info));
    }
    impl.lastNetWork = network;
  }

  std::vector<RoomInfo> rooms;
  for (const auto& room : AllRoom().All()) rooms.push_back(room->Info());
  MergeViewerSubscribers(rooms);

  std::lock_guard lk(impl.mu);
  ServerSummary& s = impl.state;
  // A figure that could not be read keeps the value of the last collection.
  if (mem) s.Memory = {mem->Total >> 20, mem->Available >> 20, mem->Used() >> 20, mem->Usage()};
  if (cpuBefore && cpuAfter) s.CPUUsage = CPUPercent(*cpuBefore, *cpuAfter);
  if (disk) s.HardDisk = {disk->Total >> 30, disk->Free >> 30, disk->Used >> 30, disk->Usage()};
  if (network) s.NetWork = std::move(network);
  // The process's CPU over the same window as the machine's, on its scale.
  if (ownBefore && ownAfter && cpuBefore && cpuAfter)
    s.Process.CPUUsage = ProcessCPUPercent(*ownBefore, *ownAfter, *cpuBefore, *cpuAfter);
  if (ownAfter) {
    s.Process.Memory = ownAfter->ResidentBytes >> 20;
    if (mem && mem->Total)
      s.Process.MemoryUsage = static_cast<double>(ownAfter->ResidentBytes) / static_cast<double>(mem->Total) * 100;
  }
  s.Rooms = std::move(rooms);
}

asio::awaitable<void> SummaryAccess::Loop(SummaryTask& t, SummaryTask::Impl& impl) {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + impl.options.Interval;
  for (;;) {
    while (!impl.pending.empty()) {
      Command c = std::move(impl.pending.front());
      impl.pending.pop_front();
      Apply(t, impl, c);
      c.done->Complete();
    }
    if (impl.stopped) {
      impl.looping = false;
      co_return;
    }
    auto now = Clock::now();
    if (now >= nextTick) {
      // Like a ticker that keeps one missed tick: a collection that took the
      // whole interval is followed by the next one at once, not by a burst.
      nextTick += impl.options.Interval;
      if (nextTick < now) nextTick = now;
      if (t.Running()) co_await Collect(t, impl);
      continue;
    }
    impl.wake.expires_at(nextTick);
    boost::system::error_code ec;
    co_await impl.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

SummaryTask& Summary() {
  // Never destroyed: room and plugin tasks may read it until the process ends.
  static auto* s = new SummaryTask(IoContext(), std::make_unique<ProcStatSource>(), SummaryTask::Options{});
  return *s;
}

}  // namespace halvec
