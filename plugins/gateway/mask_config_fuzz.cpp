// The configuration view's masking on arbitrary text: same length, same line
// breaks, and every byte either kept or turned into an asterisk.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/gateway/mask_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string out = halvec::gateway::MaskConfig(raw);
  if (out.size() != raw.size()) std::abort();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (out[i] == raw[i]) continue;
    if (out[i] != '*' || raw[i] == '\n' || raw[i] == '\r') std::abort();
  }
  return 0;
}
