/*
 * Runs ParseURL and StreamTarget over tables of inputs and expected results. One test compares the
 * parsed fields of plain URLs, one the differences TLS makes, one the error of each malformed or
 * non-loopback URL, and the last the place where a stream number goes. The failure messages carry
 * the input, since a loop alone would not tell which row failed.
 */
#include <gtest/gtest.h>

#include "bench/load/url.h"

namespace halvec::bench {
namespace {

TEST(URLTest, Parses) {
  struct Case {
    const char* in;
    Protocol proto;
    std::uint32_t addr;
    std::uint16_t port;
    const char* target;
    const char* app;
    const char* stream;
    const char* tcURL;
    bool flv;
  };
  // The rows cover default and explicit ports, the highest port, and both spellings of the
  // loopback host. "/app/a/b" splits at its first slash only, leaving "a/b" as the stream. A URL
  // without a path still gets "/" as its target, and "?x=1" becomes "/?x=1". The two WebSocket
  // rows with ".flv" in the query show that only the path decides FLV mode.
  const Case cases[] = {
      {"rtmp://127.0.0.1/live/test", Protocol::RTMP, 0x7F000001, 1935, "/live/test", "live", "test",
       "rtmp://127.0.0.1/live", false},
      {"rtmp://127.0.0.1:19350/live/test?sign=ab", Protocol::RTMP, 0x7F000001, 19350, "/live/test?sign=ab", "live",
       "test?sign=ab", "rtmp://127.0.0.1:19350/live", false},
      {"rtmp://localhost:1/app/a/b", Protocol::RTMP, 0x7F000001, 1, "/app/a/b", "app", "a/b", "rtmp://localhost:1/app",
       false},
      {"http://127.0.0.2:8080/live/test.flv", Protocol::HTTP, 0x7F000002, 8080, "/live/test.flv", "", "", "", true},
      {"http://127.0.0.1", Protocol::HTTP, 0x7F000001, 80, "/", "", "", "", false},
      {"http://127.0.0.1?x=1", Protocol::HTTP, 0x7F000001, 80, "/?x=1", "", "", "", false},
      {"ws://127.0.0.1:9000/live/test.flv?sign=x.flv", Protocol::WS, 0x7F000001, 9000, "/live/test.flv?sign=x.flv", "",
       "", "", true},
      {"ws://127.0.0.1:9000/live/test?f=a.flv", Protocol::WS, 0x7F000001, 9000, "/live/test?f=a.flv", "", "", "",
       false},
      {"ws://127.255.255.254:65535/x", Protocol::WS, 0x7FFFFFFE, 65535, "/x", "", "", "", false},
  };
  for (const Case& c : cases) {
    auto [u, err] = ParseURL(c.in);
    // An assertion, not an expectation: after an error the URL is only partly filled, and
    // comparing its fields would add misleading failures.
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(u.Proto, c.proto) << c.in;
    EXPECT_EQ(u.Addr, c.addr) << c.in;
    EXPECT_EQ(u.Port, c.port) << c.in;
    EXPECT_EQ(u.Target, c.target) << c.in;
    EXPECT_EQ(u.App, c.app) << c.in;
    EXPECT_EQ(u.Stream, c.stream) << c.in;
    EXPECT_EQ(u.TcURL, c.tcURL) << c.in;
    EXPECT_EQ(u.FlvMode, c.flv) << c.in;
    EXPECT_FALSE(u.TLS) << c.in;
  }
}

// The TLS schemes: the same protocols, TLS set, 443 for HTTP and WebSocket.
TEST(URLTest, ParsesTLS) {
  struct Case {
    const char* in;
    Protocol proto;
    std::uint16_t port;
    const char* tcURL;
  };
  // rtmps keeps the RTMP port 1935 while https and wss move to 443, and the 8443 row shows that an
  // explicit port wins over the TLS default. The tcUrl must keep the "rtmps" scheme even though
  // the parser drops the "s" to find the protocol.
  const Case cases[] = {
      {"rtmps://127.0.0.1/live/test", Protocol::RTMP, 1935, "rtmps://127.0.0.1/live"},
      {"https://127.0.0.1/live/test.flv", Protocol::HTTP, 443, ""},
      {"https://127.0.0.1:8443/live/test.flv", Protocol::HTTP, 8443, ""},
      {"wss://127.0.0.1/live/test.flv", Protocol::WS, 443, ""},
  };
  for (const Case& c : cases) {
    auto [u, err] = ParseURL(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_TRUE(u.TLS) << c.in;
    EXPECT_EQ(u.Proto, c.proto) << c.in;
    EXPECT_EQ(u.Port, c.port) << c.in;
    EXPECT_EQ(u.TcURL, c.tcURL) << c.in;
  }
}

TEST(URLTest, Errors) {
  struct Case {
    const char* in;
    const Error* err;
  };
  const Case cases[] = {
      {"127.0.0.1/live/test", &ErrURLScheme},
      {"rtmpt://127.0.0.1/live/test", &ErrURLScheme},
      {"ftp://127.0.0.1/live/test.flv", &ErrURLScheme},
      {"httpss://127.0.0.1/live/test.flv", &ErrURLScheme},
      {"rtmp://10.0.0.1/live/test", &ErrURLHost},
      {"http://example.com/live/test.flv", &ErrURLHost},
      {"http://128.0.0.1/x", &ErrURLHost},
      {"http://127.0.0/x", &ErrURLHost},
      {"http://127.0.0.256/x", &ErrURLHost},
      {"http://127.0.0.1.5/x", &ErrURLHost},
      {"http://:80/x", &ErrURLHost},
      {"http://127.0.0.1:0/x", &ErrURLPort},
      {"http://127.0.0.1:65536/x", &ErrURLPort},
      {"http://127.0.0.1:/x", &ErrURLPort},
      {"http://127.0.0.1:80a/x", &ErrURLPort},
      {"rtmp://127.0.0.1/live", &ErrURLRTMPPath},
      {"rtmp://127.0.0.1/live/", &ErrURLRTMPPath},
      {"rtmp://127.0.0.1//test", &ErrURLRTMPPath},
      {"rtmp://127.0.0.1/live/?x", &ErrURLRTMPPath},
      {"rtmp://127.0.0.1/li?ve/test", &ErrURLRTMPPath},
  };
  for (const Case& c : cases) {
    auto [u, err] = ParseURL(c.in);
    EXPECT_EQ(err, *c.err) << c.in << " gave " << err.Text();
  }
}

TEST(StreamTarget, PutsTheStreamNumberBeforeTheSuffix) {
  struct Case {
    const char* target;
    int n;
    const char* want;
  };
  // Number 0 is written out like the others, and a ".flv" inside the query does not attract the
  // number: only the one ending the path does.
  const Case cases[] = {
      {"/live/s.flv", 7, "/live/s7.flv"},
      {"/live/s.flv?sign=ab.flv", 0, "/live/s0.flv?sign=ab.flv"},
      {"/live/s", 12, "/live/s12"},
      {"/live/s?x=1", 3, "/live/s3?x=1"},
      // RTMP stream names, as publishers and players send them.
      {"test", 199, "test199"},
      {"test?k=1", 5, "test5?k=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(StreamTarget(c.target, c.n), c.want);
  }
}

}  // namespace
}  // namespace halvec::bench
