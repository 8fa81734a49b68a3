#pragma once
// One clock for the whole measurement: publishers stamp and players read
// CLOCK_MONOTONIC, which every process on the machine shares.

#include <cstdint>
#include <ctime>

namespace halvec::bench {

inline std::uint64_t MonoNs() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Sleeps until the monotonic time `ns`.
inline void SleepUntilNs(std::uint64_t ns) noexcept {
  timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace halvec::bench
