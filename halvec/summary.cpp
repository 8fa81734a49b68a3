/*
 * Collects host, network and room figures at intervals while at least one user holds the summary
 * open, merges in summaries reported by edges, and converts the result to and from JSON. Add, Done
 * and Report queue commands on a strand, where one coroutine applies them in turn and runs each
 * collection between them, so the two do not overlap. The finished figures sit behind a mutex,
 * which lets JSON and Snapshot read from any thread. Commands sent before Start stay queued until
 * the loop begins, and Stop releases callers still waiting.
 */
#include "halvec/summary.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>

#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"

namespace halvec {

// ---------------------------------------------------------------- time text

std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offsetSeconds) {
  using namespace std::chrono;
  // Shifting the instant by the offset first lets the UTC calendar arithmetic below yield local
  // fields. For the epoch plus 1.5 s and offset 19800 the result is 1970-01-01T05:30:01.5+05:30.
  auto local = time_point_cast<nanoseconds>(t) + seconds(offsetSeconds);
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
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
    // Padding to nine digits keeps leading zeros, so 1000000 ns becomes "001000000" and is then
    // trimmed to "001". The text cannot trim to nothing because ns is not zero here.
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
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

// Writes t with the local zone's offset at that instant, so two times on either side of a clock
// change can carry different offsets.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // A default time point stands for "not set" and is written as year 1; ParseRFC3339 maps the same
  // text back. The exact Unix epoch therefore cannot be told apart from an unset time.
  if (t == system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  // Rounds down so that a fractional time before 1970 looks up the zone for the second it lies in.
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FormatRFC3339(t, static_cast<int>(tm.tm_gmtoff));
}

namespace {

// Reads exactly n decimal digits at pos. On failure out is left untouched, so callers must test
// the result before using it.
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

// Accepts the full date-time form with an optional fraction and a required zone, and returns none
// for anything else, including trailing text.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // Must come before the range check below, which would refuse year 1.
  if (s == "0001-01-01T00:00:00Z") return system_clock::time_point{};
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index: the fixed part ends at index 18, so 19
  // characters make each s[...] here valid.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. A seconds value of 60, as in a leap second, is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, since ns holds no finer unit and would
      // otherwise overflow on a long fraction.
      if (kept < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives ns = 5 with one digit kept, then eight
    // more factors of ten make 500000000.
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
    // The sign is read before pos moves past the six characters of the offset. "+05:30" gives
    // 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  if (y < 1678 || y > 2261) return std::nullopt;
  // Local time minus offset is UTC: 12:00 at +05:30 becomes 06:30. The sum stays in whole seconds
  // until the fraction is added, after the year has been checked.
  auto t = sys_days{ymd}.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return system_clock::time_point(duration_cast<system_clock::duration>(t + nanoseconds(ns)));
}

// ---------------------------------------------------------------- JSON form

namespace {

// Appends JSON text directly to out and places commas by one flag, without a stack. Closing a
// container clears the flag, because the container itself is now an item of its parent. Callers
// must pair Open with Close and follow each Key with one value; neither is checked.
class JSONWriter {
 public:
  std::string out;

  void Key(std::string_view k) {
    String(k);  // String puts the separating comma
    out += ':';
    // Suppresses the comma before the value, so "a" then 1 gives "a":1 and the next Key starts
    // with a comma.
    fresh_ = true;
  }
  void Open(char c) {
    comma();
    out += c;
    fresh_ = true;
  }
  void Close(char c) {
    out += c;
    fresh_ = false;
  }
  void Null() { value("null"); }
  void UInt(std::uint64_t v) { value(fmt::format("{}", v)); }
  void Int(std::int64_t v) { value(fmt::format("{}", v)); }
  void Float(double v) {
    // JSON has no NaN or infinity; the figures are guarded where they are
    // computed, so this only keeps the document valid.
    if (!std::isfinite(v)) v = 0;
    // The longest shortest-form double takes 24 characters, so to_chars cannot run out of room
    // here.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back as v
    value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void String(std::string_view s) {
    comma();
    out += '"';
    escape(s);
    out += '"';
    fresh_ = false;
  }

 private:
  void comma() {
    if (!fresh_) out += ',';
    fresh_ = false;
  }
  void value(std::string_view v) {
    comma();
    out += v;
  }

  // Stream paths and IDs come from the network: any byte that is not part of
  // valid UTF-8 becomes U+FFFD so that the document stays valid.
  void escape(std::string_view s) {
    // Reads bytes as unsigned, because a plain char may be negative and would break the
    // comparisons and shifts below.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
      unsigned char c = p[i];
      if (c < 0x80) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            if (c < 0x20) {
              out += fmt::format("\\u{:04x}", c);
            } else {
              out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      // The lead byte fixes the length and the smallest code point that length may encode. len
      // stays 0 for a stray continuation byte or an impossible lead, which then counts as invalid.
      std::size_t len = 0;
      std::uint32_t cp = 0, min = 0;
      if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
      }
      // A sequence cut off by the end of the string fails here, before its missing bytes could be
      // read.
      bool ok = len != 0 && i + len <= n;
      for (std::size_t k = 1; ok && k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
      // below its minimum of 0x80, so it is not accepted as a NUL.
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (!ok) {
        out += "\xEF\xBF\xBD";
        // Skips just the bad byte, so valid text right after it survives: E2 41 becomes U+FFFD
        // followed by A.
        ++i;
        continue;
      }
      out.append(s.substr(i, len));
      i += len;
    }
  }

  bool fresh_ = true;  // nothing written yet at this level: no comma before the next item
};

void writeSubscriber(JSONWriter& w, const SubscriberInfo& s) {
  w.Open('{');
  w.Key("ID"), w.String(s.ID);
  w.Key("TotalDrop"), w.Int(s.TotalDrop);
  w.Key("TotalPacket"), w.Int(s.TotalPacket);
  w.Key("Type"), w.String(s.Type);
  w.Key("BufferLength"), w.Int(s.BufferLength);
  w.Key("SubscribeTime"), w.String(FormatTime(s.SubscribeTime));
  w.Close('}');
}

void writeRoom(JSONWriter& w, const RoomInfo& r) {
  w.Open('{');
  w.Key("StreamPath"), w.String(r.StreamPath);
  w.Key("StartTime"), w.String(FormatTime(r.StartTime));
  w.Key("SubscriberInfo");
  // An absent list is written as null and an empty one as [], and readRoom keeps the two apart on
  // the way back.
  if (r.SubscriberInfo) {
    w.Open('[');
    for (const auto& s : *r.SubscriberInfo) writeSubscriber(w, s);
    w.Close(']');
  } else {
    w.Null();
  }
  w.Key("Type"), w.String(r.Type);
  w.Key("VideoInfo");
  w.Open('{');
  w.Key("PacketCount"), w.Int(r.VideoInfo.PacketCount);
  w.Key("CodecID"), w.UInt(r.VideoInfo.CodecID);
  w.Key("SPSInfo");
  const SPSInfo& sps = r.VideoInfo.SPSInfo;
  w.Open('{');
  w.Key("ProfileIdc"), w.UInt(sps.ProfileIdc);
  w.Key("LevelIdc"), w.UInt(sps.LevelIdc);
  w.Key("MbWidth"), w.UInt(sps.MbWidth);
  w.Key("MbHeight"), w.UInt(sps.MbHeight);
  w.Key("CropLeft"), w.UInt(sps.CropLeft);
  w.Key("CropRight"), w.UInt(sps.CropRight);
  w.Key("CropTop"), w.UInt(sps.CropTop);
  w.Key("CropBottom"), w.UInt(sps.CropBottom);
  w.Key("Width"), w.UInt(sps.Width);
  w.Key("Height"), w.UInt(sps.Height);
  w.Close('}');
  w.Close('}');
  w.Key("AudioInfo");
  w.Open('{');
  w.Key("PacketCount"), w.Int(r.AudioInfo.PacketCount);
  w.Key("SoundFormat"), w.UInt(r.AudioInfo.SoundFormat);
  w.Key("SoundRate"), w.UInt(r.AudioInfo.SoundRate);
  w.Key("SoundSize"), w.UInt(r.AudioInfo.SoundSize);
  w.Key("SoundType"), w.UInt(r.AudioInfo.SoundType);
  w.Close('}');
  w.Close('}');
}

// Calls itself for each child, so the output nests as deep as Children does. The key names must
// match those in readSummary, which silently skips a name it does not know.
void writeSummary(JSONWriter& w, const ServerSummary& s) {
  w.Open('{');
  w.Key("Address"), w.String(s.Address);
  w.Key("Memory");
  w.Open('{');
  w.Key("Total"), w.UInt(s.Memory.Total);
  w.Key("Free"), w.UInt(s.Memory.Free);
  w.Key("Used"), w.UInt(s.Memory.Used);
  w.Key("Usage"), w.Float(s.Memory.Usage);
  w.Close('}');
  w.Key("CPUUsage"), w.Float(s.CPUUsage);
  w.Key("HardDisk");
  w.Open('{');
  w.Key("Total"), w.UInt(s.HardDisk.Total);
  w.Key("Free"), w.UInt(s.HardDisk.Free);
  w.Key("Used"), w.UInt(s.HardDisk.Used);
  w.Key("Usage"), w.Float(s.HardDisk.Usage);
  w.Close('}');
  w.Key("NetWork");
  if (s.NetWork) {
    w.Open('[');
    for (const auto& n : *s.NetWork) {
      w.Open('{');
      w.Key("Name"), w.String(n.Name);
      w.Key("Receive"), w.UInt(n.Receive);
      w.Key("Sent"), w.UInt(n.Sent);
      w.Key("ReceiveSpeed"), w.UInt(n.ReceiveSpeed);
      w.Key("SentSpeed"), w.UInt(n.SentSpeed);
      w.Close('}');
    }
    w.Close(']');
  } else {
    w.Null();
  }
  w.Key("Rooms");
  if (s.Rooms) {
    w.Open('[');
    for (const auto& r : *s.Rooms) writeRoom(w, r);
    w.Close(']');
  } else {
    w.Null();
  }
  w.Key("Children");
  if (s.Children) {
    // std::map orders its keys by byte, as the form asks.
    w.Open('{');
    for (const auto& [addr, child] : *s.Children) {
      w.Key(addr);
      writeSummary(w, child);
    }
    w.Close('}');
  } else {
    w.Null();
  }
  w.Close('}');
}

}  // namespace

std::string ToJSON(const ServerSummary& s) {
  JSONWriter w;
  writeSummary(w, s);
  // A member of a local is not moved implicitly on return, so without std::move the whole text
  // would be copied.
  return std::move(w.out);
}

namespace {

using json = nlohmann::json;

// Thrown inside the decoder only and turned into an Error by FromJSON.
struct DecodeFailure {
  std::string text;
};

// The path names the failing field from the root, giving for example "json: cannot unmarshal
// string into ServerSummary.Memory.Total of type unsigned integer".
[[noreturn]] void wrongType(const json& v, std::string_view path, std::string_view want) {
  throw DecodeFailure{fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), path, want)};
}

// The value under key, or none when it is missing or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string join(std::string_view path, std::string_view key) { return fmt::format("{}.{}", path, key); }

// Leaves out at its current value when the key is missing or null, as the other read helpers do. A
// number outside T's range is an error, not a silent truncation: 300 into an 8-bit field fails. A
// value written as 1.0 is refused because the parser stores it as floating point.
template <typename T>
void readUnsigned(const json& obj, const char* key, std::string_view path, T& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // The reader keeps non-negative integers as unsigned, negative ones as signed.
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    wrongType(*v, join(path, key), "unsigned integer");
  std::uint64_t n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) wrongType(*v, join(path, key), fmt::format("{}-bit unsigned", sizeof(T) * 8));
  out = static_cast<T>(n);
}

void readSigned(const json& obj, const char* key, std::string_view path, std::int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // Integers above INT64_MAX arrive as unsigned and would turn negative in the conversion below,
  // so they are refused first.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    wrongType(*v, join(path, key), "integer");
  out = v->get<std::int64_t>();
}

void readFloat(const json& obj, const char* key, std::string_view path, double& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // Integers are accepted as well, so a usage written as plain 0 still reads.
  if (!v->is_number()) wrongType(*v, join(path, key), "number");
  out = v->get<double>();
}

void readString(const json& obj, const char* key, std::string_view path, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) wrongType(*v, join(path, key), "string");
  out = v->get<std::string>();
}

