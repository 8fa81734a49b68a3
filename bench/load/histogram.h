#pragma once
// Latency histogram: exact below 64 us, then 32 buckets per power of two
// (at most 1/32 relative error), from 0 to 2^41 us. Fixed size, so players
// record into it without allocating; threads merge theirs at the end.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvec::bench {

class Histogram {
 public:
  static constexpr int kExact = 64;
  static constexpr int kSub = 32;
  static constexpr int kTopBit = 41;
  static constexpr std::size_t kBuckets = kExact + (kTopBit - 6 + 1) * kSub;

  void Record(std::uint64_t v) noexcept;
  void Merge(const Histogram& o) noexcept;
  void Clear() noexcept { *this = Histogram(); }

  std::uint64_t Count() const noexcept { return count_; }
  std::uint64_t Max() const noexcept { return max_; }
  std::uint64_t Min() const noexcept { return count_ ? min_ : 0; }
  // The smallest recorded bucket value v such that at least p percent of the
  // samples are <= v (nearest rank), given as the bucket's upper bound clamped
  // to [Min, Max]; 0 when empty. p is clamped to [0, 100].
  std::uint64_t Percentile(double p) const noexcept;

  // Bucket index of v and the largest value of a bucket (exposed for tests).
  static std::size_t Index(std::uint64_t v) noexcept;
  static std::uint64_t Upper(std::size_t index) noexcept;

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t min_ = ~std::uint64_t{0};
};

}  // namespace halvec::bench
