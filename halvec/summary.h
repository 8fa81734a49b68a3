#pragma once
// The server summary: machine statistics, every room and the summaries that
// cluster edges report. Collected about once a second, only while watched.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvec/room.h"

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

// The JSON form, exactly as browsers and origins read it.
std::string ToJSON(const ServerSummary& s);

class SummaryTask {
 public:
  // The summary task; started once by Run, never returns.
  void Start();
  // A watcher arrives / leaves; each waits until the summary task has taken it.
  asio::awaitable<void> Add();
  asio::awaitable<void> Done();
  // True while at least one watcher is present.
  bool Running() const { return ref_.load(std::memory_order_acquire) > 0; }
  // Files a child's summary under Children (cluster origins).
  asio::awaitable<void> Report(ServerSummary child);
  // The JSON form of the current summary (takes the summary's lock).
  std::string JSON() const;
  // A copy of the current summary.
  ServerSummary Snapshot() const;

 private:
  struct Impl;
  Impl* impl();
  std::atomic<int> ref_{0};
};

SummaryTask& Summary();

}  // namespace halvec
