/*
 * Checks loading, reloading, serving and accepting over TLS with certificates made on the spot and
 * real loopback sockets. A context is loaded from PEM files in a temporary directory and given to
 * an HTTP server or an accept loop; the test thread then plays the client with blocking calls.
 * Certificates are told apart by serial number, which servedSerial reads back from a fresh
 * handshake. The clients leave peer verification at its default, off, so self-signed certificates
 * pass.
 */
#include "halvec/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "halvec/net/accept_loop.h"
#include "halvec/net/http.h"
#include "halvec/testing/flv_files.h"
#include "halvec/testing/tls_files.h"

namespace halvec::net {
namespace {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using halvec::testing::MakeSelfSigned;
using halvec::testing::records::TempDir;

// A file that can't be opened reads as an empty string. The key search below then looks for an
// empty line, which is found at position 0, so an unreadable key file fails the test instead of
// slipping through.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each unusable setting ends the load with a line that names the plugin, the
// setting and the file, and none of them shows what the key file holds.
TEST(TlsServerContext, LoadErrorsNameThePluginTheSettingAndTheFile) {
  TempDir dir;
  const std::string d = dir.path.string();
  auto good = MakeSelfSigned(d, "good", 1);
  auto other = MakeSelfSigned(d, "other", 2);
  auto locked = MakeSelfSigned(d, "locked", 3, "secret");
  const std::string missing = d + "/missing.pem";
  struct Case {
    TlsSettings settings;
    std::string want;
  };
  // Passing the key file as CertFile, or the certificate as KeyFile, gives a readable PEM file of
  // the wrong kind, a different fault from a missing file. Each wanted text is only the start of
  // the line.
  const Case cases[] = {
      {{missing, good.Key}, "Plugins.HDL: setting CertFile \"" + missing + "\": No such file or directory"},
      {{good.Cert, missing}, "Plugins.HDL: setting KeyFile \"" + missing + "\": No such file or directory"},
      {{good.Key, good.Key}, "Plugins.HDL: setting CertFile \"" + good.Key + "\": no PEM certificate in it: "},
      {{good.Cert, good.Cert}, "Plugins.HDL: setting KeyFile \"" + good.Cert + "\": no unencrypted PEM private key"},
      {{good.Cert, locked.Key}, "Plugins.HDL: setting KeyFile \"" + locked.Key + "\": no unencrypted PEM private key"},
      {{good.Cert, other.Key},
       "Plugins.HDL: setting KeyFile \"" + other.Key + "\": the key does not belong to the certificate in CertFile \"" +
           good.Cert + "\""},
      {{good.Cert, ""}, "Plugins.HDL: setting KeyFile is empty: CertFile needs its private key"},
      {{"", good.Key}, "Plugins.HDL: setting CertFile is empty: KeyFile needs its certificate"},
  };
  for (const auto& c : cases) {
    auto [ctx, err] = TlsServerContext::Load("HDL", c.settings, true);
    EXPECT_EQ(ctx, nullptr);
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // rest open.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    for (const auto* key : {&good.Key, &other.Key, &locked.Key}) {
      const std::string text = readAll(*key);
      const std::string line = text.substr(text.find('\n') + 1, 40);  // of the key's base64
      EXPECT_EQ(err.Text().find(line), std::string::npos) << err.Text();
    }
    // The setting check finds the same fault, on that setting alone, and
    // says why as the load's line ends.
    const bool certAtFault = c.want.starts_with("Plugins.HDL: setting CertFile");
    Error atFault = TlsSettingFault(c.settings, certAtFault ? "CertFile" : "KeyFile");
    ASSERT_TRUE(atFault) << c.want;
    EXPECT_TRUE(std::string_view(err.Text()).ends_with(": " + std::string(atFault.Text()))) << atFault.Text();
    // The other setting must come out without a fault. With a key from another certificate, for
    // example, KeyFile is to blame and CertFile passes.
    EXPECT_FALSE(TlsSettingFault(c.settings, certAtFault ? "KeyFile" : "CertFile"));
  }
  auto [ctx, err] = TlsServerContext::Load("HDL", {good.Cert, good.Key}, true);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(ctx, nullptr);
  for (const TlsSettings& fine : {TlsSettings{good.Cert, good.Key}, TlsSettings{}}) {
    EXPECT_FALSE(TlsSettingFault(fine, "CertFile"));
    EXPECT_FALSE(TlsSettingFault(fine, "KeyFile"));
  }
}

// Connects anew on each call, so it sees the certificate the server gives to new handshakes at
// that moment; -1 means none was presented. A failed connect or handshake throws. The serial
// belongs to the certificate, so it is read before X509_free drops the reference that
// SSL_get1_peer_certificate took.
long servedSerial(unsigned short port) {
  asio::io_context io;
  ssl::context c(ssl::context::tls_client);
  ssl::stream<tcp::socket> s(io, c);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  s.handshake(ssl::stream_base::client);
  X509* peer = SSL_get1_peer_certificate(s.native_handle());
  long serial = peer ? ASN1_INTEGER_get(X509_get0_serialNumber(peer)) : -1;
  X509_free(peer);
  boost::system::error_code ignored;
  s.shutdown(ignored);
  return serial;
}

// A reload that fails keeps the certificate in use; one that succeeds gives
// new handshakes the new one, while a connection made before keeps working.
TEST(TlsServerContext, ReloadKeepsTheOldCertificateWhenTheNewFilesFail) {
  TempDir dir;
  const std::string d = dir.path.string();
  auto first = MakeSelfSigned(d, "first", 11);
  auto [tls, err] = TlsServerContext::Load("HDL", {first.Cert, first.Key}, true);
  ASSERT_FALSE(err) << err.Text();
  auto s = std::make_shared<http::Server>(
      [](http::Response& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("ok"); });
  ASSERT_FALSE(s->Listen("127.0.0.1:0"));
  s->UseTls(tls);
  s->Start();
  EXPECT_EQ(servedSerial(s->Port()), 11);

  // This connection finishes its handshake under serial 11 and then stays idle through both
  // reloads, until the end.
  asio::io_context io;
  ssl::context c(ssl::context::tls_client);
  ssl::stream<tcp::socket> before(io, c);
  before.next_layer().connect({asio::ip::make_address("127.0.0.1"), s->Port()});
  before.handshake(ssl::stream_base::client);

  // Only the key is overwritten, so the configured paths now hold certificate 11 beside the key of
  // certificate 12.
  auto wrong = MakeSelfSigned(d, "wrong", 12);
  std::filesystem::copy_file(wrong.Key, first.Key, std::filesystem::copy_options::overwrite_existing);
  const auto old = tls->Current();
  Error failed = tls->Reload();
  EXPECT_NE(failed.Text().find("the key does not belong to the certificate"), std::string::npos) << failed.Text();
  EXPECT_EQ(tls->Current(), old);
  EXPECT_EQ(servedSerial(s->Port()), 11);

  auto second = MakeSelfSigned(d, "second", 13);
  // Reload takes no paths, so the new pair goes under the old names, and both files are in place
  // before the call.
  std::filesystem::copy_file(second.Cert, first.Cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(second.Key, first.Key, std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(tls->Reload());
  EXPECT_EQ(servedSerial(s->Port()), 13);

  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(before, asio::buffer(req));
  std::string got;
  boost::system::error_code ec;
  // Connection: close makes the server end the stream after its answer, so this reads the whole of
  // it; the error that reports the end is expected.
  asio::read(before, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.substr(got.size() - 2), "ok");
  s->Close();
}

// A handler behind the relay sees the TLS client's address, and a client that
// speaks plain text to the TLS port is closed at once and counted as refused.
TEST(TlsServer, HandlersSeeTheClientAndPlainTextIsRefused) {
  TempDir dir;
  auto files = MakeSelfSigned(dir.path.string(), "c", 21);
  auto [tls, err] = TlsServerContext::Load("HDL", {files.Cert, files.Key}, true);
  ASSERT_FALSE(err) << err.Text();
  ConnCounters counters;
  auto s = std::make_shared<http::Server>(
      [](http::Response& w, http::Request& r) -> asio::awaitable<void> { co_await w.Write(r.RemoteAddr); }, &counters);
  ASSERT_FALSE(s->Listen("127.0.0.1:0"));
  s->UseTls(tls);
  s->Start();

  asio::io_context io;
  ssl::context c(ssl::context::tls_client);
  ssl::stream<tcp::socket> client(io, c);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), s->Port()});
  client.handshake(ssl::stream_base::client);
  // The address the handler must report. A connection made by the relay itself would come from a
  // different port, so the port tells the two apart.
  const auto local = client.next_layer().local_endpoint();
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);
  const std::string peer = "\r\n\r\n127.0.0.1:" + std::to_string(local.port());
  EXPECT_EQ(got.substr(got.size() - std::min(got.size(), peer.size())), peer) << got;

  tcp::socket plain(io);
  plain.connect({asio::ip::make_address("127.0.0.1"), s->Port()});
  const auto start = std::chrono::steady_clock::now();
  asio::write(plain, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  asio::read(plain, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(answer.find("200"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Exactly one: the client that completed its handshake above must not be counted.
  EXPECT_EQ(counters.Refused.load(), 1u);
  s->Close();
}

// Handshakes that stall are closed by the time-out; past the cap a new one is
// closed at once, and the slots come back when the stalled ones go.
TEST(TlsAcceptor, StalledHandshakesEndByTheTimeOutAndTheCapRefusesMore) {
  TempDir dir;
  auto files = MakeSelfSigned(dir.path.string(), "c", 31);
  auto [ctx, err] = TlsServerContext::Load("RTMP", {files.Cert, files.Key}, false);
  ASSERT_FALSE(err) << err.Text();
  ConnCounters counters;
  // One second per handshake and two at a time, so two stalled clients fill the cap and a third
  // exceeds it.
  auto tls = std::make_shared<TlsAcceptor>(ctx, &counters, std::chrono::milliseconds(1000), 2);

  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.non_blocking(true);
  auto make = [&io] { return tcp::socket(io); };
  std::atomic<int> served{0};
  // served counts the sockets passed on after a handshake; no client here finishes one, so it has
  // to stay at 0.
  auto serve = WithTls<tcp::socket>(tls, make, [&served](tcp::socket&&) { ++served; });
  asio::co_spawn(io, AcceptLoop(acc, make, serve, AcceptLoopOptions{}), asio::detached);
  std::thread runner([&io] { io.run_for(std::chrono::seconds(10)); });

  auto stall = [&] {
    tcp::socket s(io);
    s.connect(acc.local_endpoint());
    // The record header announces 0x0200, that is 512, bytes which never come, so the server is
    // left waiting for them.
    asio::write(s, asio::buffer("\x16\x03\x01\x02\x00", 5));  // a ClientHello begun, never ended
    return s;
  };
  auto closedWithin = [](tcp::socket& s, std::chrono::milliseconds limit) {
    timeval tv{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    // A reset when the server closed with the client's bytes unread.
    const auto n = ::recv(s.native_handle(), &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  auto waitFor = [](auto done) {
    // Polls up to 400 times 5 ms, about two seconds, because the runner thread changes the
    // numbers. The condition is asked once more at the end, so one met during the last sleep still
    // counts.
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  const auto start = std::chrono::steady_clock::now();
  auto a = stall();
  auto b = stall();
  // Both stalled handshakes must hold their slots before the third client connects, or the third
  // could take one and not be refused.
  EXPECT_TRUE(waitFor([&] { return tls->InProgress() == 2; }));
  auto c = stall();
  EXPECT_TRUE(closedWithin(c, std::chrono::milliseconds(500)));  // past the cap: at once
  // Less than the 1000 ms time-out, so no slot can have come free that way and the cap explains
  // the close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(closedWithin(a, std::chrono::milliseconds(3000)));
  EXPECT_TRUE(closedWithin(b, std::chrono::milliseconds(3000)));
  // start was taken before either client connected, so a shorter time would mean that a handshake
  // was cut off early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));  // not before the time-out
  // Three refusals: one past the cap and two by the time-out. A client can see its close before
  // the server thread has updated the numbers, hence the wait.
  EXPECT_TRUE(waitFor([&] { return tls->InProgress() == 0 && counters.Refused.load() == 3; }))
      << tls->InProgress() << " in progress, " << counters.Refused.load() << " refused";
  EXPECT_EQ(served.load(), 0);
  asio::post(io, [&] { acc.close(); });
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace halvec::net
