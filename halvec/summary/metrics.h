#pragma once
// The metrics page: the server's figures in the Prometheus text format
// (version 0.0.4), built when scraped from counters kept elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/room.h"

namespace halvec {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One label: name and raw value (escaped when written).
using MetricLabel = std::pair<std::string_view, std::string_view>;

// Writes metric families in the text format: a family's # HELP and # TYPE
// lines, then its samples.
class PromText {
 public:
  // type: "counter" or "gauge".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<MetricLabel> labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);

// The process's own figures.
struct ProcessStat {
  double CPUSeconds = 0;  // user + system
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFDs = 0;
  std::uint64_t MaxFDs = 0;  // the soft limit; 0 when unlimited
  double StartTime = 0;      // seconds since the epoch
};

// utime + stime of /proc/self/stat in clock ticks; none when it does not parse
// (the command name in parentheses may hold spaces and parentheses).
std::optional<std::uint64_t> ParseSelfStatTicks(std::string_view text);
// The resident pages of /proc/self/statm.
std::optional<std::uint64_t> ParseStatmResidentPages(std::string_view text);
// Read now from /proc/self; what cannot be read stays 0.
ProcessStat ReadProcessStat();

// Players that no subscriber stands for: the HTTP viewers of a stream that
// share one subscriber (HLS viewers share their stream's segmenter). The
// plugin that serves them says how many each stream has now, by stream path,
// and how many requests it has served; the page lists the viewers as that
// protocol's players of the stream, in place of the shared subscriber.
struct ViewerSource {
  std::string Protocol;  // the shared subscriber's type: "HLS"
  std::function<std::vector<std::pair<std::string, std::size_t>>()> Viewers;
  std::function<std::uint64_t()> Requests;
  // Optional: each viewer described as a subscriber of its stream (its client
  // address as ID), for the summary's subscriber lists.
  std::function<std::vector<std::pair<std::string, std::vector<SubscriberInfo>>>()> Subscribers;
};
// Registered once while a plugin starts; never removed.
void AddViewerSource(ViewerSource source);
// The rooms' players with every source's viewers in place of their subscriber.
void MergeViewers(std::vector<RoomMetrics>& rooms);

// The rooms' subscriber lists (those the summary has built) with every
// source's viewers in place of their shared subscriber.
void MergeViewerSubscribers(std::vector<RoomInfo>& rooms);

// The version and commit halvec_build_info shows; set once by the program.
void SetBuildInfo(std::string version, std::string commit);

// The protocol label of a subscriber type ("FLV" -> "http_flv"): the
// listener names of halvec_connections_*, so one vocabulary runs through the
// page. Types it does not know are lowercased.
std::string PlayerProtocol(std::string_view type);

// The streams' families.
void WriteStreamMetrics(PromText& w, const std::vector<RoomMetrics>& rooms, std::chrono::system_clock::time_point now);
// The whole page: streams, connections, process and pools.
std::string MetricsText();

}  // namespace halvec
