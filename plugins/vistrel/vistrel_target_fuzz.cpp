// The stream path and mode of a WebSocket-FLV request target, on arbitrary
// targets; both players must agree on the stream path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/HDL/index.h"
#include "plugins/vistrel/play_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto t = halvec::vistrel::ParseTarget(target);
  if (t.StreamPath != halvec::hdl::StreamPathOf(target)) std::abort();
  if (!t.StreamPath.empty() && t.StreamPath.front() == '/') std::abort();
  if (t.StreamPath.find('?') != std::string::npos) std::abort();
  std::string_view before = target.substr(0, target.find('?'));
  if (t.FlvMode != before.ends_with(".flv")) std::abort();
  return 0;
}