void readTime(const json& obj, const char* key, std::string_view path, std::chrono::system_clock::time_point& out) {
  const json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) wrongType(*v, join(path, key), "time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) throw DecodeFailure{fmt::format("json: {}: bad time \"{}\"", join(path, key), v->get<std::string>())};
  out = *t;
}

// Returns null for a missing or null member so that callers can skip the block and keep defaults;
// a value of another type throws.
const json* object(const json& obj, const char* key, std::string_view path) {
  const json* v = member(obj, key);
  if (v && !v->is_object()) wrongType(*v, join(path, key), "object");
  return v;
}

const json* array(const json& obj, const char* key, std::string_view path) {
  const json* v = member(obj, key);
  if (v && !v->is_array()) wrongType(*v, join(path, key), "array");
  return v;
}

// Used for the root and for container elements, where null is not tolerated: a null entry in Rooms
// fails the whole decode.
void checkObject(const json& v, std::string_view path) {
  if (!v.is_object()) wrongType(v, path, "object");
}

// path serves error messages only. Any failure throws out of the function, so a half-filled room
// is not returned.
RoomInfo readRoom(const json& r, const std::string& path) {
  checkObject(r, path);
  RoomInfo info;
  readString(r, "StreamPath", path, info.StreamPath);
  readTime(r, "StartTime", path, info.StartTime);
  if (const json* subs = array(r, "SubscriberInfo", path)) {
    // Created before the loop so that [] reads back as an empty list and not as an absent one.
    info.SubscriberInfo.emplace();
    for (std::size_t i = 0; i < subs->size(); ++i) {
      const json& s = (*subs)[i];
      std::string sp = fmt::format("{}.SubscriberInfo[{}]", path, i);
      checkObject(s, sp);
      SubscriberInfo si;
      readString(s, "ID", sp, si.ID);
      readSigned(s, "TotalDrop", sp, si.TotalDrop);
      readSigned(s, "TotalPacket", sp, si.TotalPacket);
      readString(s, "Type", sp, si.Type);
      readSigned(s, "BufferLength", sp, si.BufferLength);
      readTime(s, "SubscribeTime", sp, si.SubscribeTime);
      info.SubscriberInfo->push_back(std::move(si));
    }
  }
  readString(r, "Type", path, info.Type);
  if (const json* v = object(r, "VideoInfo", path)) {
    std::string vp = join(path, "VideoInfo");
    readSigned(*v, "PacketCount", vp, info.VideoInfo.PacketCount);
    readUnsigned(*v, "CodecID", vp, info.VideoInfo.CodecID);
    if (const json* sps = object(*v, "SPSInfo", vp)) {
      std::string pp = join(vp, "SPSInfo");
      SPSInfo& o = info.VideoInfo.SPSInfo;
      readUnsigned(*sps, "ProfileIdc", pp, o.ProfileIdc);
      readUnsigned(*sps, "LevelIdc", pp, o.LevelIdc);
      readUnsigned(*sps, "MbWidth", pp, o.MbWidth);
      readUnsigned(*sps, "MbHeight", pp, o.MbHeight);
      readUnsigned(*sps, "CropLeft", pp, o.CropLeft);
      readUnsigned(*sps, "CropRight", pp, o.CropRight);
      readUnsigned(*sps, "CropTop", pp, o.CropTop);
      readUnsigned(*sps, "CropBottom", pp, o.CropBottom);
      readUnsigned(*sps, "Width", pp, o.Width);
      readUnsigned(*sps, "Height", pp, o.Height);
    }
  }
  if (const json* a = object(r, "AudioInfo", path)) {
    std::string ap = join(path, "AudioInfo");
    readSigned(*a, "PacketCount", ap, info.AudioInfo.PacketCount);
    readUnsigned(*a, "SoundFormat", ap, info.AudioInfo.SoundFormat);
    readUnsigned(*a, "SoundRate", ap, info.AudioInfo.SoundRate);
    readUnsigned(*a, "SoundSize", ap, info.AudioInfo.SoundSize);
    readUnsigned(*a, "SoundType", ap, info.AudioInfo.SoundType);
  }
  return info;
}

