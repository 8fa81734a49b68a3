#pragma once
// Machine statistics from /proc and statvfs: small text parsers, kept apart
// from the file reads so that they can be fed fixed samples.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvec {

// Figures of /proc/meminfo, in bytes.
struct MemStat {
  std::uint64_t Total = 0;      // MemTotal
  std::uint64_t Available = 0;  // MemAvailable (older kernels: MemFree + Buffers + Cached)
  std::uint64_t Free = 0;       // MemFree
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;
  // Total - MemFree - Buffers - Cached, never below 0.
  std::uint64_t Used() const;
  // Used / Total x 100; 0 when Total is 0.
  double Usage() const;
};

// The summed jiffies of all CPUs, from the first line of /proc/stat.
struct CPUTimes {
  std::uint64_t Busy = 0;   // everything but idle and iowait
  std::uint64_t Total = 0;  // user, nice, system, idle, iowait, irq, softirq, steal
};

// Byte counts of the file system holding a path.
struct DiskStat {
  std::uint64_t Total = 0;  // blocks x fragment size
  std::uint64_t Free = 0;   // blocks available to unprivileged users
  std::uint64_t Used = 0;   // (blocks - free blocks) x fragment size
  // Used / (Used + Free) x 100; 0 when both are 0.
  double Usage() const;
};

struct NetCounters {
  std::string Name;
  std::uint64_t Receive = 0;
  std::uint64_t Sent = 0;
};

// None when MemTotal is missing.
std::optional<MemStat> ParseMemInfo(std::string_view text);
// None when the aggregate "cpu" line is missing or short.
std::optional<CPUTimes> ParseCPUStat(std::string_view text);
// The interfaces in file order; lines that do not parse are skipped.
std::vector<NetCounters> ParseNetDev(std::string_view text);

// The busy share of the jiffies between two samples, 0 to 100. Counters that
// went backwards (iowait may) count as no time.
double CPUPercent(const CPUTimes& before, const CPUTimes& after);

// This process's share of the machine: its user and system time in the
// jiffies that CPUTimes counts, and its resident memory.
struct ProcessUse {
  std::uint64_t Ticks = 0;
  std::uint64_t ResidentBytes = 0;
};

// The busy share of the machine's jiffies between two samples that this
// process took, 0 to 100, on the scale of CPUPercent. Counters that went
// backwards count as no time.
double ProcessCPUPercent(const ProcessUse& before, const ProcessUse& after, const CPUTimes& machineBefore,
                         const CPUTimes& machineAfter);

// Where a collection gets the machine's figures (tests put fixed ones in).
class StatSource {
 public:
  virtual ~StatSource() = default;
  virtual std::optional<MemStat> Memory() = 0;
  virtual std::optional<CPUTimes> CPU() = 0;
  virtual std::optional<DiskStat> Disk() = 0;
  virtual std::optional<std::vector<NetCounters>> Network() = 0;
  // None where the source knows no process.
  virtual std::optional<ProcessUse> Process() { return std::nullopt; }
};

// The running machine: /proc/meminfo, /proc/stat, statvfs("/"), /proc/net/dev.
class ProcStatSource : public StatSource {
 public:
  std::optional<MemStat> Memory() override;
  std::optional<CPUTimes> CPU() override;
  std::optional<DiskStat> Disk() override;
  std::optional<std::vector<NetCounters>> Network() override;
  // /proc/self/stat and /proc/self/statm.
  std::optional<ProcessUse> Process() override;
};

// The whole of a (pseudo-)file; none when it cannot be read.
std::optional<std::string> ReadWholeFile(const char* path);

}  // namespace halvec
