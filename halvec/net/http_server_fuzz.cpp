// Arbitrary bytes from a client into a live server on the loopback interface:
// the request parser, target splitting, query decoding, the route table with
// its redirects, the WebSocket handshake checks and the response writer all
// see them. Every input must end with the server closing the connection.
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "halvec/net/http.h"
#include "halvec/net/websocket.h"
#include "halvec/testing/test_client.h"

namespace {

using namespace halvec;
namespace asio = boost::asio;

asio::awaitable<void> echo(http::Response& w, http::Request& r) {
  std::string body = r.Query("sign");
  body += r.HasQuery("x") ? "x" : "-";
  auto head = r.Head();
  body += std::string(head.target());
  std::string accept;
  unsigned status = 0;
  if (Error e = ws::CheckHandshake(r, accept, status)) body += e.Text();
  if (r.Path == "/stream") {
    w.Set("Transfer-Encoding", "chunked");
    co_await w.Write(body);
    if (co_await w.Flush()) co_return;
    co_await w.Write(r.Body);
    co_return;
  }
  if (r.Path == "/ws") {
    if (http::Socket* s = co_await ws::Upgrade(w, r)) (void)s;
    co_return;
  }
  co_await w.Write(body);
}

std::uint16_t port() {
  static std::uint16_t p = [] {
    // OpenSSL is set up (its configuration loaded) here on the main thread.
    // Set up by the first handshake on an io thread instead, it keeps that
    // thread's error state past exit, which LeakSanitizer reports as a leak.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    static halvec::testing::http::IoThreads io;
    http::HandleFunc("/", echo);
    auto s = std::make_shared<http::Server>(http::Routes());
    if (Error e = s->Listen("127.0.0.1:0")) {
      std::fprintf(stderr, "listen: %s\n", std::string(e.Text()).c_str());
      std::abort();
    }
    s->Start();
    static auto keep = s;
    return s->Port();
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvec::testing::http::Client c(port(), 5000);
  c.Send(std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(c.Socket().native_handle(), SHUT_WR);
  // The server must close the connection once the bytes are answered.
  auto start = std::chrono::steady_clock::now();
  if (!c.ReadToClose()) {
    int err = errno;
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "server kept the connection open (errno %d after %ld ms, server side TCP state %d)\n", err, ms,
                 c.ServerSideState());
    std::abort();
  }
  return 0;
}
