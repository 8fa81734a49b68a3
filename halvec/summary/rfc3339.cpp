/*
 * Converts between clock times and RFC 3339 text. FormatTime looks up the local zone's offset for
 * the given instant and hands both to FormatRFC3339, which shifts the time by that offset before
 * splitting it into date and clock fields. ParseRFC3339 goes the other way: it checks fixed
 * columns through digits, then reads an optional fraction and a mandatory zone, and subtracts the
 * offset to return to UTC.
 */
#include "halvec/summary/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace halvec {

std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offsetSeconds) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t) + seconds(offsetSeconds);
  // Rounds down, not toward zero, so times before 1970 still leave a non-negative time of day: one
  // second before the epoch gives the previous day and 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;  // within [0, 24h)
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes 005000000, then .005 once the
    // trailing zeros go.
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds / 60;  // the offset is written in whole minutes
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so division and remainder work on a positive count: -12600 s is
    // -210 minutes, written -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  if (t == system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FormatRFC3339(t, static_cast<int>(tm.tm_gmtoff));
}

namespace {

// Leaves out untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // Must come before the year check below, which would refuse year 1.
  if (s == "0001-01-01T00:00:00Z") return system_clock::time_point{};
  int y, mo, d, h, mi, sec;
  // The length test precedes the fixed-index reads, which rely on it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (kept < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions to nanoseconds: .25 becomes 250000000.
    for (; kept < 9; ++kept) ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  if (y < 1678 || y > 2261) return std::nullopt;
  // 12:00:00+05:30 has offset 19800 and gives 06:30:00 UTC.
  auto t = sys_days{ymd}.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return system_clock::time_point(duration_cast<system_clock::duration>(t + nanoseconds(ns)));
}

}  // namespace halvec
