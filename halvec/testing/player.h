#pragma once
// Test helpers shared by the HTTP-FLV and WebSocket-FLV player tests: a
// publisher and packets with known bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "halvec/pool/packet.h"
#include "halvec/pool/slice.h"
#include "halvec/publisher.h"

namespace halvec::testing::player {

class Publisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

// n bytes of a fixed pattern beginning with first and second.
inline std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first, std::uint8_t second) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  v[0] = first;
  if (n > 1) v[1] = second;
  return v;
}

inline AVPacket* Packet(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t ts) {
  AVPacket* p = NewAVPacket(type);
  p->Timestamp = ts;
  p->Payload = SliceOf(payload);
  return p;
}

// An AVC video packet of len zero bytes behind its frame type and packet type
// (a sequence header when the caller sets Payload[1] to 0).
inline AVPacket* Video(bool key, std::size_t len, std::uint32_t ts) {
  AVPacket* p = NewAVPacket(9);
  p->Timestamp = ts;
  p->Payload = GetSlice(len);
  std::memset(p->Payload.data(), 0, len);
  p->Payload[0] = key ? 0x17 : 0x27;
  p->Payload[1] = 1;
  return p;
}

}  // namespace halvec::testing::player
