/*
 * Checks the HTTP client in two halves: the URL parser on its own against a table, then PostJSON
 * over real sockets on loopback. In the second half the server's handler notes what arrived and
 * picks its status from the path, while the test's own thread posts one request at a time and
 * blocks until each is answered. The notes are shared between those threads under one mutex. The
 * cases that get a prompt answer run first, so the notes can be counted before the slow path adds
 * to them.
 */
#include "plugins/hooks/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "halvec/net/io.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/test_client.h"

namespace halvec::hooks {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ParseHookURL, Table) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* shown;
    const char* err;  // "" when the URL is good
  } cases[] = {
      {"http://127.0.0.1:8080/on_play", false, "127.0.0.1", "8080", "/on_play", "http://127.0.0.1:8080/on_play", ""},
      {"http://hooks.example", false, "hooks.example", "80", "/", "http://hooks.example/", ""},
      {"https://hooks.example/p?token=s3cret", true, "hooks.example", "443", "/p?token=s3cret",
       "https://hooks.example/p", ""},
      {"http://[::1]:9/x", false, "::1", "9", "/x", "http://[::1]:9/x", ""},
      {"http://h?x=1", false, "h", "80", "/?x=1", "http://h/", ""},
      {"ftp://h/", false, "", "", "", "", "hook URL must begin with http:// or https://"},
      {"http://user:pw@h/", false, "", "", "", "", "hook URL must not hold user information"},
      {"http:///x", false, "", "", "", "", "hook URL has no host"},
      {"http://h:/x", false, "", "", "", "", "hook URL has an empty port"},
      {"http://h:99999/", false, "", "", "", "", "hook URL has a bad port"},
      {"http://h:0/", false, "", "", "", "", "hook URL has a bad port"},
      {"http://h/a b", false, "", "", "", "", "hook URL must not hold blanks or control bytes"},
      {"http://h/#frag", false, "", "", "", "", "hook URL must not have a fragment"},
      {"http://[::1/", false, "", "", "", "", "hook URL has an unclosed [ in its host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [u, err] = ParseHookURL(c.url);
    EXPECT_EQ(err.Text(), c.err);
    // For a refused URL only the error text counts; the empty columns of those rows are never
    // compared.
    if (*c.err) continue;
    EXPECT_EQ(u.TLS, c.tls);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.Target, c.target);
    EXPECT_EQ(u.Shown, c.shown);
  }
}

// The answers of a hook server on loopback: each status as it came, a slow
// answer as a time-out near the deadline, a closed port as a connection error.
TEST(PostJSON, StatusesTimeOutsAndFailures) {
  halvec::testing::http::IoThreads io;
  std::mutex mu;
  std::vector<std::string> bodies, types, targets;
  halvec::testing::LoopbackServer server([&](http::Response& w, http::Request& r) -> asio::awaitable<void> {
    {
      // The handler does not run on the test's thread, hence the lock. Its block ends before the
      // first co_await, so the mutex is never held while the coroutine is suspended.
      std::lock_guard lk(mu);
      bodies.push_back(r.Body);
      types.push_back(std::string(r.Header["Content-Type"]));
      targets.push_back(r.Method + " " + r.Target);
    }
    // The wait comes before the header is written, so a caller with a 300 ms budget has no status
    // to read when its deadline passes.
    if (r.Path == "/slow") {
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      co_await t.async_wait(asio::use_awaitable);
    }
    unsigned status = r.Path == "/refuse" ? 403 : r.Path == "/broken" ? 500 : r.Path == "/created" ? 201 : 200;
    w.WriteHeader(status);
    co_await w.Write("answer");
  });
  ASSERT_NE(server.Port(), 0);
  // A port nobody listens on: bound, then closed.
  unsigned short closedPort;
  {
    asio::io_context tmp;
    // Port 0 lets the system choose a free port; the acceptor closes at the end of the block and
    // only the number is kept.
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }

  auto post = [](std::string url, std::chrono::milliseconds budget) {
    auto [u, err] = ParseHookURL(url);
    EXPECT_FALSE(err) << err.Text();
    auto f = asio::co_spawn(NewStrand(), PostJSON(u, R"({"a":1})", std::chrono::steady_clock::now() + budget, nullptr),
                            asio::use_future);
    return f.get();
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string path;
    unsigned status;
    bool failed;
  } cases[] = {{"/ok?x=1", 200, false}, {"/created", 201, false}, {"/refuse", 403, false}, {"/broken", 500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HookAnswer a = post(base + c.path, 2s);
    EXPECT_EQ(a.Status, c.status);
    // A 403 or a 500 is still an answer: Err stays empty and the status is handed on. Turning it
    // into a refusal is left to the caller.
    EXPECT_EQ(static_cast<bool>(a.Err), c.failed) << a.Err.Text();
  }
  {
    std::lock_guard lk(mu);
    // Stops the test here on a wrong count, so that targets[0] below exists.
    ASSERT_EQ(bodies.size(), 4u);
    for (auto& b : bodies) EXPECT_EQ(b, R"({"a":1})");
    for (auto& t : types) EXPECT_EQ(t, "application/json");
    EXPECT_EQ(targets[0], "POST /ok?x=1");
  }

  const auto started = std::chrono::steady_clock::now();
  HookAnswer slow = post(base + "/slow", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.Err, ErrHookTimeout);
  EXPECT_EQ(slow.Status, 0u);
  // The lower bound allows 10 ms of slack under the 300 ms budget. The upper one lies well below
  // the handler's 2 s, so passing it shows the call gave up by itself.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);

  HookAnswer absent = post("http://127.0.0.1:" + std::to_string(closedPort) + "/", 2s);
  EXPECT_TRUE(absent.Err);
  // A refused connection has to be told apart from a spent budget.
  EXPECT_NE(absent.Err, ErrHookTimeout);
  EXPECT_EQ(absent.Status, 0u);

  // https without TLS settings is refused before any byte goes out.
  HookAnswer noTls = post("https://127.0.0.1:" + std::to_string(server.Port()) + "/", 2s);
  EXPECT_EQ(noTls.Err.Text(), "https hook without TLS settings");
}

}  // namespace
}  // namespace halvec::hooks
