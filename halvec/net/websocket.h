#pragma once
// The server side of the WebSocket opening handshake, the header of the frames
// a server sends (final, unmasked), and a reader of the frames a player may
// send a media server: control frames only (ping, pong, close).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvec/base/error.h"
#include "halvec/net/http.h"

namespace halvec::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;
inline constexpr std::size_t kMaxFrameHeaderSize = 10;
inline constexpr std::size_t kMaxControlPayload = 125;

// Close status codes (RFC 6455, 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;  // the server is stopping
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// Reads the frames a player sends, fed whatever bytes have arrived. Only
// control frames are taken, each at most 125 bytes, so that nothing a player
// sends makes the server hold more than that: a data frame of any size, a
// frame without a mask, with reserved bits or an unknown opcode, a fragmented
// or longer control frame refuses the connection with a close status, decided
// from the frame's first two bytes.
class ControlFrameReader {
 public:
  struct Result {
    std::size_t Consumed = 0;
    bool Complete = false;     // a control frame is ready: Opcode() and Payload()
    std::uint16_t Refuse = 0;  // nonzero: close with this status and read no more
  };

  // Consumes bytes of `in` up to the end of the next complete frame. After a
  // refusal every call refuses again, consuming nothing.
  Result Put(std::span<const std::uint8_t> in);

  // The frame that completed last (unmasked payload), valid until the next Put.
  std::uint8_t Opcode() const { return opcode_; }
  std::span<const std::uint8_t> Payload() const { return {payload_.data(), length_}; }

 private:
  std::uint16_t check() const;

  std::array<std::uint8_t, 6> head_{};  // two header bytes and the mask
  std::size_t headHave_ = 0;
  std::array<std::uint8_t, kMaxControlPayload> payload_{};
  std::size_t length_ = 0;
  std::size_t have_ = 0;
  std::uint8_t opcode_ = 0;
  std::uint16_t refused_ = 0;
};

// The close frame that answers a player's close frame with `payload`: its status
// code echoed (a payload of one byte, or a code a peer may not send, answers
// with a protocol error); an empty close for an empty one. Returns the size.
std::size_t PutCloseReply(std::span<std::uint8_t, 4> dst, std::span<const std::uint8_t> payload) noexcept;

// A close frame with status `code`; returns its size (4).
std::size_t PutCloseFrame(std::span<std::uint8_t, 4> dst, std::uint16_t code) noexcept;

// Fills the header of a final, unmasked frame with `opcode` and a payload of
// `length` bytes; returns its size: 2 up to 125 bytes, 4 up to 65 535, else 10.
std::size_t PutFrameHeader(std::span<std::uint8_t, kMaxFrameHeaderSize> dst, std::uint64_t length,
                           std::uint8_t opcode = kOpBinary) noexcept;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// Why a request is not an opening handshake; each names its HTTP status.
inline const Error ErrNotGet =
    Error::New("websocket: the client is not using the websocket protocol: request method is not GET");
inline const Error ErrNoUpgradeToken = Error::New(
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
inline const Error ErrNoWebsocketToken = Error::New(
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
inline const Error ErrBadVersion =
    Error::New("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
inline const Error ErrBadKey = Error::New(
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");

// Checks the request; on success `accept` holds the Sec-WebSocket-Accept value.
// `status` is the HTTP status to refuse with (405 or 400).
Error CheckHandshake(const http::Request& r, std::string& accept, unsigned& status);

// Answers the handshake: on success the 101 response (no subprotocol, no
// extension) has been written and the connection is the caller's (the HTTP
// server closes it when the handler returns); on failure the request has been
// answered with the error status and the status text, and nullptr comes back.
asio::awaitable<http::Socket*> Upgrade(http::Response& w, http::Request& r, Error* why = nullptr);

}  // namespace halvec::ws
