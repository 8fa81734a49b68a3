/*
 * Runs servers on loopback and talks to them through a blocking test client, checking the bytes on
 * the wire, connection reuse, time-outs, body limits, hijacking and routing. Handlers run on other
 * threads than the test, so what both touch is atomic or guarded by a mutex. The body time-out,
 * the body byte limit and the route table belong to the whole process: tests that change the first
 * two set them back at their end, while routes stay registered.
 */
#include "halvec/net/http.h"
#include "halvec/net/http_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "halvec/testing/io_environment.h"
#include "halvec/testing/media.h"
#include "halvec/testing/test_client.h"

namespace halvec::http {
namespace {

using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::http::WithoutDate;

#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro under AddressSanitizer, and Clang answers through __has_feature. The test
// that uses up the descriptors is skipped when the constant is true.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Port 0 makes the system pick a free port, which the caller reads with Port(). Dropping the
// returned pointer does not stop the server, as its accept loop holds another reference; each test
// therefore calls Close.
std::shared_ptr<Server> serve(Handler h) {
  auto s = std::make_shared<Server>(std::move(h));
  Error e = s->Listen("127.0.0.1:0");
  EXPECT_FALSE(e) << e.Text();
  s->Start();
  return s;
}

// Suspends the coroutine instead of blocking its thread, so other connections go on being served
// meanwhile.
asio::awaitable<void> sleepMs(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Server, ListenErrors) {
  // Never started, so its empty handler is never called. It listens only to occupy the port that
  // the last row then finds in use.
  auto a = std::make_shared<Server>(Handler());
  ASSERT_FALSE(a->Listen("127.0.0.1:0"));
  std::uint16_t port = a->Port();
  ASSERT_NE(port, 0);

  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"", "listen tcp: missing address"},
      {":70000", "listen tcp: address :70000: port 70000 is not a number from 0 to 65535"},
      {"127.0.0.1:" + std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use"},
  };
  for (const auto& c : cases) {
    // May live on the stack, because only Start needs a shared_ptr to the server and it is not
    // called here.
    Server s{Handler()};
    EXPECT_EQ(s.Listen(c.addr).Text(), c.want) << c.addr;
  }
  a->Close();
}

// The response a handler gives, as the client sees it on the wire.
TEST(Response, Framing) {
  struct Case {
    const char* name;
    std::string request;
    Handler handler;
    std::string want;  // without the Date line
  };
  auto hello = [](Response& w, Request&) -> asio::awaitable<void> { co_await w.Write("hello"); };
  // The framing follows from when the head leaves. Five bytes still in the buffer when the handler
  // returns get "Content-Length: 5". 5000 bytes overflow the 4 KiB buffer, so the head goes out
  // before the size is known and the body follows as a chunk of length 1388, which is 5000 in hex.
  std::vector<Case> cases = {
      {"small body sniffed and sized", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", hello,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello"},
      {"type set by handler kept", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         w.Set("Content-Type", "application/json");
         co_await w.Write("{}");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"status without body", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         w.WriteHeader(403);
         co_return;
       },
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"flushed body is chunked", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         w.Set("Content-Type", "video/x-flv");
         co_await w.Write("FLV");
         co_await w.Flush();
         // Not flushed: these bytes go out when the handler returns, as the second chunk, and the
         // closing chunk of length 0 follows them.
         co_await w.Write("abcd");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nFLV\r\n4\r\nabcd\r\n0\r\n\r\n"},
      {"gather chunk", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         // Nothing is buffered yet, so the head leaves alone. With no body bytes to judge by, it
         // carries no Content-Type.
         co_await w.Flush();
         // The bytes are sent from where they lie and must stay alive until the callback runs.
         // Together they are 5 + 1 + 20 = 26 bytes, hence the chunk length 1a.
         static const std::string parts[3] = {"hello", " ", std::string(20, 'w')};
         std::array<asio::const_buffer, 3> bufs = {asio::buffer(parts[0]), asio::buffer(parts[1]),
                                                   asio::buffer(parts[2])};
         // This timer never expires by itself; the write's callback cancels it to wake the
         // coroutine. Callback and coroutine share the connection's strand, so the cancel cannot
         // come before the wait has begun, when it would wake nothing and leave the handler asleep
         // for good.
         asio::steady_timer wait(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
         // Starts as an error, so the check below passes only if the callback has stored a
         // success.
         Error got = Error::New("pending");
         w.AsyncWriteChunk(std::span<const asio::const_buffer>(bufs), [&](Error e) {
           got = e;
           wait.cancel();
         });
         boost::system::error_code ec;
         co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
         EXPECT_FALSE(got) << got.Text();
       },
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nhello " + std::string(20, 'w') + "\r\n0\r\n\r\n"},
      {"HTTP/1.0 stream runs to the close", "GET / HTTP/1.0\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         // An HTTP/1.0 client does not know chunks, so this header must not reach it. The expected
         // head has "Connection: close" in its place, and the close marks the end of the body.
         w.Set("Transfer-Encoding", "chunked");
         co_await w.Write("ab");
         co_await w.Flush();
         co_await w.Write("cd");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nabcd"},
      {"HEAD has no body", "HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", hello,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"HEAD stream takes no chunk", "HEAD /live.flv HTTP/1.1\r\nConnection: close\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         w.Set("Content-Type", "video/x-flv");
         co_await w.Write("FLV");
         co_await w.Flush();
         static const std::string tag = "tag";
         std::array<asio::const_buffer, 1> bufs = {asio::buffer(tag)};
         asio::steady_timer wait(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
         Error got;
         // The callback has to run although nothing is sent, or a stream that waits for it would
         // hang on a HEAD request. The error it gets tells the stream to end.
         w.AsyncWriteChunk(std::span<const asio::const_buffer>(bufs), [&](Error e) {
           got = e;
           wait.cancel();
         });
         boost::system::error_code ec;
         co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
         EXPECT_EQ(got, ErrBodyNotAllowed);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"Connection close honoured", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", hello,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: "
       "close\r\n\r\nhello"},
      {"a body past the buffer streams", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> { co_await w.Write(std::string(5000, 'z')); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
           std::string(5000, 'z') + "\r\n0\r\n\r\n"},
      {"304 carries no body", "GET / HTTP/1.1\r\n\r\n",
       [](Response& w, Request&) -> asio::awaitable<void> {
         // Set before the Write, since the status decides whether a body is allowed at all.
         w.WriteHeader(304);
         Error e = co_await w.Write("x");
         EXPECT_EQ(e, ErrBodyNotAllowed);
       },
       "HTTP/1.1 304 Not Modified\r\n\r\n"},
  };
  for (auto& c : cases) {
    auto s = serve(c.handler);
    Client cl(s->Port());
    cl.Send(c.request);
    std::string got;
    // These connections end with the response, so reading to the close also shows that nothing
    // follows the body. The choice goes by the request's text: a new row whose connection ends
    // must contain "close" or "HTTP/1.0".
    if (c.request.find("close") != std::string::npos || c.request.find("HTTP/1.0") != std::string::npos) {
      got = cl.ReadAll();
    } else {
      // Keep-alive: read exactly as many bytes as expected (plus the Date line).
      std::string head = cl.ReadHead();
      got = head;
      // The 4 skips the blank line, which leaves the length of the expected body, 5 for "hello".
      // Waiting for the close would not work here, as the server keeps the connection for another
      // request.
      std::string wantNoHead = c.want.substr(c.want.find("\r\n\r\n") + 4);
      got += cl.ReadN(wantNoHead.size());
    }
    EXPECT_EQ(WithoutDate(got), c.want) << c.name;
    s->Close();
  }
}

TEST(Server, KeepAliveAndPipelining) {
  std::atomic<int> served{0};
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    if (r.Path == "/slow") co_await sleepMs(100);  // the next request arrives meanwhile
    served++;
    co_await w.Write(r.Method + " " + r.Target + " " + r.Body);
  });
  Client c(s->Port());
  c.Send("GET /slow HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two requests in one write, sent while the first handler is still asleep. Only "Content-Length:
  // 3" parts them: "abc" is the body, and the next head starts right after it.
  c.Send("POST /b?x=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\n\r\n");
  // Answers have to come in the order of the requests, although the first one takes longest.
  const char* want[] = {"GET /slow ", "POST /b?x=1 abc", "GET /c "};
  for (const char* w : want) {
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), w);
  }
  EXPECT_EQ(served.load(), 3);
  s->Close();
}

// The test client's wait for the close is not cut short by a signal: only the
// server's close (or the timeout) decides it.
TEST(Client, ReadToCloseOutlastsSignals) {
  struct sigaction quiet {
  }, old{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: a blocked recv returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
  auto s = serve([](Response& w, Request&) -> asio::awaitable<void> {
    co_await w.Write("early");
    // Part of the response goes out and then nothing for 300 ms, so the client is blocked in its
    // read when the signal arrives at about 100 ms.
    co_await w.Flush();
    co_await sleepMs(300);
  });
  Client c(s->Port());
  c.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The signal is aimed at this very thread. Sent to the process, it could be taken by another one
  // and would not interrupt the read.
  pthread_t reader = pthread_self();
  std::thread poke([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(reader, SIGUSR1);
  });
  EXPECT_TRUE(c.ReadToClose());
  poke.join();
  // Only after the join: SIGUSR1 kills the process by default, so the quiet handler must stay
  // until the signal has been sent.
  sigaction(SIGUSR1, &old, nullptr);
  s->Close();
}

// A request head and body delivered in two pieces, cut at every byte.
TEST(Server, RequestSplitAtEveryByte) {
  const std::string req = "PUT /p%20q?sign=s1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nbody";
  std::mutex mu;
  std::vector<std::string> seen;
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.Method + "|" + r.Path + "|" + r.RawQuery + "|" + r.Query("sign") + "|" +
                     std::string(r.Header["X-A"]) + "|" + r.Body + "|" + r.RemoteAddr.substr(0, 10));
    }
    co_await w.Write("ok");
  });
  // Runs from 1 to size - 1, so neither piece is empty. That makes the req.size() - 1 requests
  // counted below.
  for (std::size_t cut = 1; cut < req.size(); ++cut) {
    Client c(s->Port());
    c.Send(req.substr(0, cut));
    // Gives the server time to read the first piece by itself. Without the pause both could arrive
    // in one read, and the cut would test nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Send(req.substr(cut));
    auto res = c.Read();
    ASSERT_TRUE(res) << cut;
    EXPECT_EQ(res->body(), "ok") << cut;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), req.size() - 1);
  for (const auto& v : seen) EXPECT_EQ(v, "PUT|/p q|sign=s1|s1|1|body|127.0.0.1:");
  s->Close();
}

