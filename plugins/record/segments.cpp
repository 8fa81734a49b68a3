/*
 * Parses the segment settings, turns start times into file names and back, and lists and expires
 * segment files. A segment's start is read from its name alone, so sorting, age and the cut-off
 * for expiry all rest on names of fixed width. ExpireAllSegments starts the walk in expireBelow,
 * which chooses the name to protect in each directory. ExpireSegments then lists that directory
 * and unlinks what ExpiredSegments picks, which itself touches no disk. Directory strings end with
 * a slash, because file names are appended to them directly.
 */
#include "plugins/record/segments.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "plugins/record/flv.h"

namespace halvec::record {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t scale;
};

// A whole number followed by one of the units, nothing else.
Error parseWithUnit(std::string_view text, std::span<const Unit> units, bool unitRequired, std::uint64_t& out,
                    std::string_view what) {
  // Reading into an unsigned number accepts no sign and no leading space, so "-3s" fails at once.
  // "1.5s" stops at the dot and leaves ".5s", which matches no unit.
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return Error::New(fmt::format("it must be {}", what));
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty() && !unitRequired) {
    out = n;
    return Error();
  }
  for (const auto& u : units) {
    if (unit != u.name) continue;
    // Dividing the limit avoids an overflow in the product. For TiB the largest number let through
    // is 16777215, so "20000000TiB" is refused.
    if (n > UINT64_MAX / u.scale) return Error::New("it is too large");
    out = n * u.scale;
    return Error();
  }
  return Error::New(fmt::format("it must be {}", what));
}

}  // namespace

Error ParseDurationText(std::string_view text, std::chrono::milliseconds& out) {
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}, {"d", 86400000}};
  std::uint64_t ms = 0;
  if (Error err = parseWithUnit(text, kUnits, true, ms, "a whole number with ms, s, m, h or d, such as 20s"))
    return err;
  // Far beyond any setting's range, and within the clock's.
  if (ms > std::uint64_t{1} << 50) return Error::New("it is too large");
  // out is written only on success, so a caller's value survives a failed parse. At 2^50 or less
  // the number fits the signed count.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  return Error();
}

Error ParseByteSize(std::string_view text, std::uint64_t& out) {
  // Units match by exact case: "kB" and "KB" both mean 1000, while "gb" is refused.
  static constexpr Unit kUnits[] = {{"B", 1},
                                    {"kB", 1000},
                                    {"KB", 1000},
                                    {"MB", 1000000},
                                    {"GB", 1000000000},
                                    {"TB", 1000000000000},
                                    {"KiB", 1ull << 10},
                                    {"MiB", 1ull << 20},
                                    {"GiB", 1ull << 30},
                                    {"TiB", 1ull << 40}};
  return parseWithUnit(text, kUnits, false, out,
                       "a whole number of bytes, with B, kB, MB, GB, TB, KiB, MiB, GiB or TiB");
}

void WriteSegmentName(std::chrono::system_clock::time_point t, char* out) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Division rounds towards zero, but a time before 1970 needs rounding down. For -1 ms this gives
  // second -1 and the next line gives 999 ms, which is 23:59:59.999 of the day before.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int frac = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  // The parts add up to kSegmentNameSize: 8 digits, T, 6 digits, a dot, 3 digits and Z make 20. No
  // terminating NUL is written, so out needs room for just those.
  fmt::format_to_n(out, kSegmentNameSize, "{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
}

std::string SegmentName(std::chrono::system_clock::time_point t) {
  std::string name(kSegmentNameSize, '0');
  WriteSegmentName(t, name.data());
  return name;
}

