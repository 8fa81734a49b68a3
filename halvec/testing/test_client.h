#pragma once
// Test helpers for code served by the HTTP layer: the process io_context run on
// background threads, and a blocking loopback client that sends raw bytes and
// reads raw bytes or parsed responses.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvec/net/io.h"

namespace halvec::testing::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Runs the process's io_contexts as the server does, each on a thread of its
// own, for as long as it lives: two of them, so that the connections of a test
// are spread over two threads.
class IoThreads {
 public:
  IoThreads() {
    UseIoContexts(2);
    SetIoThreadCount(1);
    for (std::size_t i = 0; i < IoContextCount(); ++i) {
      auto& c = IoContextAt(i);
      guards_.push_back(asio::make_work_guard(c));
      threads_.emplace_back([&c] { RunAlone(c); });
    }
  }
  ~IoThreads() {
    guards_.clear();
    StopIoThreads();
    for (auto& t : threads_) t.join();
    for (std::size_t i = 0; i < IoContextCount(); ++i) IoContextAt(i).restart();
    // Later tests of the same process that run IoContext() themselves find
    // every new strand there again.
    UseIoContexts(1);
    SetIoThreadCount(0);
  }

 private:
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// A blocking client connection with a receive timeout, so that a server that
// fails to answer fails the test instead of hanging it.
class Client {
 public:
  // rcvbuf > 0 fixes a small receive buffer, so that a client that stops reading
  // backs the server up soon.
  explicit Client(std::uint16_t port, int timeoutMs = 3000, int rcvbuf = 0) : sock_(ioc_) {
    sock_.open(tcp::v4());
    if (rcvbuf > 0) sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes.data(), bytes.size())); }

  // Everything until the server closes (or the timeout passes).
  std::string ReadAll() {
    std::string out = std::string(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    char tmp[4096];
    for (;;) {
      long n = recv(tmp, sizeof tmp);
      if (n <= 0) break;
      out.append(tmp, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Drains the connection; true if the server closed it, false if it stayed
  // open until the timeout.
  bool ReadToClose() {
    buf_.consume(buf_.size());
    static char tmp[65536];
    for (;;) {
      long n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;  // a signal is no verdict on the server
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Exactly n bytes (fewer if the connection ends first).
  std::string ReadN(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (buf_.size() > 0) {
        std::size_t take = std::min(n - out.size(), buf_.size());
        out.append(static_cast<const char*>(buf_.data().data()), take);
        buf_.consume(take);
        continue;
      }
      char tmp[65536];
      long got = recv(tmp, std::min(sizeof tmp, n - out.size()));
      if (got <= 0) break;
      out.append(tmp, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Reads up to and including the blank line that ends a response head.
  std::string ReadHead() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string b = ReadN(1);
      if (b.empty()) break;
      out += b;
    }
    return out;
  }

  // One parsed response (HEAD responses need skipBody).
  std::optional<beast::http::response<beast::http::string_body>> Read(bool skipBody = false) {
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(64 << 20);
    p.skip(skipBody);
    for (;;) {
      boost::system::error_code ec;
      p.eager(true);
      while (buf_.size() > 0) {
        std::size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        if (p.is_done()) return p.release();
        if (ec == beast::http::error::need_more) break;
        if (ec) return std::nullopt;
        if (used == 0) break;
      }
      char tmp[4096];
      long n = recv(tmp, sizeof tmp);
      if (n <= 0) {
        p.put_eof(ec);
        if (!ec && p.is_done()) return p.release();
        return std::nullopt;
      }
      auto mb = buf_.prepare(static_cast<std::size_t>(n));
      std::memcpy(mb.data(), tmp, static_cast<std::size_t>(n));
      buf_.commit(static_cast<std::size_t>(n));
    }
  }

  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  tcp::socket& Socket() { return sock_; }

  // The TCP state of the server's end of this connection, from /proc/net/tcp
  // (1 established, 4 FIN-WAIT-1, ...; 0 when gone). Shows whether the server
  // has given up a connection even while unread bytes keep its FIN queued.
  int ServerSideState() {
    auto local = sock_.local_endpoint().port();
    auto remote = sock_.remote_endpoint().port();
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    int state = 0;
    while (std::fgets(line, sizeof line, f)) {
      unsigned la, lp, ra, rp, st;
      if (std::sscanf(line, " %*d: %x:%x %x:%x %x", &la, &lp, &ra, &rp, &st) == 5 && lp == remote && rp == local) {
        state = static_cast<int>(st);
      }
    }
    std::fclose(f);
    return state;
  }

 private:
  // Plain recv on the blocking descriptor, so that SO_RCVTIMEO ends a wait for
  // a server that never answers (Asio's own blocking reads would poll for ever).
  long recv(char* p, std::size_t n) {
    for (;;) {
      long r = ::recv(sock_.native_handle(), p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// Polls `cond` every few milliseconds until it holds or `ms` pass.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The response without its Date line, which changes with the clock.
inline std::string WithoutDate(std::string raw) {
  auto p = raw.find("\r\nDate: ");
  if (p != std::string::npos) {
    auto e = raw.find("\r\n", p + 2);
    raw.erase(p, e - p);
  }
  return raw;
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

}  // namespace halvec::testing::http
