// Summaries as edges report them, from arbitrary text: FromJSON must refuse or
// accept without crashing, and what it accepts must write and read back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvec/summary/summary.h"

using namespace halvec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [s, err] = FromJSON(text);
  if (err) return 0;
  std::string once = ToJSON(s);
  auto [again, err2] = FromJSON(once);
  if (err2) std::abort();
  if (ToJSON(again) != once) std::abort();
  return 0;
}