// Edges may report their own edges' summaries, so Children nest; the depth is
// bounded because the text comes from the network.
constexpr int kMaxChildDepth = 32;

// depth counts the Children levels above this summary and starts at 0 for the root. The recursion
// passes depth + 1, and reaching the bound is an error for the whole document.
ServerSummary readSummary(const json& j, const std::string& path, int depth) {
  checkObject(j, path);
  ServerSummary s;
  readString(j, "Address", path, s.Address);
  if (const json* m = object(j, "Memory", path)) {
    std::string mp = join(path, "Memory");
    readUnsigned(*m, "Total", mp, s.Memory.Total);
    readUnsigned(*m, "Free", mp, s.Memory.Free);
    readUnsigned(*m, "Used", mp, s.Memory.Used);
    readFloat(*m, "Usage", mp, s.Memory.Usage);
  }
  readFloat(j, "CPUUsage", path, s.CPUUsage);
  if (const json* d = object(j, "HardDisk", path)) {
    std::string dp = join(path, "HardDisk");
    readUnsigned(*d, "Total", dp, s.HardDisk.Total);
    readUnsigned(*d, "Free", dp, s.HardDisk.Free);
    readUnsigned(*d, "Used", dp, s.HardDisk.Used);
    readFloat(*d, "Usage", dp, s.HardDisk.Usage);
  }
  if (const json* nets = array(j, "NetWork", path)) {
    s.NetWork.emplace();
    for (std::size_t i = 0; i < nets->size(); ++i) {
      const json& n = (*nets)[i];
      std::string np = fmt::format("{}.NetWork[{}]", path, i);
      checkObject(n, np);
      NetWorkInfo info;
      readString(n, "Name", np, info.Name);
      readUnsigned(n, "Receive", np, info.Receive);
      readUnsigned(n, "Sent", np, info.Sent);
      readUnsigned(n, "ReceiveSpeed", np, info.ReceiveSpeed);
      readUnsigned(n, "SentSpeed", np, info.SentSpeed);
      s.NetWork->push_back(std::move(info));
    }
  }
  if (const json* rooms = array(j, "Rooms", path)) {
    s.Rooms.emplace();
    for (std::size_t i = 0; i < rooms->size(); ++i)
      s.Rooms->push_back(readRoom((*rooms)[i], fmt::format("{}.Rooms[{}]", path, i)));
  }
  if (const json* children = object(j, "Children", path)) {
    // Summaries at depth 0 to 31 may hold Children, while one at depth 32 may not, even an empty
    // object. A null or missing Children passes at any depth.
    if (depth >= kMaxChildDepth) throw DecodeFailure{"json: summary Children nested too deeply"};
    s.Children.emplace();
    // The map key comes from the JSON key, not from the child's own Address. Dumping it as JSON
    // quotes and escapes it for the error path, as in Children["edge"].
    for (const auto& [addr, child] : children->items())
      s.Children->emplace(addr, readSummary(child, fmt::format("{}.Children[{}]", path, json(addr).dump()), depth + 1));
  }
  return s;
}

}  // namespace

