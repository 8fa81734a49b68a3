// The canonical form of a path and percent-decoding on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvec/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = halvec::http::CleanPath(in);
  // Rooted, with no empty, "." or ".." element, and a fixed point.
  if (clean.empty() || clean.front() != '/') std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  std::string_view rest(clean);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto el = rest.substr(0, slash);
    if (el == "." || el == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (halvec::http::CleanPath(clean) != clean) std::abort();
  std::string out;
  if (halvec::http::Unescape(in, out, size % 2) && out.size() > in.size()) std::abort();
  halvec::http::DetectContentType(in);
  halvec::http::TypeByExtension(in);
  return 0;
}
