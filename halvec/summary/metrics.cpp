/*
 * Builds the metrics page afresh on each call of MetricsText: it copies the figures of the rooms,
 * sorts them by stream path, puts registered viewer counts in place of shared subscribers, and
 * appends one family after another to a single PromText. Helpers parse procfs text and format
 * numbers and label values. Two pieces of state are shared, the build info and the list of viewer
 * sources, each behind its own mutex; the callbacks of the sources run on a copy of the list with
 * no lock held. MergeViewers has to run before WriteStreamMetrics, which would otherwise count a
 * shared subscriber as one player.
 */
#include "halvec/summary/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "halvec/net/conn_counters.h"
#include "halvec/pool/packet.h"
#include "halvec/pool/slice.h"
#include "halvec/summary/sysstat.h"

namespace halvec {
namespace {

// A recording subscribes like a player but is counted apart.
constexpr std::string_view kRecorderType = "FlvRecord";
// The protocols every stream lists on halvec_stream_players, players or not;
// those of the viewer sources (HLS) are added while their plugin runs.
constexpr std::array<std::string_view, 3> kPlayerProtocols = {"rtmp", "http_flv", "websocket_flv"};

// Declared ahead because WriteStreamMetrics calls it before the list it copies is defined. The
// unnamed namespaces of one source file are the same namespace, so the later definition is this
// function.
std::vector<ViewerSource> sources();

// Escapes in a single pass, so a backslash that was just inserted is not escaped again. Going byte
// by byte is fine for UTF-8, whose multi-byte sequences hold no ASCII bytes.
std::string escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      // Only label values stand between double quotes; in a help text the quote falls through to
      // the last branch and is written as it is.
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The format's numbers: integers exactly, others with enough digits to round-trip.
std::string number(double v) {
  // NaN and the infinities have to be dealt with before the cast below, which is undefined for
  // values an integer cannot hold.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The bound lies just below 2^53 (about 9.007e15), up to which a double holds whole numbers
  // exactly, so the cast loses nothing: 12345678901.0 is written 12345678901, with no exponent.
  // Larger values and fractions take the shortest text that reads back the same.
  if (v == std::floor(v) && std::fabs(v) < 9e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

// The whole text has to be one number: "12x" stops short of the end and is refused, as are an
// empty text, a minus sign and a value that overflows 64 bits.
std::optional<std::uint64_t> toU64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The space-separated fields of text.
std::vector<std::string_view> fields(std::string_view text) {
  // The views point into text, so they are good only as long as the caller keeps its buffer.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    // After a trailing separator start is already the end of the text; this test keeps an empty
    // field from being added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Linux lists each open descriptor of the process as an entry of this directory, so counting
// entries gives the number; 0 when the directory cannot be opened.
std::uint64_t countOpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries; the descriptors are named by their numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // Opening the directory takes a descriptor that shows up in its own listing: with only the
  // standard three open, n is 4 and the result 3.
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

// Loops over the protocols once per family, because the samples of a family have to stand together
// under its header. The counters are read one by one without ordering, so the figures of a
// protocol need not stem from the same instant.
void writeConnections(PromText& w) {
  const auto all = AllConnections();
  w.Family("halvec_connections_open", "gauge", "Connections open now, by listening protocol.");
  for (const auto* c : all)
    w.Sample("halvec_connections_open", {{"protocol", c->Protocol}},
             static_cast<double>(c->Open.load(std::memory_order_relaxed)));
  w.Family("halvec_connections_accepted_total", "counter", "Connections accepted, by listening protocol.");
  for (const auto* c : all)
    w.Sample("halvec_connections_accepted_total", {{"protocol", c->Protocol}},
             static_cast<double>(c->Accepted.load(std::memory_order_relaxed)));
  w.Family("halvec_connections_refused_total", "counter",
           "Connections that could not be accepted, by listening protocol.");
  for (const auto* c : all)
    w.Sample("halvec_connections_refused_total", {{"protocol", c->Protocol}},
             static_cast<double>(c->Refused.load(std::memory_order_relaxed)));
}

// Takes one reading for the whole group, so procfs is read once per page.
void writeProcess(PromText& w) {
  const ProcessStat p = ReadProcessStat();
  w.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  w.Sample("process_cpu_seconds_total", p.CPUSeconds);
  w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.Sample("process_resident_memory_bytes", static_cast<double>(p.ResidentBytes));
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", static_cast<double>(p.OpenFDs));
  w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.Sample("process_max_fds", static_cast<double>(p.MaxFDs));
  w.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // Rounds to whole milliseconds: 1700000000.12345 becomes 1700000000.123.
  w.Sample("process_start_time_seconds", std::round(p.StartTime * 1000) / 1000);
}

// Taken while the program loads, before main runs.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

std::mutex buildMu;
std::string buildVersion, buildCommit;  // guarded by buildMu

// Holds the lock while writing, so version and commit come from the same SetBuildInfo call. Before
// that call both labels are present but empty.
void writeBuild(PromText& w) {
  std::lock_guard lk(buildMu);
  w.Family("halvec_build_info", "gauge", "Always 1, labelled with the version and commit of the running binary.");
  w.Sample("halvec_build_info", {{"version", buildVersion}, {"commit", buildCommit}}, 1);
}

void writePools(PromText& w) {
  w.Family("halvec_pool_buffers", "gauge", "Buffers of the byte-buffer pool, by size class and state.");
  for (std::size_t cls = 0; cls < slicepool::kClasses; ++cls) {
    // Each class holds chunks twice the size of the one before, and the chunk size serves as the
    // class's label.
    const std::size_t chunk = slicepool::kMinChunk << cls;
    // The number of chunks of this size that fit into kPageSize; used is what remains after the
    // free ones. The std::min below keeps the unsigned subtraction from wrapping round to a huge
    // number should free exceed total.
    const std::size_t total = slicepool::kPageSize / chunk;
    const std::size_t free = slicepool::FreeChunks(cls);
    const std::string size = std::to_string(chunk);
    w.Sample("halvec_pool_buffers", {{"size", size}, {"state", "used"}},
             static_cast<double>(total - std::min(free, total)));
    w.Sample("halvec_pool_buffers", {{"size", size}, {"state", "free"}}, static_cast<double>(free));
  }
  // The two counts are read one after the other and may change in between, so free can come out
  // above made; the clamp then gives 0 used instead of a wrapped value.
  const std::size_t made = packetpool::MadeRecords();
  const std::size_t free = packetpool::FreeRecords();
  w.Family("halvec_pool_packets", "gauge", "Packet records of the packet pool, by state.");
  w.Sample("halvec_pool_packets", {{"state", "used"}}, static_cast<double>(made - std::min(free, made)));
  w.Sample("halvec_pool_packets", {{"state", "free"}}, static_cast<double>(free));
}

}  // namespace

// Both strings change under one lock, so a page being written meanwhile shows either the old pair
// or the new one.
void SetBuildInfo(std::string version, std::string commit) {
  std::lock_guard lk(buildMu);
  buildVersion = std::move(version);
  buildCommit = std::move(commit);
}

// Looks the type up by exact, case-sensitive match and otherwise lowercases it. Two types may
// share a label, so whoever counts by protocol has to add up the types behind it.
std::string PlayerProtocol(std::string_view type) {
  // The subscriber types the summary shows, named as the listeners that
  // serve them are on halvec_connections_*.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"RTMP", "rtmp"}, {"FLV", "http_flv"}, {"VistrelFlv", "websocket_flv"}, {"Vistrel", "websocket_flv"},
      {"HLS", "hls"},   {"Bare", "cluster"},
  };
  for (const auto& [from, to] : kNames)
    if (type == from) return std::string(to);
  std::string out(type);
  // Changes A to Z only, independent of the locale; other bytes pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string EscapeLabelValue(std::string_view v) { return escape(v, true); }
std::string EscapeHelp(std::string_view v) { return escape(v, false); }

// Writes the header only. The caller must add this family's samples before it starts the next one;
// nothing here checks that.
void PromText::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

// Labels appear in the order given, and without labels the braces are left out: "x_total 3". The
// views in labels are used only during the call, so temporaries will do.
void PromText::Sample(std::string_view name, std::initializer_list<MetricLabel> labels, double value) {
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += fmt::format("{}=\"{}\"", k, EscapeLabelValue(v));
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += number(value);
  out_ += '\n';
}

std::optional<std::uint64_t> ParseSelfStatTicks(std::string_view text) {
  // The last closing parenthesis ends the command name even if the name holds some itself: in "42
  // (a b) (c)) S 1" the search from the right still lands just before the state.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the name: state (field 3), ... utime is field 14, stime field 15.
  const auto f = fields(text.substr(close + 1));
  // Index 0 is field 3, so fields 14 and 15 are at 11 and 12, and at least 13 fields are needed.
  if (f.size() < 13) return std::nullopt;
  auto utime = toU64(f[11]);
  auto stime = toU64(f[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

// The second field is the resident count, in pages; ReadProcessStat turns it into bytes.
std::optional<std::uint64_t> ParseStatmResidentPages(std::string_view text) {
  const auto f = fields(text);
  if (f.size() < 2) return std::nullopt;
  return toU64(f[1]);
}

// Each figure is read on its own, so one that fails leaves the others intact. Ticks are divided by
// the system's tick rate: 12 ticks at 100 per second are 0.12 s.
ProcessStat ReadProcessStat() {
  ProcessStat p;
  if (auto text = ReadWholeFile("/proc/self/stat")) {
    if (auto ticks = ParseSelfStatTicks(*text))
      p.CPUSeconds = static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  if (auto text = ReadWholeFile("/proc/self/statm")) {
    if (auto pages = ParseStatmResidentPages(*text))
      p.ResidentBytes = *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  p.OpenFDs = countOpenFDs();
  rlimit fds{};
  // An unlimited or unreadable limit leaves MaxFDs at 0, which therefore does not mean that no
  // descriptor may be opened.
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) p.MaxFDs = fds.rlim_cur;
  p.StartTime = std::chrono::duration<double>(kProcessStart.time_since_epoch()).count();
  return p;
}

void WriteStreamMetrics(PromText& w, const std::vector<RoomMetrics>& rooms, std::chrono::system_clock::time_point now) {
  // Writes the header once and then calls fn for each room, which keeps a family's samples
  // together. The header appears even when there are no rooms or fn writes nothing.
  auto each = [&](std::string_view name, std::string_view type, std::string_view help, auto&& fn) {
    w.Family(name, type, help);
    for (const auto& r : rooms) fn(r);
  };
  each("halvec_stream_received_bytes_total", "counter", "Payload bytes taken from the stream's publisher, by track.",
       [&](const RoomMetrics& r) {
         w.Sample("halvec_stream_received_bytes_total", {{"stream", r.StreamPath}, {"track", "audio"}},
                  static_cast<double>(r.Traffic.AudioBytes));
         w.Sample("halvec_stream_received_bytes_total", {{"stream", r.StreamPath}, {"track", "video"}},
                  static_cast<double>(r.Traffic.VideoBytes));
       });
  each("halvec_stream_received_packets_total", "counter", "Packets taken from the stream's publisher, by track.",
       [&](const RoomMetrics& r) {
         w.Sample("halvec_stream_received_packets_total", {{"stream", r.StreamPath}, {"track", "audio"}},
                  static_cast<double>(r.Traffic.AudioPackets));
         w.Sample("halvec_stream_received_packets_total", {{"stream", r.StreamPath}, {"track", "video"}},
                  static_cast<double>(r.Traffic.VideoPackets));
       });
  // Every protocol a player may come by, with 0 where none does, so that an
  // alert on a stream's players reaching zero has a series to fire on.
  std::set<std::string> protocols(kPlayerProtocols.begin(), kPlayerProtocols.end());
  // The set is gathered over all rooms before any sample is written, so a protocol seen on one
  // stream is listed on the others with 0.
  for (const auto& r : rooms)
    for (const auto& [type, n] : r.Players)
      if (type != kRecorderType) protocols.insert(PlayerProtocol(type));
  for (const auto& s : sources())
    if (s.Viewers) protocols.insert(PlayerProtocol(s.Protocol));
  each("halvec_stream_players", "gauge", "Players of the stream now, by protocol.", [&](const RoomMetrics& r) {
    for (const auto& protocol : protocols) {
      std::size_t players = 0;
      // Adds up the types that share a label: one Vistrel and three VistrelFlv give websocket_flv
      // 4. A sample per type would repeat the same label set, which the format does not allow.
      for (const auto& [type, n] : r.Players)
        if (type != kRecorderType && PlayerProtocol(type) == protocol) players += n;
      w.Sample("halvec_stream_players", {{"stream", r.StreamPath}, {"protocol", protocol}},
               static_cast<double>(players));
    }
  });
  each("halvec_stream_recordings", "gauge", "Recordings of the stream being written now.", [&](const RoomMetrics& r) {
    std::size_t recordings = 0;
    for (const auto& [type, n] : r.Players)
      if (type == kRecorderType) recordings += n;
    w.Sample("halvec_stream_recordings", {{"stream", r.StreamPath}}, static_cast<double>(recordings));
  });
  each(
      "halvec_stream_sent_bytes_total", "counter", "Payload bytes queued to the stream's players.",
      [&](const RoomMetrics& r) {
        w.Sample("halvec_stream_sent_bytes_total", {{"stream", r.StreamPath}}, static_cast<double>(r.Traffic.BytesOut));
      });
  each("halvec_stream_dropped_packets_total", "counter", "Packets dropped for players that fell behind.",
       [&](const RoomMetrics& r) {
         w.Sample("halvec_stream_dropped_packets_total", {{"stream", r.StreamPath}},
                  static_cast<double>(r.Traffic.Drops));
       });
  each("halvec_stream_publisher", "gauge", "1 for each published stream, labelled with its publisher's type.",
       [&](const RoomMetrics& r) {
         // A stream without a publisher gets no sample here rather than a 0.
         if (r.Published) w.Sample("halvec_stream_publisher", {{"stream", r.StreamPath}, {"type", r.Type}}, 1);
       });
  each("halvec_stream_codec", "gauge", "1 for each track of a published stream whose codec is known, labelled with it.",
       [&](const RoomMetrics& r) {
         if (!r.Published) return;
         if (!r.VideoCodec.empty())
           w.Sample("halvec_stream_codec", {{"stream", r.StreamPath}, {"track", "video"}, {"codec", r.VideoCodec}}, 1);
         if (!r.AudioCodec.empty())
           w.Sample("halvec_stream_codec", {{"stream", r.StreamPath}, {"track", "audio"}, {"codec", r.AudioCodec}}, 1);
       });
  each("halvec_stream_uptime_seconds", "gauge", "Seconds since the stream was published.", [&](const RoomMetrics& r) {
    if (!r.Published) return;
    const double up = std::chrono::duration<double>(now - r.StartTime).count();
    // StartTime is wall-clock time, so a clock set back could make the difference negative; it is
    // then shown as 0. Otherwise it is rounded to milliseconds, 12.34567 to 12.346.
    w.Sample("halvec_stream_uptime_seconds", {{"stream", r.StreamPath}}, std::max(0.0, std::round(up * 1000) / 1000));
  });
}

namespace {

std::mutex viewerSourcesMu;
std::vector<ViewerSource> viewerSources;  // guarded by viewerSourcesMu

// Returns a copy so that callers run the callbacks after the lock is released; a slow callback
// then does not hold up AddViewerSource, nor can one that calls back into this code deadlock.
std::vector<ViewerSource> sources() {
  std::lock_guard lk(viewerSourcesMu);
  return viewerSources;
}

void writeViewerRequests(PromText& w) {
  w.Family("halvec_viewer_requests_total", "counter", "HTTP requests served to viewers that share a subscriber.");
  for (const auto& s : sources()) {
    if (s.Requests)
      w.Sample("halvec_viewer_requests_total", {{"protocol", PlayerProtocol(s.Protocol)}},
               static_cast<double>(s.Requests()));
  }
  // Every stream lists its hls players, at 0 too: this tells the streams
  // that have a shared subscriber (an HLS segmenter) running.
  w.Family("halvec_viewer_streams", "gauge", "Streams whose viewers share a subscriber that runs now.");
  for (const auto& s : sources()) {
    // Counts the entries the source returns, one per stream, whatever number of viewers each of
    // them has.
    if (s.Viewers)
      w.Sample("halvec_viewer_streams", {{"protocol", PlayerProtocol(s.Protocol)}},
               static_cast<double>(s.Viewers().size()));
  }
}

}  // namespace

// The callbacks are called for as long as pages are built, so whatever they capture has to live as
// long as the process.
void AddViewerSource(ViewerSource source) {
  std::lock_guard lk(viewerSourcesMu);
  viewerSources.push_back(std::move(source));
}

// Works on copies of the rooms' figures, so the rooms themselves are untouched. A stream the
// source does not mention keeps the count it had.
void MergeViewers(std::vector<RoomMetrics>& rooms) {
  for (const auto& s : sources()) {
    if (!s.Viewers) continue;
    for (const auto& [path, n] : s.Viewers()) {
      auto room = std::find_if(rooms.begin(), rooms.end(),
                               [&wanted = path](const RoomMetrics& r) { return r.StreamPath == wanted; });
      // A path without a room is dropped; a source cannot add a stream to the page.
      if (room == rooms.end()) continue;
      auto& players = room->Players;
      auto it = std::find_if(players.begin(), players.end(), [&](const auto& p) { return p.first == s.Protocol; });
      if (it != players.end()) {
        // Replaces and does not add: one shared subscriber with 40 viewers becomes 40, not 41.
        it->second = n;
      } else {
        players.emplace_back(s.Protocol, n);
        // Keeps the list ordered by type after the new entry was put at its end.
        std::sort(players.begin(), players.end());
      }
    }
  }
}

void MergeViewerSubscribers(std::vector<RoomInfo>& rooms) {
  for (const auto& s : sources()) {
    if (!s.Subscribers) continue;
    for (auto& [path, viewers] : s.Subscribers()) {
      auto room = std::find_if(rooms.begin(), rooms.end(),
                               [&wanted = path](const RoomInfo& r) { return r.StreamPath == wanted; });
      // A subscriber list that was not built stays absent, so that readers can still tell it from
      // an empty one.
      if (room == rooms.end() || !room->SubscriberInfo) continue;
      auto& list = *room->SubscriberInfo;
      // Removes the shared subscriber by its type, then appends the viewers; the other subscribers
      // keep their order. The viewers can be moved because the callback returned a vector of its
      // own.
      std::erase_if(list, [&](const SubscriberInfo& i) { return i.Type == s.Protocol; });
      list.insert(list.end(), std::make_move_iterator(viewers.begin()), std::make_move_iterator(viewers.end()));
    }
  }
}

std::string MetricsText() {
  std::vector<RoomMetrics> rooms;
  for (const auto& room : AllRoom().All()) rooms.push_back(room->Metrics());
  // Gives the streams the same order on each page, whatever order the rooms come in.
  std::sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) { return a.StreamPath < b.StreamPath; });
  MergeViewers(rooms);
  PromText w;
  writeBuild(w);
  WriteStreamMetrics(w, rooms, std::chrono::system_clock::now());
  writeViewerRequests(w);
  writeConnections(w);
  writeProcess(w);
  writePools(w);
  return w.Text();
}

}  // namespace halvec
