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
std::atomic<bool> singleIoThread{false};
}  // namespace

bool SingleIoThread() { return singleIoThread.load(std::memory_order_relaxed); }
void SetSingleIoThread(bool single) { singleIoThread.store(single, std::memory_order_relaxed); }

void RunIoThreads() {
  auto& ioc = IoContext();
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  unsigned n = AllowedCpus();
  SetSingleIoThread(n == 1);
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
}

}  // namespace halvec
