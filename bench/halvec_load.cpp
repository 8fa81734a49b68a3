// halvec-load: publishes a synthetic (or recorded) stream over RTMP and plays it
// back with many players over RTMP, HTTP-FLV or WebSocket-FLV, measuring loss,
// latency and throughput. Every target must be a loopback address.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/load/hls_play.h"
#include "bench/load/play.h"
#include "bench/load/publish.h"

using namespace halvec::bench;

namespace {

// Nothing runs longer than this, whatever the options say.
constexpr double kMaxSeconds = 3600;

void usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  halvec-load publish rtmp://127.0.0.1:1935/live/test [--bitrate 1000000] [--fps 25] [--gop 2]\n"
               "              [--no-audio] [--duration 60] [--file x.flv] [--chunk-size 4096]\n"
               "              [--streams 1] [--threads N]\n"
               "              [--codec hevc|av1|vp9 [--audio opus] [--classic-hevc] [--size 640x360]\n"
               "               [--media-dir DIR] [--save sent.flv]]: real streams made once by ffmpeg, in\n"
               "              enhanced tags (HEVC with --classic-hevc in codec id 12 tags); no latency stamps\n"
               "  halvec-load play URL [--clients 100] [--rate 200] [--duration 20] [--threads N]\n"
               "              [--ready-timeout 30] [--settle 2] [--idle-poll-us 250] [--idle-polls 40]\n"
               "              [--streams 1]\n"
               "  halvec-load hls http://host:port/<stream path> [--clients 100] [--rate 200] [--duration 20]\n"
               "              [--threads N] [--own-addresses]: low-latency HLS viewers, a blocking reload per part,\n"
               "              every part fetched; --own-addresses: each from a loopback address of its own\n"
               "  --streams R: publish streams test0 ... test<R-1> of the URL's stream (one connection each);\n"
               "              play them with player i on stream i %% R, latency reported per room as well.\n"
               "  URL: rtmp://host[:port]/app/stream, http://host[:port]/path.flv, ws://host[:port]/path[.flv],\n"
               "       or rtmps, https, wss for the same over TLS (the certificate is not checked)\n"
               "  play prints a JSON object on stdout and a summary on stderr.\n");
}

// Accepts s when strtod consumes the whole string: "25" leaves end on the terminator, "12x" leaves
// it on the x and fails. An empty string also leaves end on the terminator, so it needs its own
// test. out is written even when the result is false.
bool number(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0 && !s.empty();
}

