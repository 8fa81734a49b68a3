/*
 * Turns kernel text and statvfs results into memory, CPU, disk, network and process figures. Each
 * ProcStatSource method takes a fresh reading and keeps nothing between calls; the text-based ones
 * read a file whole and hand it to a parser, which walks it with nextLine, nextField and toU64.
 * CPU and process times are running totals, so a percentage needs two readings, passed in order to
 * CPUPercent or ProcessCPUPercent. A failed read gives nullopt rather than zeros.
 */
#include "halvec/summary/sysstat.h"

#include "halvec/summary/metrics.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace halvec {
namespace {

// Cuts the first line off text and advances text past the newline. Without a newline the rest is
// returned and text becomes empty, which is what ends the callers' loops.
std::string_view nextLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

// Runs of blanks count as one separator, so an empty result means that the line has no more
// fields. The returned view points into the caller's text and copies nothing.
std::string_view nextField(std::string_view& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  std::size_t e = s.find_first_of(" \t");
  std::string_view f = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return f;
}

// The whole field must be a decimal number that fits 64 bits: "12" passes, while "12a", "-1" and
// an empty field fail.
bool toU64(std::string_view f, std::uint64_t& out) {
  if (f.empty()) return false;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
  return ec == std::errc() && p == f.data() + f.size();
}

}  // namespace

std::uint64_t MemStat::Used() const {
  std::uint64_t sub = Free + Buffers + Cached;
  return Total > sub ? Total - sub : 0;
}

double MemStat::Usage() const {
  return Total == 0 ? 0 : static_cast<double>(Used()) / static_cast<double>(Total) * 100;
}

double DiskStat::Usage() const {
  std::uint64_t all = Used + Free;
  return all == 0 ? 0 : static_cast<double>(Used) / static_cast<double>(all) * 100;
}

std::optional<MemStat> ParseMemInfo(std::string_view text) {
  MemStat m;
  bool haveTotal = false, haveAvailable = false;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t v = 0;
    if (!toU64(nextField(rest), v)) continue;
    // Values are in kB (kibibytes) whenever a unit is given.
    if (nextField(rest) == "kB") v *= 1024;
    if (key == "MemTotal") {
      m.Total = v;
      haveTotal = true;
    } else if (key == "MemAvailable") {
      m.Available = v;
      haveAvailable = true;
    } else if (key == "MemFree") {
      m.Free = v;
    } else if (key == "Buffers") {
      m.Buffers = v;
    } else if (key == "Cached") {
      m.Cached = v;
    }
  }
  if (!haveTotal) return std::nullopt;
  // Runs after the loop because the fallback needs all three figures, whatever order their lines
  // came in.
  if (!haveAvailable) m.Available = m.Free + m.Buffers + m.Cached;
  return m;
}

std::optional<CPUTimes> ParseCPUStat(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::string_view rest = line;
    // The match is on the whole field, so per-CPU lines such as "cpu0" are passed over.
    if (nextField(rest) != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest and guest_nice
    // are already counted in user and nice.
    std::uint64_t v[8];
    for (int i = 0; i < 8; ++i) {
      std::string_view f = nextField(rest);
      // Only the first four columns are required. The inner loop shares i with the outer one, so
      // it zeroes just the columns that were not read.
      if (f.empty() && i >= 4) {
        // Very old kernels stop after idle or iowait.
        for (; i < 8; ++i) v[i] = 0;
        break;
      }
      if (!toU64(f, v[i])) return std::nullopt;
    }
    CPUTimes t;
    for (auto x : v) t.Total += x;
    // For "cpu 10 0 5 80 5 0 0 0" Total is 100 and idle is 85, which leaves Busy at 15.
    std::uint64_t idle = v[3] + v[4];
    t.Busy = t.Total > idle ? t.Total - idle : 0;
    return t;
  }
  return std::nullopt;
}

double CPUPercent(const CPUTimes& before, const CPUTimes& after) {
  // Also keeps the unsigned subtraction below from wrapping and the division from having a zero
  // divisor.
  if (after.Total <= before.Total) return 0;
  double total = static_cast<double>(after.Total - before.Total);
  double busy = after.Busy > before.Busy ? static_cast<double>(after.Busy - before.Busy) : 0;
  // If idle time went backwards, Busy can grow by more than Total: 20 busy out of 10 total is cut
  // to 100 percent.
  if (busy > total) busy = total;
  return busy / total * 100;
}

std::vector<NetCounters> ParseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    // The two heading lines have no colon; interface lines are "name: fields".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    auto b = name.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    // The last non-blank exists because b was found, so the length is at least 1.
    name = name.substr(b, name.find_last_not_of(" \t") - b + 1);
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t f[9];
    bool ok = true;
    for (auto& x : f) {
      if (!toU64(nextField(rest), x)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    // Eight receive columns come before the transmitted bytes.
    out.push_back({std::string(name), f[0], f[8]});
  }
  return out;
}

std::optional<std::string> ReadWholeFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until end of file instead of asking for a size first, since /proc files commonly
    // report a size of 0.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<MemStat> ProcStatSource::Memory() {
  auto text = ReadWholeFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return ParseMemInfo(*text);
}

std::optional<CPUTimes> ProcStatSource::CPU() {
  auto text = ReadWholeFile("/proc/stat");
  if (!text) return std::nullopt;
  return ParseCPUStat(*text);
}

std::optional<DiskStat> ProcStatSource::Disk() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return std::nullopt;
  DiskStat d;
  d.Total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // Blocks reserved for root are in neither Free nor Used, so the two can add up to less than
  // Total. With 100 blocks, 20 free and 15 available, Used is 80 and Usage() gives 80 / 95, about
  // 84 percent.
  d.Free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  d.Used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  return d;
}

std::optional<ProcessUse> ProcStatSource::Process() {
  auto stat = ReadWholeFile("/proc/self/stat");
  auto statm = ReadWholeFile("/proc/self/statm");
  if (!stat || !statm) return std::nullopt;
  auto ticks = ParseSelfStatTicks(*stat);
  auto pages = ParseStatmResidentPages(*statm);
  if (!ticks || !pages) return std::nullopt;
  return ProcessUse{*ticks, *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))};
}

double ProcessCPUPercent(const ProcessUse& before, const ProcessUse& after, const CPUTimes& machineBefore,
                         const CPUTimes& machineAfter) {
  // The machine total sums all CPUs, so a process that fills one of four CPUs shows about 25, not
  // 100.
  if (after.Ticks < before.Ticks || machineAfter.Total <= machineBefore.Total) return 0;
  const double share = static_cast<double>(after.Ticks - before.Ticks) /
                       static_cast<double>(machineAfter.Total - machineBefore.Total) * 100;
  return share > 100 ? 100 : share;
}

std::optional<std::vector<NetCounters>> ProcStatSource::Network() {
  auto text = ReadWholeFile("/proc/net/dev");
  if (!text) return std::nullopt;
  return ParseNetDev(*text);
}

}  // namespace halvec