TEST(Server, BadRequests) {
  struct Case {
    std::string request;
    std::string wantStatusLine;
  } cases[] = {
      {"GET live HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      // A body whose length the server cannot tell (RFC 9112 6.1, 6.3).
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  std::atomic<int> handled{0};
  auto s = serve([&](Response&, Request&) -> asio::awaitable<void> {
    handled++;
    co_return;
  });
  for (const auto& c : cases) {
    Client cl(s->Port());
    cl.Send(c.request);
    // Read to the close, not for one response: after such a request the server cannot tell where
    // the next would begin, so the connection must not be used again.
    std::string got = cl.ReadAll();
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.wantStatusLine) << c.request.substr(0, 20);
  }
  // Each row is refused while the request is being read, before a handler is called.
  EXPECT_EQ(handled.load(), 0);
  s->Close();
}

// Exactly "chunked" (any case, with blanks around it) frames a request body;
// the body is read whole, whatever the cut between two writes.
TEST(Server, ChunkedRequestBodySplitAtEveryByte) {
  // The double blank, the capital C and the blank at the end check that the value is trimmed and
  // compared without regard to case. The chunks of 3 and 2 bytes must come out joined as "abcde".
  const std::string req = "POST /u HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  std::mutex mu;
  std::vector<std::string> bodies;
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      bodies.push_back(r.Body);
    }
    co_await w.Write("ok");
  });
  for (std::size_t cut = 1; cut < req.size(); ++cut) {
    Client c(s->Port());
    c.Send(req.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Send(req.substr(cut));
    auto res = c.Read();
    ASSERT_TRUE(res) << cut;
    EXPECT_EQ(res->result_int(), 200u) << cut;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(bodies.size(), req.size() - 1);
  for (const auto& b : bodies) EXPECT_EQ(b, "abcde");
  s->Close();
}

// Like serve, with a head time-out short enough for a test to wait for.
std::shared_ptr<Server> serveWithHeadTimeout(std::chrono::milliseconds t, Handler h) {
  auto s = std::make_shared<Server>(std::move(h), t);
  Error e = s->Listen("127.0.0.1:0");
  EXPECT_FALSE(e) << e.Text();
  s->Start();
  return s;
}

// A connection whose request head does not come in time is closed, whether it
// sends nothing, sends the head slowly, or goes quiet after a response; the
// time runs from the connection or from the last response.
TEST(Server, HeadTimeoutClosesSlowAndSilentConnections) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  std::atomic<int> handled{0};
  auto s = serveWithHeadTimeout(kTimeout, [&](Response& w, Request&) -> asio::awaitable<void> {
    handled++;
    co_await w.Write("ok");
  });
  struct Case {
    const char* name;
    std::function<void(Client&)> act;  // what the client does before it waits for the close
    int wantHandled;
  } cases[] = {
      {"silent", [](Client&) {}, 0},
      {"slow head",
       [](Client& c) {
         const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         // A byte every 50 ms would take 600 ms for 12 bytes; the server
         // closes before, and a send then fails.
         for (std::size_t i = 0; i < 12; ++i) {
           boost::system::error_code ec;
           // Written with an error code because the server is expected to close partway; a failed
           // write is a normal end of this loop.
           asio::write(c.Socket(), asio::buffer(head.data() + i, 1), ec);
           if (ec) break;
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       },
       0},
      {"quiet after a kept-alive response",
       [](Client& c) {
         c.Send("GET / HTTP/1.1\r\n\r\n");
         auto res = c.Read();
         ASSERT_TRUE(res);
         EXPECT_EQ(res->body(), "ok");
       },
       1},
  };
  for (const auto& c : cases) {
    // The rows share one server, so the count starts again for each.
    handled = 0;
    Client cl(s->Port(), 5000);
    auto start = std::chrono::steady_clock::now();
    c.act(cl);
    // Taken once the response has been read, a little after the server began to count. The lower
    // bound below therefore allows 20 ms less than the time-out.
    auto acted = std::chrono::steady_clock::now();
    EXPECT_TRUE(cl.ReadToClose()) << c.name;
    auto end = std::chrono::steady_clock::now();
    EXPECT_LT(end - start, std::chrono::seconds(3)) << c.name;
    // Not before the time-out, counted from the connection or the response.
    EXPECT_GE(end - (c.wantHandled ? acted : start), kTimeout - std::chrono::milliseconds(20)) << c.name;
    EXPECT_EQ(handled.load(), c.wantHandled) << c.name;
  }
  s->Close();
}

// Requests that each come within the time-out keep the connection going past
// it, and a streaming response that outlasts it is not cut.
TEST(Server, HeadTimeoutSparesTimelyRequestsAndStreams) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  auto s = serveWithHeadTimeout(kTimeout, [&](Response& w, Request& r) -> asio::awaitable<void> {
    if (r.Path != "/stream") {
      co_await w.Write("ok");
      co_return;
    }
    // Each Flush sends one digit as its own chunk, and the client joins the eight into "01234567".
    // The body lasts longer than the 300 ms time-out, so it arrives whole only if that time-out
    // does not run during a response.
    for (int i = 0; i < 8; ++i) {  // 800 ms of body
      co_await w.Write(std::to_string(i));
      co_await w.Flush();
      co_await sleepMs(100);
    }
  });
  Client c(s->Port(), 5000);
  for (int i = 0; i < 5; ++i) {  // 5 x 200 ms: past the time-out, each head within it
    c.Send("GET / HTTP/1.1\r\n\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body(), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  c.Send("GET /stream HTTP/1.1\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "01234567");
  s->Close();
}

// A body must follow its head in time: one that trickles or stops is cut at
// the body's deadline, whatever it declared, and one that comes whole is served.
TEST(Server, BodyTimeoutClosesSlowBodies) {
  constexpr auto kTimeout = std::chrono::milliseconds(300);
  SetBodyTimeout(kTimeout);
  std::atomic<int> handled{0};
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    handled++;
    co_await w.Write(std::to_string(r.Body.size()));
  });
  struct Case {
    const char* name;
    std::string head;
    std::string body;    // sent a byte every 50 ms
    std::string answer;  // empty: closed without one
  } cases[] = {
      {"declared length, never sent", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "", ""},
      {"declared length, trickled", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n", std::string(20, 'a'), ""},
      {"chunked, trickled", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "14\r\n" + std::string(20, 'a'),
       ""},
      {"in time", "POST / HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", "abc", "3"},
  };
  for (const auto& c : cases) {
    handled = 0;
    Client cl(s->Port(), 5000);
    auto start = std::chrono::steady_clock::now();
    cl.Send(c.head);
    // Twenty bytes at 50 ms each take a second, over three times the time-out, so the server
    // closes while the client is still sending. In the chunked row the size line, 14 in hex for
    // 20, trickles in as well.
    for (char b : c.body) {
      boost::system::error_code ec;
      asio::write(cl.Socket(), asio::buffer(&b, 1), ec);
      if (ec) break;
      // The row that expects an answer sends without pauses and so stays well within the 300 ms.
      if (c.answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.answer.empty()) {
      EXPECT_TRUE(cl.ReadToClose()) << c.name;
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, kTimeout - std::chrono::milliseconds(20)) << c.name;
      EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
      EXPECT_EQ(handled.load(), 0) << c.name;
    } else {
      auto res = cl.Read();
      ASSERT_TRUE(res) << c.name;
      EXPECT_EQ(res->body(), c.answer) << c.name;
    }
    // Checked without waiting: what a body had claimed must be given back before the client sees
    // the answer or the close. Bytes left behind would use up the bound that all connections
    // share.
    EXPECT_EQ(BodyBytesInProgress(), 0u) << c.name;
  }
  SetBodyTimeout(kHttpBodyTimeout);
  s->Close();
}

