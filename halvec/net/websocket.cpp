/*
 * Turns an HTTP request into a WebSocket connection and handles the small frames around it.
 * Upgrade has CheckHandshake judge the request, then takes the socket from the HTTP response and
 * writes the 101 answer itself. From there a caller feeds received bytes to ControlFrameReader,
 * the one piece that keeps state between calls, and builds outgoing bytes with the Put functions,
 * which write into the caller's buffer.
 */
#include "halvec/net/websocket.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

namespace halvec::ws {

namespace bhttp = beast::http;

// Uses the shortest length form that fits, high byte first: 300 is 0x012C and gives 126, 0x01,
// 0x2C. Bytes of dst past the returned size are left untouched.
std::size_t PutFrameHeader(std::span<std::uint8_t, kMaxFrameHeaderSize> dst, std::uint64_t length,
                           std::uint8_t opcode) noexcept {
  dst[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (length <= 125) {
    dst[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    dst[1] = 126;
    dst[2] = static_cast<std::uint8_t>(length >> 8);
    dst[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  dst[1] = 127;
  for (int i = 0; i < 8; ++i) dst[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

// Needs both header bytes and returns 0 for a frame to accept. The data opcodes are tested first,
// so an unmasked or fragmented text frame is answered with 1003 and not with 1002.
std::uint16_t ControlFrameReader::check() const {
  const std::uint8_t b0 = head_[0], b1 = head_[1];
  const std::uint8_t op = b0 & 0x0F;
  if (op == kOpContinuation || op == kOpText || op == kOpBinary) return kCloseUnsupportedData;
  if (b0 & 0x70) return kCloseProtocolError;  // no extension was agreed
  if (op != kOpClose && op != kOpPing && op != kOpPong) return kCloseProtocolError;
  if (!(b0 & 0x80)) return kCloseProtocolError;  // control frames are never fragmented
  if (!(b1 & 0x80)) return kCloseProtocolError;  // a client masks every frame
  // The markers 126 and 127 for longer length forms fail here too, so the four bytes after the
  // first two are always the mask.
  if ((b1 & 0x7F) > kMaxControlPayload) return kCloseProtocolError;
  return 0;
}

// Stops after one frame even if more bytes follow, so the caller must pass the rest again. A frame
// may arrive in any number of pieces, as the members remember how far it got.
ControlFrameReader::Result ControlFrameReader::Put(std::span<const std::uint8_t> in) {
  Result r;
  if (refused_) {
    r.Refuse = refused_;
    return r;
  }
  while (r.Consumed < in.size()) {
    if (headHave_ < head_.size()) {
      head_[headHave_++] = in[r.Consumed++];
      if (headHave_ == 2) {
        if ((refused_ = check())) {
          r.Refuse = refused_;
          return r;
        }
        length_ = head_[1] & 0x7F;
        have_ = 0;
      }
      // With no payload, the last mask byte completes the frame; waiting for the other branch
      // would hold it back until more input came.
      if (headHave_ < head_.size() || length_ > 0) continue;
    } else {
      const std::size_t n = std::min(length_ - have_, in.size() - r.Consumed);
      // The mask byte follows the position in the payload, not in `in`, so a split doesn't shift
      // it: payload byte 5 uses head_[3].
      for (std::size_t i = 0; i < n; ++i, ++have_) payload_[have_] = in[r.Consumed + i] ^ head_[2 + have_ % 4];
      r.Consumed += n;
      if (have_ < length_) continue;
    }
    opcode_ = head_[0] & 0x0F;
    // length_ and payload_ stay as they are, because Payload() still reads them.
    headHave_ = 0;
    r.Complete = true;
    return r;
  }
  return r;
}

namespace {

// Codes a peer may send in a close frame (RFC 6455, 7.4.1 and 7.4.2).
bool sendableCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1011 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::size_t PutCloseFrame(std::span<std::uint8_t, 4> dst, std::uint16_t code) noexcept {
  dst[0] = 0x80 | kOpClose;
  dst[1] = 2;
  dst[2] = static_cast<std::uint8_t>(code >> 8);
  dst[3] = static_cast<std::uint8_t>(code);
  return 4;
}

std::size_t PutCloseReply(std::span<std::uint8_t, 4> dst, std::span<const std::uint8_t> payload) noexcept {
  if (payload.empty()) {
    dst[0] = 0x80 | kOpClose;
    dst[1] = 0;
    return 2;
  }
  // A one-byte payload becomes code 0, which is not sendable and so turns into 1002.
  const std::uint16_t code =
      payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : std::uint16_t{0};
  return PutCloseFrame(dst, sendableCode(code) ? code : kCloseProtocolError);
}

namespace {

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  // Also writes a terminating zero, which lands on the string's own terminator. A 20-byte digest
  // gives 28 characters.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

// A key is the base64 form of 16 bytes: 22 digits, the last with its low four
// bits clear, and "==".
bool validKey(std::string_view k) {
  if (k.size() != 24 || k.substr(22) != "==") return false;
  // OpenSSL takes '=' anywhere as zero bits and skips white space at the ends.
  if (k.substr(0, 22).find_first_of("= \t\r\n") != std::string_view::npos) return false;
  unsigned char bytes[18];
  if (EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(k.data()), 24) != 18) return false;
  // 22 digits carry 132 bits, four more than 16 bytes need, and those four end up in bytes[16]. A
  // last digit Q leaves it 0; R sets it to 0x10 and is refused.
  return bytes[16] == 0;  // the low bits of the last digit, and no 17th byte
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of header `name` lists `token` (any case). A list that
// breaks the token grammar ends at the break, as for Beast's own handshake.
bool headerHasToken(const bhttp::fields& h, bhttp::field name, std::string_view token) {
  auto range = h.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (bhttp::token_list(it->value()).exists(token)) return true;
  }
  return false;
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGUID.size());
  in.append(key);
  in.append(kGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

// The first failing test decides the answer: a POST without the upgrade token gets 400, not 405.
// On success status is still 400 and means nothing.
Error CheckHandshake(const http::Request& r, std::string& accept, unsigned& status) {
  status = 400;
  if (!headerHasToken(r.Header, bhttp::field::connection, "upgrade")) return ErrNoUpgradeToken;
  if (!headerHasToken(r.Header, bhttp::field::upgrade, "websocket")) return ErrNoWebsocketToken;
  if (r.Method != "GET") {
    status = 405;
    return ErrNotGet;
  }
  if (!headerHasToken(r.Header, bhttp::field::sec_websocket_version, "13")) {
    status = 426;
    return ErrBadVersion;
  }
  auto key = r.Header.find(bhttp::field::sec_websocket_key);
  if (key == r.Header.end() || !validKey(trim(key->value()))) return ErrBadKey;
  accept = AcceptKey(trim(key->value()));
  return Error();
}

asio::awaitable<http::Socket*> Upgrade(http::Response& w, http::Request& r, Error* why) {
  std::string accept;
  unsigned status = 400;
  if (Error err = CheckHandshake(r, accept, status)) {
    if (why) *why = err;
    if (status == 426) w.Set("Sec-WebSocket-Version", "13");
    std::string text(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    co_await http::Reply(w, status, text + "\n", "text/plain; charset=utf-8");
    co_return nullptr;
  }
  http::Socket* s = co_await w.Hijack();
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  // The socket has already been taken over, so a failed write is reported only through `why` and
  // the null result, with no HTTP error reply.
  if (ec) {
    if (why) *why = Error::From(ec);
    co_return nullptr;
  }
  if (why) *why = Error();
  co_return s;
}

}  // namespace halvec::ws