// Raises the open-file limit to one descriptor per connection plus 64 spare ones: need 1000 asks
// for 1064. A limit that is already high enough stays as it is. Failure is not reported, so later
// connects may still run out of descriptors.
void raiseFileLimit(int need) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t want = static_cast<rlim_t>(need) + 64;
  if (rl.rlim_cur >= want) return;
  // Whichever way the inner choice goes, the outer min brings the soft limit to want. The hard
  // limit is raised along with it when it is lower, because a soft limit above the hard one is
  // rejected.
  rl.rlim_cur = std::min(want > rl.rlim_max ? want : rl.rlim_max, want);
  if (rl.rlim_max < want) rl.rlim_max = want;
  // Raising the hard limit takes privilege. Without it the call fails and changes nothing, so the
  // limits are read again, which undoes the edits to rl, and the soft limit goes up to the
  // existing hard limit instead.
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Gives the protocol its name for the JSON and the summary. flv matters for WebSocket alone, where
// it separates the two formats a player can receive.
std::string protoName(Protocol p, bool flv) {
  switch (p) {
    case Protocol::RTMP:
      return "rtmp";
    case Protocol::HTTP:
      return "http-flv";
    case Protocol::WS:
      return flv ? "ws-flv" : "ws";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
    return 2;
  }
  std::string mode = argv[1];
  auto [url, uerr] = ParseURL(argv[2]);
  if (uerr) {
    std::fprintf(stderr, "halvec-load: %s: %s\n", argv[2], uerr.String().c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  PublishOptions po;
  PlayOptions pl;
  pl.Target = url;
  pl.TargetText = argv[2];
  po.Target = url;
  bool ownAddresses = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-audio") {
      po.Synth.Audio = false;
      continue;
    }
    if (a == "--classic-hevc") {
      po.Media.Classic = true;
      continue;
    }
    if (a == "--own-addresses") {
      ownAddresses = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "halvec-load: %s needs a value\n", a.c_str());
      return 2;
    }
    const std::string& v = args[++i];
    double x = 0;
    if (a == "--file") {
      po.File = v;
      continue;
    }
    if (a == "--codec") {
      if (!ParseVideoCodec(v, po.Media.Video)) {
        std::fprintf(stderr, "halvec-load: --codec: hevc, av1 or vp9, not %s\n", v.c_str());
        return 2;
      }
      continue;
    }
    if (a == "--audio") {
      if (v != "opus") {
        std::fprintf(stderr, "halvec-load: --audio: only opus\n");
        return 2;
      }
      po.Media.Opus = true;
      continue;
    }
    if (a == "--media-dir") {
      po.Media.Dir = v;
      continue;
    }
    if (a == "--save") {
      po.Save = v;
      continue;
    }
    if (a == "--size") {
      int w = 0, h = 0;
      if (std::sscanf(v.c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > 3840 || h > 2160 || w % 2 || h % 2) {
        std::fprintf(stderr, "halvec-load: --size: WIDTHxHEIGHT, even, 16 to 3840x2160\n");
        return 2;
      }
      po.Media.Width = w;
      po.Media.Height = h;
      continue;
    }
    if (!number(v, x) || x < 0) {
      std::fprintf(stderr, "halvec-load: %s: not a number: %s\n", a.c_str(), v.c_str());
      return 2;
    }
    if (a == "--bitrate") po.Synth.Bitrate = x;
    else if (a == "--fps" && x > 0) po.Synth.FPS = x;
    else if (a == "--gop" && x > 0) po.Synth.GOP = x;
    else if (a == "--audio-bitrate") po.Synth.AudioBitrate = x;
    else if (a == "--chunk-size" && x >= 128 && x <= 65536) po.ChunkSize = static_cast<std::uint32_t>(x);
    else if (a == "--duration") po.Duration = pl.Duration = std::min(x, kMaxSeconds);
    else if (a == "--clients" && x >= 1 && x <= 1000000) pl.Clients = static_cast<int>(x);
    else if (a == "--rate" && x > 0) pl.Rate = x;
    else if (a == "--threads") pl.Threads = po.Threads = static_cast<int>(x);
    else if (a == "--streams" && x >= 1 && x <= 100000) pl.Streams = po.Streams = static_cast<int>(x);
    else if (a == "--ready-timeout") pl.ReadyTimeout = std::min(x, kMaxSeconds);
    else if (a == "--settle") pl.Settle = std::min(x, kMaxSeconds);
    else if (a == "--idle-poll-us") pl.IdlePollUs = std::min(x, 100000.0);
    else if (a == "--idle-polls") pl.IdlePolls = static_cast<int>(x);
    else {
      std::fprintf(stderr, "halvec-load: unknown or out-of-range option %s %s\n", a.c_str(), v.c_str());
      return 2;
    }
  }

  if (mode == "publish") {
    po.Media.FPS = po.Synth.FPS;
    po.Media.GOP = po.Synth.GOP;
    po.Media.Bitrate = po.Synth.Bitrate;
    if (po.Media.Dir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      po.Media.Dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvec-load-media";
    }
    if (url.Proto != Protocol::RTMP) {
      std::fprintf(stderr, "halvec-load: publish needs an rtmp:// url\n");
      return 2;
    }
    raiseFileLimit(po.Streams);
    auto [r, err] = RunPublish(po, [](const std::string& s) { std::fprintf(stderr, "halvec-load: %s\n", s.c_str()); });
    std::fprintf(stderr, "halvec-load: published %llu frames, %.1f MB in %.1f s; %llu late (max %.1f ms)\n",
                 static_cast<unsigned long long>(r.Frames), static_cast<double>(r.Bytes) / 1e6, r.Seconds,
                 static_cast<unsigned long long>(r.Late), r.MaxLateMs);
    if (err) {
      std::fprintf(stderr, "halvec-load: %s\n", err.String().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "hls") {
    if (url.Proto != Protocol::HTTP) {
      std::fprintf(stderr, "halvec-load: hls needs an http:// url\n");
      return 2;
    }
    raiseFileLimit(pl.Clients);
    HLSPlayOptions ho;
    ho.Target = url;
    ho.Clients = pl.Clients;
    ho.Rate = pl.Rate;
    ho.Duration = pl.Duration;
    ho.Threads = pl.Threads;
    ho.OwnAddresses = ownAddresses;
    HLSPlayResult r = RunHLSPlay(ho);
    nlohmann::ordered_json j;
    j["url"] = pl.TargetText;
    j["protocol"] = "ll-hls";
    j["clients"] = r.Clients;
    j["playing"] = r.Playing;
    j["failed"] = r.Failed;
    j["parts"] = r.Parts;
    j["requests"] = r.Requests;
    j["bytes"] = r.Bytes;
    j["gaps"] = r.Gaps;
    j["errors"] = r.Errors;
    j["seconds"] = r.Seconds;
    j["load_threads"] = r.Threads;
    j["load_cpu_cores"] = r.CPUCores;
    std::cout << j.dump() << std::endl;
    std::fprintf(stderr, "halvec-load: ll-hls x%d: %d playing, %d failed; %llu parts, %llu requests, %llu gaps\n",
                 r.Clients, r.Playing, r.Failed, static_cast<unsigned long long>(r.Parts),
                 static_cast<unsigned long long>(r.Requests), static_cast<unsigned long long>(r.Gaps));
    for (auto& [k, v] : r.Errors) std::fprintf(stderr, "halvec-load: error x%d: %s\n", v, k.c_str());
    return r.Failed ? 1 : 0;
  }
  if (mode != "play") {
    usage();
    return 2;
  }

  raiseFileLimit(pl.Clients);
  PlayResult r = RunPlay(pl, [](const std::string& e) {
    std::fprintf(stderr, "halvec-load: %s\n", e.c_str());
    std::fflush(stderr);
  });
  const double ms = 1e-3;  // histogram is in microseconds
  double mbps = r.Window > 0 ? static_cast<double>(r.Bytes) * 8 / r.Window / 1e6 : 0;
  nlohmann::ordered_json j;
  j["url"] = pl.TargetText;
  j["protocol"] = protoName(url.Proto, url.FlvMode);
  j["clients"] = r.Clients;
  j["connected"] = r.Connected;
  j["playing"] = r.Playing;
  j["failed"] = r.Failed;
  j["dropped"] = r.Dropped;
  j["playing_at_end"] = r.PlayingAtEnd;
  j["errors"] = r.Errors;
  j["window_s"] = r.Window;
  j["bytes"] = r.Bytes;
  j["mbps"] = mbps;
  j["video_packets"] = r.Video;
  j["lost"] = r.Lost;
  j["reordered"] = r.Reordered;
  if (r.Latency.Count()) {
    j["latency_ms"] = {{"p50", static_cast<double>(r.Latency.Percentile(50)) * ms},
                       {"p99", static_cast<double>(r.Latency.Percentile(99)) * ms},
                       {"max", static_cast<double>(r.Latency.Max()) * ms}};
  } else {
    j["latency_ms"] = nullptr;
  }
  if (r.FirstKeyFrame.Count()) {
    j["first_key_frame_ms"] = {{"count", r.FirstKeyFrame.Count()},
                               {"min", static_cast<double>(r.FirstKeyFrame.Min()) * ms},
                               {"p50", static_cast<double>(r.FirstKeyFrame.Percentile(50)) * ms},
                               {"max", static_cast<double>(r.FirstKeyFrame.Max()) * ms}};
  } else {
    j["first_key_frame_ms"] = nullptr;
  }
  RoomsSummary rooms;
  if (!r.RoomLatency.empty()) {
    rooms = SummarizeRooms(r.RoomLatency, r.RoomLost);
    auto room = [&](const RoomFigures& f) {
      return nlohmann::ordered_json{{"room", f.Room},
                                    {"packets", f.Packets},
                                    {"lost", f.Lost},
                                    {"p50", static_cast<double>(f.P50) * ms},
                                    {"p99", static_cast<double>(f.P99) * ms},
                                    {"max", static_cast<double>(f.Max) * ms}};
    };
    nlohmann::ordered_json each = nlohmann::ordered_json::array();
    for (const RoomFigures& f : rooms.Rooms) each.push_back(room(f));
    j["rooms"] = {{"count", rooms.Rooms.size()},
                  {"silent", rooms.Silent},
                  {"median_p50_ms", rooms.MedianP50 * ms},
                  {"median_p99_ms", rooms.MedianP99 * ms},
                  {"worst", rooms.Worst.Room >= 0 ? room(rooms.Worst) : nullptr},
                  {"each", each}};
  }
  j["load_threads"] = r.Threads;
  j["load_cpus"] = r.AllowedCPUs;
  j["load_cpu_cores"] = r.CPUCores;
  j["load_thread_max_busy"] = r.MaxThreadBusy;
  j["load_saturated"] = r.Saturated;
  j["warnings"] = r.Warnings;
  std::cout << j.dump() << std::endl;

  std::fprintf(
      stderr,
      "halvec-load: %s x%d: %d connected, %d playing, %d failed, %d dropped; %.1f Mbit/s over %.1f s\n"
      "halvec-load: video %llu packets, %llu lost, %llu reordered; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
      "halvec-load: load side %.2f cores on %d threads (busiest %.0f%%)\n",
      protoName(url.Proto, url.FlvMode).c_str(), r.Clients, r.Connected, r.Playing, r.Failed, r.Dropped, mbps, r.Window,
      static_cast<unsigned long long>(r.Video), static_cast<unsigned long long>(r.Lost),
      static_cast<unsigned long long>(r.Reordered), static_cast<double>(r.Latency.Percentile(50)) * ms,
      static_cast<double>(r.Latency.Percentile(99)) * ms, static_cast<double>(r.Latency.Max()) * ms, r.CPUCores,
      r.Threads, r.MaxThreadBusy * 100);
  if (r.FirstKeyFrame.Count()) {
    std::fprintf(stderr, "halvec-load: connect to first key frame, %llu players: p50 %.2f ms, max %.2f ms\n",
                 static_cast<unsigned long long>(r.FirstKeyFrame.Count()),
                 static_cast<double>(r.FirstKeyFrame.Percentile(50)) * ms,
                 static_cast<double>(r.FirstKeyFrame.Max()) * ms);
  }
  if (!r.RoomLatency.empty()) {
    std::fprintf(stderr,
                 "halvec-load: %zu rooms, %d silent: median room p50 %.2f ms, p99 %.2f ms; worst room %d: p99 %.2f ms, "
                 "%llu lost\n",
                 rooms.Rooms.size(), rooms.Silent, rooms.MedianP50 * ms, rooms.MedianP99 * ms, rooms.Worst.Room,
                 static_cast<double>(rooms.Worst.P99) * ms, static_cast<unsigned long long>(rooms.Worst.Lost));
  }
  for (auto& [k, v] : r.Errors) std::fprintf(stderr, "halvec-load: error x%d: %s\n", v, k.c_str());
  for (auto& w : r.Warnings) std::fprintf(stderr, "halvec-load: WARNING: %s\n", w.c_str());
  return 0;
}
