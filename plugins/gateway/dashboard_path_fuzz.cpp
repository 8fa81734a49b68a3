// The dashboard's path rules on arbitrary URL paths: a file name never leaves
// the dashboard directory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugins/gateway/dashboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto file = halvec::gateway::DashboardFile(in);
  if (!file) return 0;
  if (file->empty() || file->front() != '/') std::abort();
  if (file->find('\0') != std::string::npos) std::abort();
  std::string_view rest(*file);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