std::pair<ServerSummary, Error> FromJSON(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return {ServerSummary{}, Error::New("json: invalid summary")};
  // On a decode failure the caller gets a default summary with the error, not the fields read so
  // far.
  try {
    return {readSummary(j, "ServerSummary", 0), Error()};
  } catch (const DecodeFailure& f) {
    return {ServerSummary{}, Error::New(f.text)};
  }
}

// ---------------------------------------------------------------- the task

namespace {

// A waiting Add, Done or Report: resumed on its own executor once the summary
// task has taken the value.
struct Completion {
  virtual ~Completion() = default;
  virtual void Complete() = 0;
};

// Hides the concrete handler type behind Completion, so one queue can hold waiters of different
// kinds. The work guard keeps the caller's executor from running out of work while the command
// waits.
template <typename Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler&& h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  // Posting makes the caller resume later on its own executor, not inside the summary loop's step.
  // The handler is moved out, so Complete may be called just once. The guard is released after the
  // post, when the posted handler itself counts as work.
  void Complete() override {
    auto ex = work.get_executor();
    asio::post(ex, std::move(handler));
    work.reset();
  }
  // Must stay declared before work: members initialise in this order, and work reads the executor
  // from the handler once it has been moved in.
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

struct Command {
  // true is an Add, false a Done, and a ServerSummary a child's Report.
  std::variant<bool, ServerSummary> value;
  std::unique_ptr<Completion> done;
};

}  // namespace

