// libFuzzer target: the server's handshake answer for any C0+C1 bytes.
// It needs only the byte-level sources, so it also builds without the rest of
// the plugin (from the repository root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_SHARED plugins/rtmp/wire/handshake_fuzz.cpp
//     plugins/rtmp/wire/handshake.cpp -lcrypto halvec/base/error.cpp halvec/base/logger.cpp halvec/pool/slice.cpp -lfmt
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugins/rtmp/wire/handshake.h"

using namespace halvec::rtmp;
using halvec::Error;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Short input stands for a client that sent fewer bytes: the rest reads as zero.
  std::array<std::uint8_t, 1 + kHandshakeSize> c0c1{};
  std::memcpy(c0c1.data(), data, std::min(size, c0c1.size()));
  std::array<std::uint8_t, 1 + 2 * kHandshakeSize> answer{};
  Error err = HandshakeAnswer(c0c1, answer);
  if (err) {
    if (err != ErrC0 && err != ErrClientScheme) std::abort();
    return 0;
  }
  if (c0c1[0] != kRtmpVersion || answer[0] != kRtmpVersion) std::abort();
  std::span<const std::uint8_t, kHandshakeSize> C1(c0c1.data() + 1, kHandshakeSize);
  if (C1[4] == 0) {
    // The simple handshake echoes C1 as S2.
    if (!std::equal(C1.begin(), C1.end(), answer.begin() + 1 + kHandshakeSize)) std::abort();
    return 0;
  }
  // A digest answer: S1 carries a server digest under the client's scheme.
  SchemeResult client = validateClient(C1);
  if (!client.ok) std::abort();
  std::span<const std::uint8_t, kHandshakeSize> S1(answer.data() + 1, kHandshakeSize);
  int offset = scheme_Digest_Offset(S1, client.scheme);
  Digest want = PacketDigest(S1, offset, std::span(FMS_KEY).first(kFMSKeyTextSize));
  if (!std::equal(want.begin(), want.end(), S1.begin() + offset)) std::abort();
  return 0;
}
