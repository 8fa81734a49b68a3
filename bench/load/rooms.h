#pragma once
// Latency per room when the players are spread over several streams: each
// room's p50 and p99, and over the rooms the median of those and the worst
// room. One room starved by the server's order of work hides in a figure
// merged over every player; it shows here.

#include <cstdint>
#include <span>
#include <vector>

#include "bench/load/histogram.h"

namespace halvec::bench {

struct RoomFigures {
  int Room = -1;
  std::uint64_t Packets = 0, Lost = 0;
  std::uint64_t P50 = 0, P99 = 0, Max = 0;  // microseconds
};

struct RoomsSummary {
  std::vector<RoomFigures> Rooms;  // every room, by number
  // Rooms without a latency sample: their players got no stamped video at all.
  int Silent = 0;
  // Over the rooms with samples; the median of an even count is the mean of the
  // middle two. Microseconds.
  double MedianP50 = 0, MedianP99 = 0;
  RoomFigures Worst;  // the room with the highest p99 (the lowest number of equals)
};

// latency[i] and lost[i] are room i's; lost may be shorter (missing rooms lost nothing).
RoomsSummary SummarizeRooms(std::span<const Histogram> latency, std::span<const std::uint64_t> lost);

// The median of values (the mean of the middle two for an even count); 0 when empty.
double Median(std::vector<double> values);

}  // namespace halvec::bench