// Splits its data by owner: the fields up to options are touched on the strand without a lock,
// while state is shared with reader threads and needs mu.
struct SummaryTask::Impl {
  Impl(asio::io_context& ioc, std::unique_ptr<StatSource> src, Options opt)
      : strand(asio::make_strand(ioc)), wake(strand), cpuTimer(strand), source(std::move(src)), options(opt) {}

  // Declared first because both timers are constructed from it.
  asio::strand<asio::io_context::executor_type> strand;
  // Everything from here to `mu` belongs to the strand.
  asio::steady_timer wake;      // the ticker's wait; cancelled when a command arrives
  asio::steady_timer cpuTimer;  // the CPU measurement window
  std::deque<Command> pending;
  bool started = false;
  // Stays true for a while after Stop, until the loop has drained pending. Together with stopped
  // it tells whether a queued command will still be taken.
  bool looping = false;  // the loop coroutine is alive
  bool stopped = false;
  // Figures of the previous collection, the base for the speeds. Cleared when the last user
  // leaves, so the first collection after a pause reports speeds of 0 and not the traffic of the
  // whole gap.
  std::optional<std::vector<NetWorkInfo>> lastNetWork;
  std::unique_ptr<StatSource> source;
  Options options;

  mutable std::mutex mu;  // guards state: installed by collect, read by JSON and Snapshot
  ServerSummary state;
};

