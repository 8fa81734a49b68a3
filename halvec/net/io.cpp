#include "halvec/net/io.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvec {

namespace {

// The contexts never go away: strands and sockets of detached tasks may be
// destroyed at any point up to the process's exit. The list never grows past
// its first allocation, so that a thread may read it while another adds to it.
constexpr std::size_t kMaxContexts = 1024;

struct Pool {
  Pool() {
    contexts.reserve(kMaxContexts);
    contexts.push_back(new asio::io_context(1));
  }
  std::vector<asio::io_context*> contexts;
  std::atomic<std::size_t> active{1};  // the first `active` are in use
  std::atomic<std::size_t> next{0};
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::atomic<unsigned> ioThreadCount{0};

thread_local const asio::io_context* runAlone = nullptr;

}  // namespace

asio::io_context& IoContext() { return *pool().contexts.front(); }

// Makes an io_context's reactor now (a socket is the public way to): an
// io_context makes it with its first socket, and a reactor that cannot be
// made then, out of descriptors, would fail that connection's task instead of
// an accept that backs off.
static void openReactor(asio::io_context& c) {
  asio::ip::tcp::socket s(c);
  boost::system::error_code ignored;
  s.open(asio::ip::tcp::v4(), ignored);
  s.close(ignored);
}

void UseIoContexts(unsigned n) {
  auto& p = pool();
  const std::size_t want = std::clamp<std::size_t>(n, 1, kMaxContexts);
  while (p.contexts.size() < want) {
    p.contexts.push_back(new asio::io_context(1));
    openReactor(*p.contexts.back());
  }
  p.active.store(want, std::memory_order_release);
}

std::size_t IoContextCount() { return pool().active.load(std::memory_order_acquire); }

asio::io_context& IoContextAt(std::size_t i) { return *pool().contexts.at(i); }

asio::io_context& NextIoContext() {
  auto& p = pool();
  const std::size_t n = p.active.load(std::memory_order_acquire);
  if (n == 1) return *p.contexts.front();
  return *p.contexts[p.next.fetch_add(1, std::memory_order_relaxed) % n];
}

const Context& StopContext() {
  static const Context stop = Context::Background().WithCancel();
  return stop;
}

unsigned AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

unsigned IoThreadCount() { return ioThreadCount.load(std::memory_order_relaxed); }
void SetIoThreadCount(unsigned n) { ioThreadCount.store(n, std::memory_order_relaxed); }

SoleRunner::SoleRunner(const asio::io_context& ioc) noexcept : prev_(runAlone) { runAlone = &ioc; }
SoleRunner::~SoleRunner() { runAlone = prev_; }

bool RunsAlone(const asio::io_context& ioc) noexcept { return runAlone == &ioc; }

void RunAlone(asio::io_context& ioc) {
  SoleRunner alone(ioc);
  ioc.run();
}

void RunIoThreads() {
  auto& p = pool();
  const std::size_t n = IoContextCount();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < n; ++i) guards.push_back(asio::make_work_guard(*p.contexts[i]));
  SetIoThreadCount(1);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([c = p.contexts[i]] { RunAlone(*c); });
  RunAlone(*p.contexts.front());
  for (auto& t : threads) t.join();
}

void StopIoThreads() {
  for (std::size_t i = 0; i < IoContextCount(); ++i) IoContextAt(i).stop();
}

}  // namespace halvec
