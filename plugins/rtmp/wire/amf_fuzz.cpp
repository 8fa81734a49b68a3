// libFuzzer target: the AMF0 decoder on any bytes, values read one after another
// until the buffer ends or a value fails.
// It needs only the byte-level sources, so it also builds without the rest of
// the plugin (from the repository root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_SHARED plugins/rtmp/wire/amf_fuzz.cpp
//     plugins/rtmp/wire/amf.cpp halvec/base/error.cpp halvec/base/logger.cpp halvec/pool/slice.cpp -lfmt
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/rtmp/wire/amf.h"

using namespace halvec::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AMF a = newAMFDecoder(std::span<const std::uint8_t>(data, size));
  while (a.Len() > 0) {
    const std::size_t before = a.Len();
    auto [value, err] = a.decodeObject();
    if (a.Len() > before) std::abort();
    if (err) break;
    if (a.Len() == before) std::abort();  // a decoded value always takes its marker
    // Whatever decoded must encode again without failing.
    if (const auto* obj = value.Get<AMFObjects>()) {
      AMF out = newAMFEncoder();
      if (out.encodeObject(*obj)) std::abort();
    }
  }
  return 0;
}