SummaryTask::SummaryTask(asio::io_context& ioc, std::unique_ptr<StatSource> source, Options options)
    : impl_(std::make_unique<Impl>(ioc, std::move(source), options)) {}

// Defined here, where Impl is complete, as unique_ptr needs. Posted steps hold raw pointers to the
// task and its Impl, so the task must outlive the work still on the io_context.
SummaryTask::~SummaryTask() = default;

// The task's own steps, with access to the private Impl.
struct SummaryAccess {
  static void apply(SummaryTask& t, SummaryTask::Impl& impl, Command& c);
  static asio::awaitable<void> collect(SummaryTask& t, SummaryTask::Impl& impl);
  static asio::awaitable<void> loop(SummaryTask& t, SummaryTask::Impl& impl);

  // Turns a value into a queued command and suspends the caller until the loop has applied it. The
  // queue is touched only inside the posted step, so callers may come from any thread.
  template <typename Token>
  static auto sendCommand(SummaryTask::Impl* impl, std::variant<bool, ServerSummary> value, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [impl](auto handler, std::variant<bool, ServerSummary> v) {
          using H = std::decay_t<decltype(handler)>;
          auto done = std::make_unique<CompletionOf<H>>(std::move(handler));
          asio::post(impl->strand, [impl, v = std::move(v), done = std::move(done)]() mutable {
            // After Stop a loop that is still alive empties the queue before it ends, so a command
            // is dropped only when both conditions hold.
            if (impl->stopped && !impl->looping) {
              // Nobody will take the value any more.
              done->Complete();
              return;
            }
            impl->pending.push_back({std::move(v), std::move(done)});
            // Ends the loop's idle wait so the command is applied at once. If a collection is
            // running there is no such wait, and the command stays queued until the collection
            // finishes.
            impl->wake.cancel();
          });
        },
        token, std::move(value));
  }
};

