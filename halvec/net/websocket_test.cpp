/*
 * Checks the handshake and frame code against tables of exact bytes, without a network. Frame
 * headers, accept values and close replies are compared directly. For the reader, clientFrame
 * builds frames as a client would send them, cat strings them together, and readAll feeds them to
 * a ControlFrameReader in pieces and collects the frames and the refusal, so the same input can be
 * tried at every split.
 */
#include "halvec/net/websocket.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvec::ws {
namespace {

// The lengths sit on both sides of each change of form: 125 and 126, then 65535 and 65536. The
// larger ones show the byte order: 70015 is 0x01117F and fills the last three of eight length
// bytes. The text case shows that the opcode is passed through.
TEST(WebSocket, FrameHeaderBytes) {
  struct Case {
    std::uint64_t length;
    std::uint8_t opcode;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {0, kOpBinary, {0x82, 0x00}},
      {5, kOpBinary, {0x82, 0x05}},
      {13, kOpBinary, {0x82, 0x0D}},
      {125, kOpBinary, {0x82, 0x7D}},
      {126, kOpBinary, {0x82, 0x7E, 0x00, 0x7E}},
      {300, kOpBinary, {0x82, 0x7E, 0x01, 0x2C}},
      {65535, kOpBinary, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, kOpBinary, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {70015, kOpBinary, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x7F}},
      {0x1'0000'0005ULL, kOpBinary, {0x82, 0x7F, 0, 0, 0, 0x01, 0, 0, 0, 0x05}},
      {3, kOpText, {0x81, 0x03}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxFrameHeaderSize> buf{};
    std::size_t n = PutFrameHeader(buf, c.length, c.opcode);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), c.want) << c.length;
  }
}

