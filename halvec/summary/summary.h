#pragma once
// The summary task: collects the server summary (summary_records.h) about
// once a second, only while watched, and files the summaries edges report.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/summary/rfc3339.h"
#include "halvec/summary/summary_json.h"
#include "halvec/summary/summary_records.h"
#include "halvec/summary/sysstat.h"

namespace halvec {

class SummaryTask {
 public:
  struct Options {
    std::chrono::steady_clock::duration Interval = std::chrono::seconds(1);   // the ticker
    std::chrono::steady_clock::duration CPUWindow = std::chrono::seconds(1);  // the CPU measurement
  };

  // The process-wide summary uses IoContext() and the running machine.
  SummaryTask(asio::io_context& ioc, std::unique_ptr<StatSource> source, Options options);
  ~SummaryTask();
  SummaryTask(const SummaryTask&) = delete;
  SummaryTask& operator=(const SummaryTask&) = delete;

  // Starts the summary task on a strand of its own; later calls do nothing.
  void Start();
  // Ends the task after what it is doing (tests); waiting callers are released.
  void Stop();

  // A watcher arrives / leaves; each waits until the summary task has taken it.
  asio::awaitable<void> Add();
  asio::awaitable<void> Done();
  // True while at least one watcher is present.
  bool Running() const { return ref_.load(std::memory_order_acquire) > 0; }
  // Files a child's summary under Children, by its Address (cluster origins).
  asio::awaitable<void> Report(ServerSummary child);
  // The JSON form of the current summary (takes the summary's lock).
  std::string JSON() const;
  // A copy of the current summary.
  ServerSummary Snapshot() const;

 private:
  friend struct SummaryAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> ref_{0};  // written on the summary task only
};

SummaryTask& Summary();

}  // namespace halvec
