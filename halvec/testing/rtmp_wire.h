#pragma once
// Chunk-stream bytes built by hand for the tests, independently of the chunk
// encoders they check.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace halvec::rtmp::wire {

using Bytes = std::vector<std::uint8_t>;

struct Wire {
  Bytes b;
  Wire& Raw(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Wire& Data(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Wire& U24(std::uint32_t v) { return Raw({std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}); }
  Wire& U32(std::uint32_t v) {
    return Raw({std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  }
  Wire& Le32(std::uint32_t v) {
    return Raw({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  // Format 0 header on a one-byte chunk stream id.
  Wire& Fmt0(std::uint8_t csid, std::uint32_t ts, std::uint32_t len, std::uint8_t type, std::uint32_t msid) {
    return Raw({csid}).U24(ts).U24(len).Raw({type}).Le32(msid);
  }
  // One message on chunk stream 3 in chunks of `size`.
  Wire& Msg(std::uint8_t type, const Bytes& body, std::uint32_t msid = 0, std::uint32_t size = 128) {
    Fmt0(3, 0, static_cast<std::uint32_t>(body.size()), type, msid);
    for (std::size_t off = 0; off < body.size() || off == 0; off += size) {
      if (off) Raw({0xC3});
      b.insert(b.end(), body.begin() + off, body.begin() + std::min<std::size_t>(body.size(), off + size));
      if (body.empty()) break;
    }
    return *this;
  }
};

}  // namespace halvec::rtmp::wire
