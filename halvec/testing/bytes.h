#pragma once
// Byte vectors for the media-format tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace halvec::testbytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace halvec::testbytes
