#pragma once
// Test helpers shared by the HTTP-FLV and WebSocket-FLV player tests: a
// publisher, packets with known bytes, and a reader that drains a player's
// connection into fixed memory.

#include <sys/socket.h>

#include <cerrno>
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

// Reads into fixed memory until at least `want` bytes came and the line went
// quiet (the socket's receive timeout); returns the count.
inline std::size_t Drain(int fd, std::size_t want) {
  static char buf[1 << 16];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (got >= want || n == 0) return got;  // a timeout before `want` means bytes are missing
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return got;
  }
}

}  // namespace halvec::testing::player
