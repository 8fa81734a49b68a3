#pragma once
// The server summary: machine statistics, every room and the summaries that
// cluster edges report. Collected about once a second, only while watched.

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

#include "halvec/room.h"
#include "halvec/sysstat.h"

namespace halvec {

struct NetWorkInfo {
  std::string Name;
  std::uint64_t Receive = 0;
  std::uint64_t Sent = 0;
  std::uint64_t ReceiveSpeed = 0;
  std::uint64_t SentSpeed = 0;
};

struct MemoryInfo {
  std::uint64_t Total = 0;  // MiB
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
  double Usage = 0;
};

struct HardDiskInfo {
  std::uint64_t Total = 0;  // GiB
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
  double Usage = 0;
};

struct ServerSummary {
  std::string Address;
  MemoryInfo Memory;
  double CPUUsage = 0;
  HardDiskInfo HardDisk;
  std::optional<std::vector<NetWorkInfo>> NetWork;
  std::optional<std::vector<RoomInfo>> Rooms;
  std::optional<std::map<std::string, ServerSummary>> Children;
};

// The JSON form, exactly as browsers and origins read it: fields in order,
// null for absent lists and maps, times in RFC 3339.
std::string ToJSON(const ServerSummary& s);

// Reads the JSON form back, as origins do with what their edges report. Keys
// that name no field are ignored, missing or null ones leave the field empty;
// a value of the wrong type, a bad time or nesting deeper than 32 levels of
// Children is an error.
std::pair<ServerSummary, Error> FromJSON(std::string_view text);

// RFC 3339 with a fraction of up to nine digits (none when it is zero) and the
// given offset east of UTC, written Z when it is 0.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offsetSeconds);
// The same in the local zone; a time never set (the zero time point) is
// 0001-01-01T00:00:00Z.
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads a time as FormatTime writes it (any offset, up to nine fraction digits
// kept); 0001-01-01T00:00:00Z gives the zero time point. None when malformed
// or outside the range of the clock.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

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
