/*
 * Reduces each stream's latency histogram to percentiles, then summarizes those across rooms,
 * keeping silent rooms in the list but out of the medians and the worst pick.
 */
#include "bench/load/rooms.h"

#include <algorithm>

namespace halvec::bench {

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::size_t mid = values.size() / 2;
  // Nothing before mid is now larger than values[mid], so an even count finds its lower middle as
  // the maximum there: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  double hi = values[mid];
  if (values.size() % 2) return hi;
  double lo = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lo + hi) / 2;
}

RoomsSummary SummarizeRooms(std::span<const Histogram> latency, std::span<const std::uint64_t> lost) {
  RoomsSummary s;
  std::vector<double> p50, p99;
  for (std::size_t i = 0; i < latency.size(); ++i) {
    const Histogram& h = latency[i];
    RoomFigures f;
    f.Room = static_cast<int>(i);
    f.Packets = h.Count();
    f.Lost = i < lost.size() ? lost[i] : 0;
    if (h.Count() == 0) {
      ++s.Silent;
    } else {
      f.P50 = h.Percentile(50);
      f.P99 = h.Percentile(99);
      f.Max = h.Max();
      p50.push_back(static_cast<double>(f.P50));
      p99.push_back(static_cast<double>(f.P99));
      // Strictly greater keeps the lowest number on a tie.
      if (s.Worst.Room < 0 || f.P99 > s.Worst.P99) s.Worst = f;
    }
    s.Rooms.push_back(f);
  }
  s.MedianP50 = Median(std::move(p50));
  s.MedianP99 = Median(std::move(p99));
  return s;
}

}  // namespace halvec::bench
