// Arbitrary request heads, parsed as the server parses them, through the
// WebSocket handshake checks.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "halvec/net/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::empty_body> p;
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  // A head that never completes is no input for the handshake check. This test alone decides that,
  // so ec is left unread.
  if (!p.is_header_done()) return 0;
  auto& m = p.get();
  halvec::http::Request r;
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  r.Header = m.base();
  std::string accept;
  unsigned status = 0;
  halvec::Error e = halvec::ws::CheckHandshake(r, accept, status);
  if (e) {
    // A refusal has to set one of these statuses; the initial 0 aborts as well.
    if (status != 400 && status != 405 && status != 426) std::abort();
  } else if (accept.size() != 28) {
    // An accept key is the base64 of a 20-byte SHA-1: seven groups of four characters, 28 in all.
    std::abort();
  }
  return 0;
}