// Bodies in progress on all connections count toward one bound: the request
// that would pass it is answered 503, the others are served, and what they
// held is given back.
TEST(Server, BodiesInProgressAreBoundedAcrossConnections) {
  // The two held bodies declare 1000 bytes each, which leaves 500. Neither the declared 1000 nor
  // the chunk of 600 bytes (258 in hex) fits into that; the body of 400 does.
  SetBodyBytesLimit(2500);
  auto s =
      serve([&](Response& w, Request& r) -> asio::awaitable<void> { co_await w.Write(std::to_string(r.Body.size())); });
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {  // 2 000 of the 2 500 bytes, declared and half sent
    held.push_back(std::make_unique<Client>(s->Port(), 5000));
    held.back()->Send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'a'));
  }
  // A declared length counts in full from the start, so the sum is 2000 although only 1000 bytes
  // were sent. The wait is needed because the server reads both heads on its own threads, and a
  // row sent too early would still find room.
  ASSERT_TRUE(WaitFor([&] { return BodyBytesInProgress() == 2000; }));
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"declared past the bound", "POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 503},
      {"chunked past the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + std::string(600, 'b') + "\r\n0\r\n\r\n", 503},
      {"within the bound", "POST / HTTP/1.1\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'c'), 200},
  };
  for (const auto& c : cases) {
    Client cl(s->Port(), 5000);
    cl.Send(c.request);
    auto res = cl.Read();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->result_int(), c.status) << c.name;
  }
  for (auto& c : held) {
    // The second half completes the held requests, which shows that refusing others did not
    // disturb those already admitted.
    c->Send(std::string(500, 'a'));
    auto res = c->Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "1000");
  }
  EXPECT_TRUE(WaitFor([&] { return BodyBytesInProgress() == 0; }));
  SetBodyBytesLimit(kMaxProcessHttpBodyBytes);
  s->Close();
}