// Returns before the loop runs. started is not reset, so a second Start does nothing and a stopped
// task cannot be started again.
void SummaryTask::Start() {
  Impl* impl = impl_.get();
  asio::post(impl->strand, [this, impl] {
    if (impl->started) return;
    impl->started = true;
    impl->looping = true;
    asio::co_spawn(impl->strand, SummaryAccess::loop(*this, *impl), asio::detached);
  });
}

// Only requests the end and does not wait for it. Cancelling both timers covers either place where
// the loop may be suspended.
void SummaryTask::Stop() {
  Impl* impl = impl_.get();
  asio::post(impl->strand, [impl] {
    impl->stopped = true;
    impl->wake.cancel();
    impl->cpuTimer.cancel();
    // A live loop applies and completes the queue itself; without one, the waiters are released
    // with their values unapplied.
    if (!impl->looping) {
      // Nobody will take what is waiting: let the callers go.
      for (auto& c : impl->pending) c.done->Complete();
      impl->pending.clear();
    }
  });
}

// Resumes after the count has been raised and, for the first user, after the start hooks were
// triggered. Once the task has ended it returns without effect.
asio::awaitable<void> SummaryTask::Add() {
  co_await SummaryAccess::sendCommand(impl_.get(), true, asio::use_awaitable);
}

asio::awaitable<void> SummaryTask::Done() {
  co_await SummaryAccess::sendCommand(impl_.get(), false, asio::use_awaitable);
}

asio::awaitable<void> SummaryTask::Report(ServerSummary child) {
  co_await SummaryAccess::sendCommand(impl_.get(), std::move(child), asio::use_awaitable);
}

// Builds the text while holding the lock, so it shows one consistent state; a collection ready to
// install its figures waits meanwhile.
std::string SummaryTask::JSON() const {
  std::lock_guard lk(impl_->mu);
  return ToJSON(impl_->state);
}

ServerSummary SummaryTask::Snapshot() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

// Runs on the loop coroutine, one command at a time. Hooks are triggered on the change from 0 to 1
// and from 1 to 0, so a second Add or a first of two Dones is silent. mu is not held at that
// point.
void SummaryAccess::apply(SummaryTask& t, SummaryTask::Impl& impl, Command& c) {
  if (auto* on = std::get_if<bool>(&c.value)) {
    if (*on) {
      if (t.ref_.fetch_add(1, std::memory_order_acq_rel) == 0) {
        LogLine("start report summary");
        OnSummaryHooks.Trigger(true);
      }
    } else {
      int before = t.ref_.load(std::memory_order_acquire);
      // A Done without its Add must not leave the count below zero, where
      // Running() would stay false through the next Add.
      if (before <= 0) return;
      t.ref_.store(before - 1, std::memory_order_release);
      if (before == 1) {
        impl.lastNetWork.reset();
        LogLine("stop report summary");
        OnSummaryHooks.Trigger(false);
      }
    }
    return;
  }
  auto& child = std::get<ServerSummary>(c.value);
  std::lock_guard lk(impl.mu);
  if (!impl.state.Children) impl.state.Children.emplace();
  // The key is copied out first because child is moved into the map in the same call. A later
  // report with the same Address replaces the earlier one.
  std::string addr = child.Address;
  impl.state.Children->insert_or_assign(std::move(addr), std::move(child));
}

