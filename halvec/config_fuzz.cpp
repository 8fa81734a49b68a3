// Settings decoding of arbitrary TOML text: parse, then fill a text field and a
// list field the way plugins declare them.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/config.h"

using namespace halvec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [cfg, err] = Config::Parse(text);
  if (err) {
    if (err.Text().empty()) std::abort();
    return 0;
  }
  for (const char* name : {"RTMP", "QoS", "Cluster", "rtmp"}) {
    std::string addr = "unchanged", master = "unchanged";
    std::vector<std::string> suffix{"unchanged"};
    std::vector<SettingField> fields{{"ListenAddr", &addr}, {"Master", &master}, {"Suffix", &suffix}};
    Error derr = cfg.Decode(name, fields);
    if (!cfg.Has(name) && (addr != "unchanged" || master != "unchanged" || suffix.size() != 1)) std::abort();
    if (derr && (addr != "unchanged" || master != "unchanged" || suffix != std::vector<std::string>{"unchanged"})) {
      std::abort();  // a refused section changes no field
    }
  }
  return 0;
}