// A handler learns from its request's context that the client has gone.
TEST(Server, ContextDoneWhenClientCloses) {
  std::atomic<bool> started{false}, noticed{false};
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    co_await w.Flush();
    started = true;
    // The ten seconds are only a fallback. When the client leaves, the callback cancels the timer
    // and the handler goes on at once; a close that went unnoticed would miss the 2 s limit below.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    // Declared after t, so it goes out of scope first: its callback refers to t.
    DoneCallback cb(r.Context, [&t] { t.cancel(); });
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    noticed = r.Context.Done();
  });
  Client c(s->Port());
  c.Send("GET /feed HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  EXPECT_FALSE(noticed.load());
  c.Close();
  EXPECT_TRUE(WaitFor([&] { return noticed.load(); }, 2000));
  s->Close();
}

// Out of descriptors, the accept loop waits and retries instead of giving up,
// and serves the waiting clients once descriptors are free again. The failed
// accepts count as refused, the served clients as accepted and, until they
// close, open.
TEST(Server, AcceptBacksOffWhileOutOfDescriptors) {
  if (kSanitized) {
    // The sanitizers' runtime opens a pipe for its own memory checks, so out
    // of descriptors it reports a fault in whatever runs next.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
  }
  halvec::testing::media::LogCapture log;
  std::atomic<bool> failed{false};
  // The server holds only a pointer to these, so they must outlive the connections being counted.
  // The wait for Open to fall to 0 covers the two clients served here.
  ConnCounters counters;
  auto s = std::make_shared<Server>([](Response& w, Request&) -> asio::awaitable<void> { co_await w.Write("ok"); },
                                    &counters);
  ASSERT_FALSE(s->Listen("127.0.0.1:0"));
  s->Start([&](Error) { failed = true; });

  // Client sockets are made first; once the limit is down they only connect.
  int fds[2];
  for (int& fd : fds) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Opening gives the lowest free descriptor number. With the soft limit set to that number, every
  // number below it is taken, so a new descriptor fails with "Too many open files" while those
  // already open keep working.
  int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);  // no new descriptor can be made
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) {
    // Succeeds although the server cannot accept: the kernel completes the connection and queues
    // it on the listening socket, and the request bytes wait there too.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char req[] = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  }
  // Kept in a variable and checked only after the limit is back. A fatal check here would leave
  // the rest of the process without descriptors.
  bool retried = WaitFor([&] { return log.Contains("http: Accept error: Too many open files; retrying in"); });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(retried);
  EXPECT_FALSE(failed.load());

  for (int fd : fds) {
    // Bounds each read to 3 s, so a server that does not recover makes the test fail instead of
    // hang.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.substr(got.size() - 2), "ok");
    ::close(fd);
  }
  // Several retries can fail before the limit is raised, so refusals have only a lower bound.
  // Accepted connections are exactly the two clients.
  EXPECT_GE(counters.Refused.load(), 1u);
  EXPECT_EQ(counters.Accepted.load(), 2u);
  EXPECT_TRUE(WaitFor([&] { return counters.Open.load() == 0; }));
  s->Close();
}

