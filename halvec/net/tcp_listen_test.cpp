#include "halvec/net/tcp_listen.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace halvec::net {
namespace {

TEST(TcpListen, BackoffDoublesFromFiveMillisecondsToOneSecond) {
  std::chrono::milliseconds d{0};
  std::vector<long> got;
  // Each result is the next input; 640 doubled would be 1280, so the cap shows from the ninth
  // value on.
  for (int i = 0; i < 10; ++i) got.push_back((d = NextAcceptDelay(d)).count());
  EXPECT_EQ(got, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  // A success in between starts again at 5 ms.
  EXPECT_EQ(NextAcceptDelay(std::chrono::milliseconds(0)), std::chrono::milliseconds(5));
}

TEST(TcpListen, TemporaryErrors) {
  namespace e = boost::asio::error;
  EXPECT_TRUE(IsTemporaryAcceptError(e::no_descriptors));
  EXPECT_TRUE(IsTemporaryAcceptError(e::connection_aborted));
  EXPECT_TRUE(IsTemporaryAcceptError(make_error_code(boost::system::errc::too_many_files_open_in_system)));
  // A closed acceptor yields errors like these two; counted as temporary, they would keep a
  // stopped loop retrying.
  EXPECT_FALSE(IsTemporaryAcceptError(e::bad_descriptor));
  EXPECT_FALSE(IsTemporaryAcceptError(e::operation_aborted));
}

// The accept loop takes queued connections without waiting: an accept with
// nothing queued, or with a client that left before it was taken, must come
// back with an error rather than wait in the io thread for the next client.
TEST(TcpListen, AcceptsWithoutWaitingComeBackAtOnce) {
  auto [acc, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(acc.non_blocking());
  boost::asio::socket_base::enable_connection_aborted aborted;
  acc.get_option(aborted);
  EXPECT_TRUE(aborted.value());
  boost::asio::ip::tcp::socket s(acc.get_executor());
  boost::system::error_code ec;
  acc.accept(s, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  EXPECT_TRUE(IsAbandonedConnection(boost::asio::error::connection_aborted));
  EXPECT_TRUE(IsAbandonedConnection(make_error_code(boost::system::errc::protocol_error)));
  EXPECT_FALSE(IsAbandonedConnection(boost::asio::error::no_descriptors));
}

TEST(TcpListen, AddressesAndTheirErrors) {
  auto [acc, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  const auto port = acc.local_endpoint().port();
  EXPECT_NE(port, 0);
  auto [again, inUse] = ListenTCP("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(inUse.Text().rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ", 0), 0u) << inUse.Text();
  auto [any, anyErr] = ListenTCP(":0");
  EXPECT_FALSE(anyErr) << anyErr.Text();
  auto [none, noPort] = ListenTCP("127.0.0.1");
  EXPECT_EQ(noPort.Text(), "listen tcp: address 127.0.0.1: missing port in address");
  auto [big, bigPort] = ListenTCP(":70000");
  EXPECT_EQ(bigPort.Text(), "listen tcp: address :70000: port 70000 is not a number from 0 to 65535");
  auto [bare, bareV6] = ListenTCP("::1:1935");
  EXPECT_EQ(bareV6.Text(), "listen tcp: address ::1:1935: missing port in address");
}

}  // namespace
}  // namespace halvec::net
