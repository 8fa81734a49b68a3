#pragma once
// The server side of the WebSocket opening handshake and the header of the
// frames a server sends (final, unmasked). Only what a write-only server needs:
// frames from the client are never parsed here.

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

inline constexpr std::uint8_t OpText = 1;
inline constexpr std::uint8_t OpBinary = 2;
inline constexpr std::size_t MaxFrameHeaderSize = 10;

// Fills the header of a final, unmasked frame with `opcode` and a payload of
// `length` bytes; returns its size: 2 up to 125 bytes, 4 up to 65 535, else 10.
std::size_t PutFrameHeader(std::span<std::uint8_t, MaxFrameHeaderSize> dst, std::uint64_t length,
                           std::uint8_t opcode = OpBinary) noexcept;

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
