#include "halvec/net/io.h"

#include <sched.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace halvec {

asio::io_context& IoContext() {
  static auto* ioc = new asio::io_context(static_cast<int>(AllowedCpus()));
  return *ioc;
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

namespace {
std::atomic<unsigned> ioThreadCount{0};
}  // namespace

unsigned IoThreadCount() { return ioThreadCount.load(std::memory_order_relaxed); }
void SetIoThreadCount(unsigned n) { ioThreadCount.store(n, std::memory_order_relaxed); }

void RunIoThreads() {
  auto& ioc = IoContext();
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  unsigned n = AllowedCpus();
  SetIoThreadCount(n);
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
}

}  // namespace halvec
