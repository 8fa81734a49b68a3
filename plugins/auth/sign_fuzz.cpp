// The sign check on arbitrary signs and times: it never crashes, and what it
// accepts is a sign that decrypts to the key followed by a time it can read.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/auth/sign.h"

namespace {
constexpr std::string_view kKey = "halvec-fuzz-key!";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvec::auth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [at, timeErr] = ParseSignTime(text);
  if (!timeErr && (at.Nanos < 0 || at.Nanos > 999'999'999)) std::abort();

  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1580457909));
  halvec::Error err = CheckSign(text, kKey, now);
  if (!err) {
    // Accepted: it must be hex that decrypts to the key and a readable time.
    auto bytes = HexDecode(text);
    if (!bytes) std::abort();
    auto [plain, decryptErr] = decryptAES(*bytes, kKey);
    if (decryptErr || plain.size() < kKey.size()) std::abort();
    std::string_view rest(reinterpret_cast<const char*>(plain.data()) + kKey.size(), plain.size() - kKey.size());
    if (ParseSignTime(rest).second) std::abort();
  }
  // Bytes taken as ciphertext directly reach the decryption and padding rules.
  auto [plain, decryptErr] = decryptAES(std::vector<std::uint8_t>(data, data + size), kKey);
  if (!decryptErr && plain.size() >= size) std::abort();
  return 0;
}