std::optional<std::chrono::system_clock::time_point> ParseSegmentName(std::string_view fileName) {
  // YYYYMMDDThhmmss.mmmZ.flv
  if (fileName.size() != kSegmentNameSize + 4 || !fileName.ends_with("Z.flv")) return std::nullopt;
  // Reads n digits from position at. It does not check the length: the size test above keeps every
  // index used below inside the name.
  auto digits = [&](std::size_t at, std::size_t n, int& v) {
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (fileName[i] < '0' || fileName[i] > '9') return false;
      v = v * 10 + (fileName[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec, ms;
  if (fileName[8] != 'T' || fileName[15] != '.' || !digits(0, 4, year) || !digits(4, 2, mon) || !digits(6, 2, day) ||
      !digits(9, 2, hour) || !digits(11, 2, min) || !digits(13, 2, sec) || !digits(16, 3, ms)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates that have the right form but do not exist, such as month 13 or 30 February,
  // which sys_days would otherwise carry over into another date.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec) + milliseconds(ms);
}

std::string SegmentDirOf(std::string_view streamPath) {
  std::string dir = RecordPath();
  dir.append(streamPath);
  dir += '/';
  return dir;
}

std::vector<SegmentFile> ListSegments(const std::string& dir) {
  std::vector<SegmentFile> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks the same as one without segments.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto start = ParseSegmentName(e->d_name);
    // The name is tested first, so that other files cost no fstatat().
    if (!start) continue;
    struct stat st;
    // Only files: a directory of that name is a stream path of its own.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({e->d_name, *start, static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(d);
  // The names sort as their times do.
  std::sort(out.begin(), out.end(), [](const SegmentFile& a, const SegmentFile& b) { return a.Name < b.Name; });
  return out;
}

// The name alone decides, so a directory or link named like a segment counts here, though
// ListSegments leaves it out.
bool HasSegments(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if ((found = ParseSegmentName(e->d_name).has_value())) break;
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> ExpiredSegments(const std::vector<SegmentFile>& segments, const SegmentSettings& s,
                                         std::chrono::system_clock::time_point now, std::string_view current) {
  // The segments that may go: those before the one being written (or all when none is).
  std::size_t removable = segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Compared by name and not by position, so current need not be in the list: the name of any
    // moment works as a cut-off, and expireBelow passes one.
    if (!current.empty() && segments[i].Name >= current) {
      removable = i;
      break;
    }
  }
  std::uint64_t total = 0;
  // Includes the segment being written and newer ones. They count against MaxBytes although they
  // cannot be removed.
  for (const auto& f : segments) total += f.Size;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < removable; ++i) {
    const bool old = s.DeleteAfter.count() > 0 && segments[i].Start + s.DeleteAfter < now;
    // With four segments of 100 bytes, a bound of 250 and the fourth being written, the total goes
    // from 400 to 300 to 200. The first two go, and the third stays.
    const bool over = s.MaxBytes > 0 && total > s.MaxBytes;
    if (!old && !over) break;  // oldest first: the rest are newer and the total fits
    out.push_back(segments[i].Name);
    total -= segments[i].Size;
  }
  return out;
}

void ExpireSegments(const std::string& dir, const SegmentSettings& s, std::string_view current) {
  if (s.DeleteAfter.count() == 0 && s.MaxBytes == 0) return;
  for (const auto& name : ExpiredSegments(ListSegments(dir), s, std::chrono::system_clock::now(), current)) {
    std::string path = dir + name;
    // A file that is already gone (ENOENT) is passed over in silence, as the aim is reached.
    if (::unlink(path.c_str()) == 0) {
      Log("record {}: expired segment removed", path);
    } else if (errno != ENOENT) {
      Log("record {}: cannot remove the expired segment: {}", path, std::strerror(errno));
    }
  }
}

namespace {
// Subdirectories are collected first and entered after closedir(), so one directory stream is open
// at a time however deep the tree is. dir must end with a slash.
void expireBelow(const std::string& dir, const SegmentSettings& s, std::size_t depth) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  bool segments = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Does not follow links, so a link to a directory is neither a directory nor a regular file
    // here and drops out.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && ParseSegmentName(name)) {
      segments = true;
    }
  }
  ::closedir(d);
  if (segments) {
    // Anything named after this moment is a recording's new segment, and
    // stays; so does the newest when its stream path records now. Listed
    // before the look at the recordings: a recording is known to them before
    // it makes its first file.
    const std::string later = SegmentName(std::chrono::system_clock::now()) + ".flv";
    auto list = ListSegments(dir);
    // "rec/live/a/" becomes "rec/live/a.flv", the file path under which a recording of live/a is
    // looked up.
    const bool recording = IsRecording(dir.substr(0, dir.size() - 1) + ".flv");
    // ExpireSegments lists the directory again and may see segments that list lacks. Their names
    // sort after the cut-off, so they stay. The test for empty guards back().
    if (!list.empty()) ExpireSegments(dir, s, recording ? list.back().Name : later);
  }
  // A stream path has at most kMaxStreamPathDepth elements: nothing deeper is a recording's.
  if (depth >= kMaxStreamPathDepth) return;
  for (const auto& sub : subdirs) expireBelow(dir + sub + "/", s, depth + 1);
}
}  // namespace

void ExpireAllSegments(const std::string& root, const SegmentSettings& s) {
  if (s.DeleteAfter.count() == 0 && s.MaxBytes == 0) return;
  expireBelow(root.ends_with('/') ? root : root + "/", s, 0);
}

}  // namespace halvec::record
