// The summary's JSON form, as the summary feed writes it once a second while
// it is watched: our streaming writer against nlohmann_json (an ordered_json
// built from the same field tables, then dumped), on a busy server of 100
// rooms with 100 players each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "halvec/summary/rfc3339.h"
#include "halvec/summary/summary_fields.h"
#include "halvec/summary/summary_json.h"

namespace halvec {
namespace {

using summary::Kind;

// Builds a fixed shape from the two counts, so 100 rooms with 100 players hold 10,000 subscriber
// records; only the times depend on when it runs.
ServerSummary busyServer(int rooms, int players) {
  const auto now = std::chrono::system_clock::now();
  ServerSummary s;
  s.Address = "192.0.2.10";
  s.Memory = {32'000, 20'480, 11'520, 36};  // a whole percentage, as happens
  s.CPUUsage = 41.25;
  s.HardDisk = {512, 300, 212, 41.4};
  s.Process = {3.75, 187, 0.58};
  s.NetWork.emplace();
  for (const char* name : {"lo", "eth0"})
    s.NetWork->push_back({name, 9'876'543'210, 123'456'789'012, 1'250'000, 96'000'000});
  s.Rooms.emplace();
  for (int r = 0; r < rooms; ++r) {
    RoomInfo room;
    room.StreamPath = "live/channel-" + std::to_string(r);
    room.StartTime = now - std::chrono::minutes(r);
    room.Type = "RTMP";
    room.VideoInfo = {90'000 + r, 7, {100, 31, 80, 45, 0, 0, 0, 8, 1280, 720}, 1'234'567'890, "avc1"};
    room.AudioInfo = {140'000 + r, 10, 44'100, 1, 1, 23'456'789, "mp4a"};
    room.SubscriberInfo.emplace();
    for (int p = 0; p < players; ++p) {
      SubscriberInfo sub;
      sub.ID = "198.51.100." + std::to_string(p % 250) + ":" + std::to_string(40'000 + p);
      sub.Type = p % 3 == 0 ? "RTMP" : p % 3 == 1 ? "FLV" : "VistrelFlv";
      sub.TotalDrop = p % 7;
      sub.TotalPacket = 200'000 + p;
      sub.BufferLength = p % 17;
      sub.SubscribeTime = now - std::chrono::seconds(p);
      sub.TotalBytes = 987'654'321 + static_cast<std::uint64_t>(p);
      // sub is not used again in this pass, so its strings can move.
      room.SubscriberInfo->push_back(std::move(sub));
    }
    s.Rooms->push_back(std::move(room));
  }
  return s;
}

template <typename R>
nlohmann::ordered_json toNlohmann(const R& r);

// Mirrors the writer's choice by kind, but builds a tree node for each value instead of writing
// text at once.
template <Kind K, typename M>
nlohmann::ordered_json valueOf(const M& v) {
  if constexpr (K == Kind::String || K == Kind::Int || K == Kind::UInt || K == Kind::Float) {
    return v;
  } else if constexpr (K == Kind::Time) {
    return FormatTime(v);
  } else if constexpr (K == Kind::Record) {
    return toNlohmann(v);
  } else if constexpr (K == Kind::List) {
    // Becomes a JSON null, as ToJSON writes for an unset list.
    if (!v) return nullptr;
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : *v) a.push_back(toNlohmann(e));
    return a;
  } else {
    if (!v) return nullptr;
    auto o = nlohmann::ordered_json::object();
    for (const auto& [name, e] : *v) o[name] = toNlohmann(e);
    return o;
  }
}

template <typename R>
nlohmann::ordered_json toNlohmann(const R& r) {
  auto o = nlohmann::ordered_json::object();
  summary::ForEachField<R>([&](const auto& f) {
    constexpr Kind kKind = std::remove_cvref_t<decltype(f)>::kKind;
    // An ordered_json object keeps its keys in order of insertion, so the field table's order
    // survives into the dump; a plain json object would sort them.
    o[f.name] = valueOf<kKind>(r.*f.member);
  });
  return o;
}

void BM_SummaryOurWriter(benchmark::State& state) {
  // Built once outside the timed loop, so just the writing is measured.
  const ServerSummary s = busyServer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ToJSON(s);
    bytes = text.size();
    // Makes the text count as used, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(text.data());
  }
  // s does not change between passes, so the size of the last text stands for each of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_SummaryNlohmann(benchmark::State& state) {
  const ServerSummary s = busyServer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto dump = [&s] {
    // No indentation, UTF-8 left unescaped, and bad UTF-8 replaced where the default handler would
    // throw.
    return toNlohmann(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each pass builds the tree anew and then dumps it, so both costs are in the figure.
    std::string text = dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // nlohmann writes a whole double as "36.0" where ours writes "36".
  state.counters["same_text"] = dump() == ToJSON(s) ? 1 : 0;
}

BENCHMARK(BM_SummaryOurWriter)->Args({1, 1})->Args({100, 100})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryNlohmann)->Args({1, 1})->Args({100, 100})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvec
