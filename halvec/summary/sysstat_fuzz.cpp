// The /proc parsers on arbitrary text.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvec/summary/sysstat.h"

using namespace halvec;

// Runs the three text parsers on one input and aborts when a result breaks its bounds, while an
// empty result passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mem = ParseMemInfo(text)) {
    double u = mem->Usage();
    // Negated, so that a NaN, which fails both comparisons, aborts too.
    if (!(u >= 0 && u <= 100) || mem->Used() > mem->Total) std::abort();
  }
  auto cpu = ParseCPUStat(text);
  if (cpu) {
    if (cpu->Busy > cpu->Total) std::abort();
    double p = CPUPercent(CPUTimes{}, *cpu);
    if (!(p >= 0 && p <= 100)) std::abort();
    // Swapped, so the counters run backwards.
    p = CPUPercent(*cpu, CPUTimes{});
    if (!(p >= 0 && p <= 100)) std::abort();
  }
  auto nets = ParseNetDev(text);
  for (const auto& n : nets) {
    if (n.Name.size() > size) std::abort();
  }
  return 0;
}
