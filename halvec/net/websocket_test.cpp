#include "halvec/net/websocket.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvec::ws {
namespace {

TEST(WebSocket, FrameHeaderBytes) {
  struct Case {
    std::uint64_t length;
    std::uint8_t opcode;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {0, OpBinary, {0x82, 0x00}},
      {5, OpBinary, {0x82, 0x05}},
      {13, OpBinary, {0x82, 0x0D}},
      {125, OpBinary, {0x82, 0x7D}},
      {126, OpBinary, {0x82, 0x7E, 0x00, 0x7E}},
      {300, OpBinary, {0x82, 0x7E, 0x01, 0x2C}},
      {65535, OpBinary, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, OpBinary, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {70015, OpBinary, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x7F}},
      {0x1'0000'0005ULL, OpBinary, {0x82, 0x7F, 0, 0, 0, 0x01, 0, 0, 0, 0x05}},
      {3, OpText, {0x81, 0x03}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, MaxFrameHeaderSize> buf{};
    std::size_t n = PutFrameHeader(buf, c.length, c.opcode);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), c.want) << c.length;
  }
}

TEST(WebSocket, AcceptKey) {
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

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
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = c.method;
    for (const auto& [k, v] : c.headers) r.Header.insert(k, v);
    std::string accept;
    unsigned status = 0;
    Error got = CheckHandshake(r, accept, status);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text();
    if (!c.want) {
      EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << c.name;
    } else {
      EXPECT_EQ(status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvec::ws
