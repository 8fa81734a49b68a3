/*
 * Counts values in fixed buckets and reads percentiles back by walking the counts upward to the
 * wanted rank. Recording and reading agree only while Index and Upper stay inverse, so a change to
 * one needs the other. The exact minimum and maximum are kept beside the buckets and bound the
 * rounded result.
 */
#include "bench/load/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace halvec::bench {

std::size_t Histogram::Index(std::uint64_t v) noexcept {
  if (v < static_cast<std::uint64_t>(kExact)) return static_cast<std::size_t>(v);
  int msb = 63 - std::countl_zero(v);
  if (msb > kTopBit) return kBuckets - 1;
  int shift = msb - 5;  // keeps the top 6 bits: 32 ... 63
  std::uint64_t top = v >> shift;
  // For 100, msb is 6, shift is 1 and top is 50, so the index is 64 + 0 + 18 = 82, and Upper(82)
  // gives (51 << 1) - 1 = 101.
  return static_cast<std::size_t>(kExact + (shift - 1) * kSub + static_cast<int>(top - kSub));
}

std::uint64_t Histogram::Upper(std::size_t index) noexcept {
  if (index < static_cast<std::size_t>(kExact)) return index;
  std::size_t rel = index - kExact;
  int shift = static_cast<int>(rel / kSub) + 1;
  std::uint64_t top = rel % kSub + kSub;
  return ((top + 1) << shift) - 1;
}

void Histogram::Record(std::uint64_t v) noexcept {
  ++counts_[Index(v)];
  ++count_;
  max_ = std::max(max_, v);
  min_ = std::min(min_, v);
}

void Histogram::Merge(const Histogram& o) noexcept {
  for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
  count_ += o.count_;
  max_ = std::max(max_, o.max_);
  min_ = std::min(min_, o.min_);
}

std::uint64_t Histogram::Percentile(double p) const noexcept {
  if (count_ == 0) return 0;
  p = std::clamp(p, 0.0, 100.0);
  auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= rank) return std::clamp(Upper(i), min_, max_);
  }
  return max_;
}

}  // namespace halvec::bench