TEST(WebSocket, AcceptKey) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each case gives the error expected from the first test that fails, so a request with no headers
// at all reports the missing upgrade token. The status column is compared only for failures.
TEST(WebSocket, CheckHandshake) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    Error want;
    unsigned status;
  };
  const std::pair<std::string, std::string> conn{"Connection", "Upgrade"};
  const std::pair<std::string, std::string> upg{"Upgrade", "websocket"};
  const std::pair<std::string, std::string> ver{"Sec-WebSocket-Version", "13"};
  const std::pair<std::string, std::string> key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
  std::vector<Case> cases = {
      {"complete", "GET", {conn, upg, ver, key}, Error(), 0},
      {"tokens in lists and any case",
       "GET",
       {{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}, ver, key},
       Error(),
       0},
      {"empty list elements and white space", "GET", {{"Connection", ", ,\tUpgrade "}, upg, ver, key}, Error(), 0},
      {"token in a second field", "GET", {{"Connection", "keep-alive"}, conn, upg, ver, key}, Error(), 0},
      {"version among others", "GET", {conn, upg, {"Sec-WebSocket-Version", "8, 13"}, key}, Error(), 0},
      // The list ends where it stops being a token list.
      {"token after a broken element",
       "GET",
       {{"Connection", "keep alive, Upgrade"}, upg, ver, key},
       ErrNoUpgradeToken,
       400},
      {"plain request", "GET", {}, ErrNoUpgradeToken, 400},
      {"no Upgrade", "GET", {conn, ver, key}, ErrNoWebsocketToken, 400},
      {"other protocol", "GET", {conn, {"Upgrade", "h2c"}, ver, key}, ErrNoWebsocketToken, 400},
      {"POST", "POST", {conn, upg, ver, key}, ErrNotGet, 405},
      {"old version", "GET", {conn, upg, {"Sec-WebSocket-Version", "8"}, key}, ErrBadVersion, 426},
      {"no version", "GET", {conn, upg, key}, ErrBadVersion, 426},
      {"no key", "GET", {conn, upg, ver}, ErrBadKey, 400},
      {"short key", "GET", {conn, upg, ver, {"Sec-WebSocket-Key", "abc="}}, ErrBadKey, 400},
      {"key not base64", "GET", {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ!=="}}, ErrBadKey, 400},
      {"key of 17 bytes", "GET", {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR=="}}, ErrBadKey, 400},
      {"key with = inside", "GET", {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZS=ub25jZQ=="}}, ErrBadKey, 400},
      {"key with a space inside",
       "GET",
       {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBs ZSBub25jZQ=="}},
       ErrBadKey,
       400},
      {"key of base64url digits",
       "GET",
       {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ-=="}},
       ErrBadKey,
       400},
      {"key with a byte above ASCII",
       "GET",
       {conn, upg, ver, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ\xc3=="}},
       ErrBadKey,
       400},
      {"key with spaces around",
       "GET",
       {conn, upg, ver, {"Sec-WebSocket-Key", " dGhlIHNhbXBsZSBub25jZQ== "}},
       Error(),
       0},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = c.method;
    // insert adds a field beside one of the same name, where set would replace it; the case with
    // two Connection fields depends on that.
    for (const auto& [k, v] : c.headers) r.Header.insert(k, v);
    std::string accept;
    unsigned status = 0;
    Error got = CheckHandshake(r, accept, status);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text();
    if (!c.want) {
      // Each accepted case carries the same key, so one value fits all. It also shows that spaces
      // around a key are dropped before hashing.
      EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << c.name;
    } else {
      EXPECT_EQ(status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvec::ws

namespace halvec::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame as a client sends it: masked with `mask`, the length in the form it needs.
Bytes clientFrame(std::uint8_t b0, const Bytes& payload, bool masked = true,
                  std::array<std::uint8_t, 4> mask = {0x37, 0xFA, 0x21, 0x3D}) {
  // The first byte is taken as given, so that cases can leave out the final bit, set reserved bits
  // or use unknown opcodes.
  Bytes f = {b0};
  const std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<std::uint8_t>(m | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.insert(f.end(), {static_cast<std::uint8_t>(m | 126), static_cast<std::uint8_t>(payload.size() >> 8),
                       static_cast<std::uint8_t>(payload.size())});
  } else {
    f.push_back(static_cast<std::uint8_t>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> (8 * i)));
  }
  if (masked) f.insert(f.end(), mask.begin(), mask.end());
  // Payload byte i is combined with mask byte i % 4: with the default mask, 'h' (0x68) is sent as
  // 0x68 ^ 0x37 = 0x5F.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
  return f;
}

// Joins frames into one run of bytes, as when several arrive in a single read.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns a copy of the payload, so it stays valid after the reader moves on.
struct Event {
  std::uint8_t opcode;
  Bytes payload;
  friend bool operator==(const Event&, const Event&) = default;
};

// Every frame the reader gives for `in` fed in pieces split at `cut` (0: whole,
// 1: byte by byte), and the refusal it ends with.
std::pair<std::vector<Event>, std::uint16_t> readAll(const Bytes& in, std::size_t cut) {
  ControlFrameReader r;
  std::vector<Event> got;
  std::vector<std::span<const std::uint8_t>> pieces;
  // A cut of 1 means single bytes throughout, not a split after the first byte, so the reader has
  // to keep its place between calls at each point of a frame. A cut at or past the end leaves the
  // input whole.
  if (cut == 1) {
    for (std::size_t i = 0; i < in.size(); ++i) pieces.emplace_back(in.data() + i, 1);
  } else if (cut == 0 || cut >= in.size()) {
    pieces.emplace_back(in.data(), in.size());
  } else {
    pieces.emplace_back(in.data(), cut);
    pieces.emplace_back(in.data() + cut, in.size() - cut);
  }
  for (auto piece : pieces) {
    // Put stops at the end of a frame, so a piece that holds several frames takes several calls,
    // each starting where the last one stopped.
    while (!piece.empty()) {
      auto res = r.Put(piece);
      piece = piece.subspan(res.Consumed);
      // Frames completed before the refusal are still returned, as the case of a binary frame
      // after a ping expects.
      if (res.Refuse) return {got, res.Refuse};
      if (!res.Complete) {
        // Without a complete frame or a refusal, the reader must have taken in everything it was
        // given.
        EXPECT_TRUE(piece.empty());
        break;
      }
      // Copied at once, because the reader's view is good only until the next Put.
      got.push_back({r.Opcode(), Bytes(r.Payload().begin(), r.Payload().end())});
    }
  }
  return {got, 0};
}

TEST(ControlFrameReader, FramesAndRefusalsAtEverySplit) {
  const Bytes ping = {'h', 'i'};
  const Bytes max(125, 0xA5);
  const Bytes closeNormal = {0x03, 0xE8, 'b', 'y', 'e'};
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Event> want;
    std::uint16_t refuse;
  };
  // The first byte selects the rule under test. 0x89 is a final ping; 0x09 lacks the final bit,
  // 0xC9 sets a reserved bit, and 0x83 and 0x8B carry opcodes the reader doesn't know. These
  // faults end in 1002, while data opcodes end in 1003. The 125-byte ping is the largest accepted,
  // and one byte more is refused.
  const std::vector<Case> cases = {
      {"ping", clientFrame(0x89, ping), {{kOpPing, ping}}, 0},
      {"empty ping, pong, close",
       cat({clientFrame(0x89, {}), clientFrame(0x8A, {1, 2, 3}), clientFrame(0x88, closeNormal)}),
       {{kOpPing, {}}, {kOpPong, {1, 2, 3}}, {kOpClose, closeNormal}},
       0},
      {"125 bytes", clientFrame(0x89, max), {{kOpPing, max}}, 0},
      {"mask of zero", clientFrame(0x89, ping, true, {0, 0, 0, 0}), {{kOpPing, ping}}, 0},
      {"126 bytes of ping", clientFrame(0x89, Bytes(126, 1)), {}, kCloseProtocolError},
      {"unmasked", clientFrame(0x89, ping, false), {}, kCloseProtocolError},
      {"fragmented ping", clientFrame(0x09, ping), {}, kCloseProtocolError},
      {"reserved bit", clientFrame(0xC9, ping), {}, kCloseProtocolError},
      {"reserved opcode", clientFrame(0x83, ping), {}, kCloseProtocolError},
      {"reserved control opcode", clientFrame(0x8B, ping), {}, kCloseProtocolError},
      {"text", clientFrame(0x81, {'x'}), {}, kCloseUnsupportedData},
      {"binary after a ping",
       cat({clientFrame(0x89, ping), clientFrame(0x82, {1})}),
       {{kOpPing, ping}},
       kCloseUnsupportedData},
      {"continuation", clientFrame(0x00, {1}), {}, kCloseUnsupportedData},
  };
  for (const auto& c : cases) {
    // The outcome may not depend on how the bytes arrive. A masked ping of "hi" is 2 + 4 + 2 = 8
    // bytes, so it runs nine times, with cuts 0 to 8.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      auto [got, refuse] = readAll(c.in, cut);
      EXPECT_EQ(got, c.want) << c.name << " cut " << cut;
      EXPECT_EQ(refuse, c.refuse) << c.name << " cut " << cut;
    }
  }
}

// A frame of 2 MiB is refused at its first two bytes: nothing of it is held.
TEST(ControlFrameReader, HugeFrameRefusedAtOnce) {
  // 0xFF is the mask bit with the marker 127, and the next eight bytes hold the length 0x200000.
  // Only 2 of these 10 bytes may be consumed, so the length is not even read.
  Bytes head = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x20, 0, 0};
  ControlFrameReader r;
  auto res = r.Put(head);
  EXPECT_EQ(res.Refuse, kCloseUnsupportedData);
  EXPECT_EQ(res.Consumed, 2u);
  res = r.Put(head);  // refused for good
  EXPECT_EQ(res.Refuse, kCloseUnsupportedData);
  EXPECT_EQ(res.Consumed, 0u);
}

// The code is the first two payload bytes, high byte first, so 0x03 0xE8 is 1000 and 0x0F 0xA0 is
// 4000. Codes that may not be echoed come back as 0x03 0xEA, which is 1002. An empty payload is no
// error and gets an empty close.
TEST(WebSocket, CloseReply) {
  struct Case {
    Bytes payload;
    Bytes want;
  } cases[] = {
      {{}, {0x88, 0x00}},
      {{0x03, 0xE8}, {0x88, 0x02, 0x03, 0xE8}},            // 1000 echoed
      {{0x03, 0xE9, 'g', 'o'}, {0x88, 0x02, 0x03, 0xE9}},  // 1001, the reason dropped
      {{0x0F, 0xA0}, {0x88, 0x02, 0x0F, 0xA0}},            // 4000, a private code
      {{0x03}, {0x88, 0x02, 0x03, 0xEA}},                  // one byte: protocol error
      {{0x03, 0xED}, {0x88, 0x02, 0x03, 0xEA}},            // 1005 is never sent
      {{0x03, 0xEE}, {0x88, 0x02, 0x03, 0xEA}},            // nor 1006
      {{0x00, 0x00}, {0x88, 0x02, 0x03, 0xEA}},
      {{0x13, 0x88}, {0x88, 0x02, 0x03, 0xEA}},  // 5000
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> buf{};
    std::size_t n = PutCloseReply(buf, c.payload);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), c.want);
  }
}

}  // namespace
}  // namespace halvec::ws