// Takes one round of figures and installs them together at the end. It updates fields in place, so
// Children stored by apply are kept.
asio::awaitable<void> SummaryAccess::collect(SummaryTask&, SummaryTask::Impl& impl) {
  StatSource& src = *impl.source;
  auto mem = src.Memory();
  auto cpuBefore = src.CPU();
  // CPU usage is worked out from two samples taken this far apart; the strand is free for other
  // steps during the wait.
  impl.cpuTimer.expires_after(impl.options.CPUWindow);
  boost::system::error_code ec;
  // redirect_error turns a cancelled wait into an error code, so Stop does not raise an exception
  // here.
  co_await impl.cpuTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // After Stop the round is abandoned and the previous figures stay in place.
  if (impl.stopped) co_return;
  auto cpuAfter = src.CPU();
  auto disk = src.Disk();
  auto net = src.Network();

  std::optional<std::vector<NetWorkInfo>> network;
  if (net) {
    network.emplace();
    network->reserve(net->size());
    for (std::size_t i = 0; i < net->size(); ++i) {
      const NetCounters& n = (*net)[i];
      NetWorkInfo info{n.Name, n.Receive, n.Sent, 0, 0};
      // Matched by position, as the operating system lists them; a counter
      // that went backwards wraps, as unsigned subtraction does.
      if (impl.lastNetWork && i < impl.lastNetWork->size()) {
        // This is the counter's growth since the last collection, not divided by the elapsed time:
        // 1000 then 1500 gives 500.
        info.ReceiveSpeed = n.Receive - (*impl.lastNetWork)[i].Receive;
        info.SentSpeed = n.Sent - (*impl.lastNetWork)[i].Sent;
      }
      network->push_back(std::move(info));
    }
    // A copy, because network itself is moved into the state below. A failed read skips this, so
    // the next difference spans the longer gap.
    impl.lastNetWork = network;
  }

  std::vector<RoomInfo> rooms;
  // Gathered before taking mu, so readers are not held up while the rooms are asked.
  for (const auto& room : AllRoom().All()) rooms.push_back(room->Info());

  // Taken after the last co_await on purpose: a coroutine may resume on another thread, and a
  // mutex must be unlocked by the thread that locked it.
  std::lock_guard lk(impl.mu);
  ServerSummary& s = impl.state;
  // A figure that could not be read keeps the value of the last collection.
  if (mem) s.Memory = {mem->Total >> 20, mem->Available >> 20, mem->Used() >> 20, mem->Usage()};
  if (cpuBefore && cpuAfter) s.CPUUsage = CPUPercent(*cpuBefore, *cpuAfter);
  // Shifting by 30 divides by 1024 cubed and drops the remainder, so half a unit reads as 0.
  // Usage() is called on the unshifted figures.
  if (disk) s.HardDisk = {disk->Total >> 30, disk->Free >> 30, disk->Used >> 30, disk->Usage()};
  if (network) s.NetWork = std::move(network);
  // Set on each collection, so JSON shows Rooms as [] when there are none and as null only before
  // the first collection.
  s.Rooms = std::move(rooms);
}

// The single consumer of pending. Each pass applies commands, then checks for stop, then collects
// if a tick is due, and otherwise sleeps.
asio::awaitable<void> SummaryAccess::loop(SummaryTask& t, SummaryTask::Impl& impl) {
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + impl.options.Interval;
  for (;;) {
    // There is no suspension between finding the queue empty and starting the wait below, so a
    // command cannot slip in unnoticed. Draining before the stop test also ensures that no queued
    // caller is left waiting.
    while (!impl.pending.empty()) {
      Command c = std::move(impl.pending.front());
      impl.pending.pop_front();
      apply(t, impl, c);
      c.done->Complete();
    }
    if (impl.stopped) {
      impl.looping = false;
      co_return;
    }
    auto now = clock::now();
    if (now >= nextTick) {
      // Like a ticker that keeps one missed tick: a collection that took the
      // whole interval is followed by the next one at once, not by a burst.
      nextTick += impl.options.Interval;
      // With a 1 s interval, a tick due at 10 s and seen at 13.5 s moves to 11 s and is then
      // raised to 13.5 s, so one more round follows immediately.
      if (nextTick < now) nextTick = now;
      // Ticks keep advancing while nobody is using the summary, but nothing is measured. A new
      // user therefore waits for the next tick for fresh figures.
      if (t.Running()) co_await collect(t, impl);
      continue;
    }
    // An absolute deadline, so being woken early by a command does not delay the next tick.
    impl.wake.expires_at(nextTick);
    boost::system::error_code ec;
    // ec is not examined: expiry and cancellation both lead back to the top, where the queue, the
    // stop flag and the clock decide what to do.
    co_await impl.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Built on the first call; the language guarantees a single initialisation even when threads race.
// This does not start the task, so Start has to be called separately.
SummaryTask& Summary() {
  // Never destroyed: room and plugin tasks may read it until the process ends.
  static auto* s = new SummaryTask(IoContext(), std::make_unique<ProcStatSource>(), SummaryTask::Options{});
  return *s;
}

}  // namespace halvec
