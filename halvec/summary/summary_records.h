#pragma once
// The records of the server summary: machine statistics, every room and the
// summaries that cluster edges report.

#include <cstdint>
#include <map>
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

// The server process's own share of the machine, beside the machine's figures.
struct ProcessInfo {
  double CPUUsage = 0;       // percent of all the machine's CPU time, on the scale of ServerSummary's
  std::uint64_t Memory = 0;  // resident, MiB (truncated)
  double MemoryUsage = 0;    // resident, percent of the machine's memory
};

struct ServerSummary {
  std::string Address;
  MemoryInfo Memory;
  double CPUUsage = 0;
  HardDiskInfo HardDisk;
  std::optional<std::vector<NetWorkInfo>> NetWork;
  std::optional<std::vector<RoomInfo>> Rooms;
  std::optional<std::map<std::string, ServerSummary>> Children;
  ProcessInfo Process;
};

}  // namespace halvec