// Redirects and route choice through the process-wide table.
TEST(Routes, TableAndRedirects) {
  // Routes can be added while the server runs, since the table is searched anew for each request.
  auto s = serve(Routes());
  HandleFunc("/x", [](Response& w, Request& r) -> asio::awaitable<void> { co_await w.Write("x " + r.RawQuery); });
  {
    // Without a catch-all an unknown path is not found.
    Client c(s->Port());
    c.Send("GET /nothing HTTP/1.1\r\n\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 404u);
    EXPECT_EQ(res->body(), "404 page not found\n");
  }
  // Has to come after the 404 check, because from here on it serves every path without a route. It
  // writes the path, which tells its answers from those of /x.
  HandleFunc("/", [](Response& w, Request& r) -> asio::awaitable<void> { co_await w.Write("all " + r.Path); });

  // "/x/" is not "/x" and so falls to the catch-all. In a redirect the query stays as sent, so
  // "?s=%2F" keeps its escape, while an escaped slash in the path is decoded and then parts
  // elements.
  struct Case {
    std::string target;
    unsigned status;
    std::string location;  // for 301
    std::string body;      // for 200
  } cases[] = {
      {"/x", 200, "", "x "},
      {"/x?a=1&b", 200, "", "x a=1&b"},
      {"/x/", 200, "", "all /x/"},
      {"/y", 200, "", "all /y"},
      {"/", 200, "", "all /"},
      {"//x", 301, "/x", ""},
      {"/./x?q=1", 301, "/x?q=1", ""},
      {"/a/../x?s=%2F", 301, "/x?s=%2F", ""},
      {"/a//b/", 301, "/a/b/", ""},
      {"/..", 301, "/", ""},
      {"/a%2F..%2Fx", 301, "/x", ""},  // decoded before it is cleaned
      {"/a%20b/./c", 301, "/a%20b/c", ""},
      // Sub-delimiters outside the kept set, a quote and a byte above ASCII
      // are escaped; the kept ones are not.
      {"/./x(1)!*%27%FF", 301, "/x%281%29%21%2A%27%FF", ""},
      {"/./$&+,:;=@~", 301, "/$&+,:;=@~", ""},
      {"/api/summary/.", 301, "/api/summary", ""},
  };
  for (const auto& c : cases) {
    Client cl(s->Port());
    cl.Send("GET " + c.target + " HTTP/1.1\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(std::string((*res)["Location"]), c.location) << c.target;
    } else {
      EXPECT_EQ(res->body(), c.body) << c.target;
    }
  }
  s->Close();
}

TEST(Response, HijackGivesSocketAndPendingBytes) {
  std::mutex mu;
  std::string pending;
  auto s = serve([&](Response& w, Request&) -> asio::awaitable<void> {
    std::string p;
    // "extra" came in the same write as the head, so the server may have read it already. Such
    // bytes can no longer be read from the socket and are handed over in p.
    Socket* sock = co_await w.Hijack(&p);
    {
      std::lock_guard lk(mu);
      pending = p;
    }
    std::string hi = "raw:" + p;
    boost::system::error_code ec;
    co_await asio::async_write(*sock, asio::buffer(hi), asio::redirect_error(asio::use_awaitable, ec));
    // Refused with an error and not sent, so the client sees the raw bytes alone.
    Error e = co_await w.Write("ignored");
    EXPECT_EQ(e, ErrHijacked);
  });
  Client c(s->Port());
  c.Send("GET /up HTTP/1.1\r\n\r\nextra");
  EXPECT_EQ(c.ReadAll(), "raw:extra");  // nothing else, and closed after the handler
  s->Close();
}

// A body of declared length written from where it lies (a gather write after
// the head) keeps the connection when it is complete; a short one closes it,
// as only the close tells the client.
TEST(Server, DeclaredLengthBodyKeepsTheConnectionOnlyWhenWhole) {
  auto s = serve([&](Response& w, Request& r) -> asio::awaitable<void> {
    static const std::string parts[2] = {"hello", " world"};
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(parts[0]), asio::buffer(parts[1])};
    // The size of both parts, 5 + 6. With a declared length the body goes out without chunk
    // framing, so the client has only this number to find its end.
    w.Set("Content-Length", "11");
    co_await w.Flush();
    asio::steady_timer wait(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // For /short only "hello" is sent, 5 of the 11 bytes promised.
    const std::size_t n = r.Path == "/short" ? 1 : 2;
    w.AsyncWriteChunk(std::span<const asio::const_buffer>(bufs.data(), n), [&](Error) { wait.cancel(); });
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  Client c(s->Port());
  // Both rounds use one client, so the second is answered only if the connection was kept after
  // the first.
  for (int i = 0; i < 2; ++i) {
    c.Send("GET /full HTTP/1.1\r\n\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res) << "request " << i << " on the same connection";
    EXPECT_EQ(res->body(), "hello world");
  }
  c.Send("GET /short HTTP/1.1\r\n\r\n");
  // Read to the close: a client that counted on the declared length would wait for six more bytes.
  const std::string got = c.ReadAll();
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;
  EXPECT_EQ(got.find("world"), std::string::npos) << got;
  s->Close();
}

}  // namespace
}  // namespace halvec::http
