// The stream path of an HTTP-FLV request target, on arbitrary targets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/HDL/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string path = halvec::hdl::StreamPathOf(target);
  if (!path.empty() && path.front() == '/') std::abort();
  if (path.find('?') != std::string::npos) std::abort();
  if (path.size() > target.size()) std::abort();
  return 0;
}
