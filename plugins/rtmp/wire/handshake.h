#pragma once
// The server side of the RTMP handshake. The answer is computed from C0+C1
// bytes alone (no socket), so it can be tested on byte vectors; Handshake runs
// it over any Asio stream.

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "halvec/base/error.h"

namespace halvec::rtmp {

namespace asio = boost::asio;

inline constexpr std::size_t kHandshakeSize = 1536;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::uint8_t kRtmpVersion = 3;

inline const Error ErrC0 = Error::New("C0 Error");
inline const Error ErrClientScheme = Error::New("Client scheme error");

// The keys of the digest handshake. A player signs C1 with the first 30 bytes of
// FP_KEY; the server signs S1 with the first 36 bytes of FMS_KEY and derives the
// S2 key from all 68.
extern const std::array<std::uint8_t, 62> FP_KEY;
extern const std::array<std::uint8_t, 68> FMS_KEY;
inline constexpr std::size_t kFPKeyTextSize = 30;
inline constexpr std::size_t kFMSKeyTextSize = 36;

using Digest = std::array<std::uint8_t, kDigestSize>;
using HandshakePacket = std::array<std::uint8_t, kHandshakeSize>;

// HMAC with SHA-256 (RFC 2104).
Digest HMAC_SHA256(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key);

int scheme0_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet);
int scheme1_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet);
// The digest offset of a packet under scheme 0 or 1; -1 for any other scheme.
int scheme_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet, int scheme);

// HMAC-SHA256 of the packet with the 32 digest bytes at `offset` cut out.
Digest PacketDigest(std::span<const std::uint8_t, kHandshakeSize> packet, int offset,
                    std::span<const std::uint8_t> key);

struct SchemeResult {
  int scheme = -1;
  Digest digest{};
  bool ok = false;
  Error err;
};

// Tests whether C1 carries a valid player digest under one scheme.
SchemeResult clientScheme(std::span<const std::uint8_t, kHandshakeSize> C1, int scheme);
// Scheme 1 first, then scheme 0; ErrClientScheme when neither validates.
SchemeResult validateClient(std::span<const std::uint8_t, kHandshakeSize> C1);

// Random server packets: S1 with time 0 and version 1.1.1.1; the 1504 random
// bytes that S2's digest is computed over.
HandshakePacket create_S1();
std::array<std::uint8_t, kHandshakeSize - kDigestSize> cerate_S2();

// Fills `answer` (S0, S1, S2: 3073 bytes) for the client's C0+C1 (1537 bytes).
// ErrC0 or ErrClientScheme mean nothing must be written to the client.
Error HandshakeAnswer(std::span<const std::uint8_t, 1 + kHandshakeSize> c0c1,
                      std::span<std::uint8_t, 1 + 2 * kHandshakeSize> answer);

// Runs the server handshake on a connected stream. Reads exactly C0+C1 and C2,
// so whatever the client sends after C2 stays in the stream for the chunk
// reader. Bytes that never arrive count as zero: a client that closes early
// fails with ErrC0, or is noticed at the first chunk read after the answer.
template <typename AsyncStream>
asio::awaitable<Error> Handshake(AsyncStream& stream) {
  std::vector<std::uint8_t> in(1 + kHandshakeSize, 0);
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
  std::vector<std::uint8_t> answer(1 + 2 * kHandshakeSize);
  if (Error err = HandshakeAnswer(std::span<const std::uint8_t, 1 + kHandshakeSize>(in.data(), in.size()),
                                  std::span<std::uint8_t, 1 + 2 * kHandshakeSize>(answer.data(), answer.size())))
    co_return err;
  if (ec) co_return Error();  // the client is gone; the first chunk read reports it
  co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error();
  // C2 is read and dropped unchecked: players differ in what they echo there.
  co_await asio::async_read(stream, asio::buffer(in.data(), kHandshakeSize),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return Error();
}

}  // namespace halvec::rtmp
