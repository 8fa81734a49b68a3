#include "halvec/net/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "halvec/base/logger.h"

namespace halvec::net {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const auto kUseAwaitable = asio::use_awaitable;

// The reason of OpenSSL's last error: a fixed phrase ("no start line", "bad
// password read"), never the bytes it was reading.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "unknown error";
}

// A key file must never make the server wait for a pass phrase on a terminal.
int noPassword(char*, int, int, void*) { return 0; }

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no ALPN then, and HTTP/1.1 all the same
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Why path cannot be opened for reading, or empty when it can.
std::string unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return {};
}

std::mutex contextsMu;  // guards contexts
std::vector<std::weak_ptr<TlsServerContext>> contexts;

}  // namespace

namespace {

// A context made of settings, or the setting at fault and why.
struct Built {
  std::shared_ptr<ssl::context> ctx;
  std::string_view setting;
  std::string why;
};

Built buildContext(const TlsSettings& settings, bool http) {
  const auto fail = [](std::string_view setting, std::string why) { return Built{nullptr, setting, std::move(why)}; };
  const auto& cert = settings.CertFile;
  const auto& key = settings.KeyFile;
  if (cert.empty()) return fail("CertFile", "KeyFile needs its certificate");
  if (key.empty()) return fail("KeyFile", "CertFile needs its private key");
  if (auto why = unreadable(cert); !why.empty()) return fail("CertFile", why);
  if (auto why = unreadable(key); !why.empty()) return fail("KeyFile", why);

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // No kernel TLS (SSL_OP_ENABLE_KTLS): OpenSSL offloads only through a
  // socket BIO, and Asio's streams run the engine over a memory BIO pair.
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(c, noPassword);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1)
    return fail("CertFile", "no PEM certificate in it: " + sslReason());

  EVP_PKEY* pkey = nullptr;
  if (BIO* bio = BIO_new_file(key.c_str(), "r")) {
    pkey = PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr);
    BIO_free(bio);
  }
  if (!pkey) return fail("KeyFile", "no unencrypted PEM private key in it: " + sslReason());
  const int used = SSL_CTX_use_PrivateKey(c, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return fail("KeyFile", fmt::format("the key does not belong to the certificate in CertFile \"{}\"", cert));
  }
  if (http) SSL_CTX_set_alpn_select_cb(c, selectHttp11, nullptr);
  return {std::move(ctx), {}, {}};
}

}  // namespace

Error TlsSettingFault(const TlsSettings& settings, std::string_view setting) {
  if (!settings.Enabled()) return Error();
  Built b = buildContext(settings, false);
  if (b.ctx || b.setting != setting) return Error();
  return Error::New(b.why);
}

std::pair<std::shared_ptr<ssl::context>, Error> TlsServerContext::build() const {
  Built b = buildContext(settings_, http_);
  if (b.ctx) return {std::move(b.ctx), Error()};
  const std::string& file = b.setting == "CertFile" ? settings_.CertFile : settings_.KeyFile;
  if (file.empty())
    return {nullptr, Error::New(fmt::format("Plugins.{}: setting {} is empty: {}", plugin_, b.setting, b.why))};
  return {nullptr, Error::New(fmt::format("Plugins.{}: setting {} \"{}\": {}", plugin_, b.setting, file, b.why))};
}

std::pair<std::shared_ptr<TlsServerContext>, Error> TlsServerContext::Load(std::string plugin, TlsSettings settings,
                                                                           bool http) {
  std::shared_ptr<TlsServerContext> t(new TlsServerContext(std::move(plugin), std::move(settings), http));
  auto [ctx, err] = t->build();
  if (err) return {nullptr, err};
  t->ctx_ = std::move(ctx);
  std::lock_guard lk(contextsMu);
  contexts.push_back(t);
  return {t, Error()};
}

Error TlsServerContext::Reload() {
  auto [ctx, err] = build();
  if (err) return err;
  std::lock_guard lk(mu_);
  ctx_ = std::move(ctx);
  return Error();
}

std::shared_ptr<ssl::context> TlsServerContext::Current() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

void ReloadCertificates() {
  std::vector<std::shared_ptr<TlsServerContext>> live;
  {
    std::lock_guard lk(contextsMu);
    std::erase_if(contexts, [](const auto& w) { return w.expired(); });
    for (auto& w : contexts)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) {
    if (Error err = t->Reload()) Log("{} (the certificate in use stays)", err.Text());
    else Log("Plugins.{}: certificate and key reloaded", t->Plugin());
  }
}

// ---- the peers behind relays ----

namespace {

std::mutex peersMu;  // guards peers
// By the inode of the handler's end of each relay: unique while it is open.
std::map<ino_t, tcp::endpoint> peers;

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

std::optional<tcp::endpoint> PeerOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  if (sa.ss_family == AF_INET || sa.ss_family == AF_INET6) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &sa, len);
    return ep;
  }
  if (sa.ss_family != AF_UNIX) return std::nullopt;
  std::lock_guard lk(peersMu);
  auto it = peers.find(inodeOf(fd));
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

// ---- handshake and relay ----

namespace {

// Bytes the relay moves per read: one TLS record's worth to the client, less
// from it (requests and RTMP chunks are small).
constexpr std::size_t kDownBytes = 16 << 10;
constexpr std::size_t kUpBytes = 4 << 10;
// Time for a client to answer the server's close_notify before its connection
// is closed all the same.
constexpr std::chrono::seconds kCloseNotifyWait{1};

struct Relay {
  Relay(std::shared_ptr<ssl::context> c, tcp::socket s)
      : ctx(std::move(c)), tls(std::move(s), *ctx), plain(tls.get_executor()), timer(tls.get_executor()) {}
  ~Relay() {
    if (!inode) return;
    std::lock_guard lk(peersMu);
    peers.erase(inode);
  }
  void CloseTcp() {
    error_code ignored;
    tls.next_layer().close(ignored);
  }

  std::shared_ptr<ssl::context> ctx;  // the context this connection began with
  ssl::stream<tcp::socket> tls;
  asio::local::stream_protocol::socket plain;  // the relay's end of the pair
  asio::steady_timer timer;                    // handshake, then close_notify
  ino_t inode = 0;                             // of the handler's end, in peers
  bool ending = false;                         // the handler closed its end
  // Made once the handshake is done: a stalled handshake holds none of it.
  struct Buffers {
    std::array<char, kUpBytes> up;
    std::array<char, kDownBytes> down;
  };
  std::unique_ptr<Buffers> bufs;
};

// Client to handler. When the client goes, so does the handler's end.
asio::awaitable<void> relayUp(std::shared_ptr<Relay> r) {
  for (;;) {
    error_code ec;
    std::size_t n = co_await r->tls.async_read_some(asio::buffer(r->bufs->up), asio::redirect_error(kUseAwaitable, ec));
    if (ec) break;
    co_await asio::async_write(r->plain, asio::buffer(r->bufs->up.data(), n), asio::redirect_error(kUseAwaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  if (!r->ending) r->plain.close(ignored);
}

// Handler to client; when the handler closes its end, the client is told so
// (close_notify) and the connection ends.
asio::awaitable<void> relayDown(std::shared_ptr<Relay> r) {
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await r->plain.async_read_some(asio::buffer(r->bufs->down), asio::redirect_error(kUseAwaitable, ec));
    if (ec) break;
    co_await asio::async_write(r->tls, asio::buffer(r->bufs->down.data(), n), asio::redirect_error(kUseAwaitable, ec));
    if (ec) break;
  }
  error_code ec;
  if (r->plain.is_open() && r->tls.next_layer().is_open()) {
    r->ending = true;
    r->tls.next_layer().cancel(ec);  // the reading side stops; the shutdown reads the answer
    r->timer.expires_after(kCloseNotifyWait);
    r->timer.async_wait([r](error_code e) {
      if (!e) r->CloseTcp();
    });
    co_await r->tls.async_shutdown(asio::redirect_error(kUseAwaitable, ec));
    r->timer.cancel();
  }
  r->plain.close(ec);
  r->CloseTcp();
}

// Makes the socket pair of a connection whose handshake is done, starts the
// relay on it and returns the handler's end, or -1.
int startRelay(std::shared_ptr<Relay> r) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  error_code ec;
  r->plain.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (auto peer = r->tls.next_layer().remote_endpoint(ec); !ec) {
    r->inode = inodeOf(fds[0]);
    std::lock_guard lk(peersMu);
    peers[r->inode] = peer;
  }
  r->bufs = std::make_unique<Relay::Buffers>();
  asio::co_spawn(r->tls.get_executor(), relayUp(r), asio::detached);
  asio::co_spawn(r->tls.get_executor(), relayDown(r), asio::detached);
  return fds[0];
}

// The handshake of r, closed when it has not ended within timeout.
asio::awaitable<error_code> handshake(Relay& r, ssl::stream_base::handshake_type side,
                                      std::chrono::steady_clock::duration timeout) {
  r.timer.expires_after(timeout);
  r.timer.async_wait([&r](error_code e) {
    if (!e) r.CloseTcp();
  });
  error_code ec;
  co_await r.tls.async_handshake(side, asio::redirect_error(kUseAwaitable, ec));
  r.timer.cancel();
  co_return ec;
}

}  // namespace

struct TlsHandshake {
  static asio::awaitable<void> Run(std::shared_ptr<TlsAcceptor> self, std::shared_ptr<Relay> r,
                                   TlsAcceptor::Ready ready) {
    error_code ec = co_await handshake(*r, ssl::stream_base::server, self->timeout_);
    self->inProgress_.fetch_sub(1, std::memory_order_relaxed);
    const int fd = ec ? -1 : startRelay(r);
    if (fd < 0) {
      if (self->counters_) self->counters_->Refused.fetch_add(1, std::memory_order_relaxed);
      r->CloseTcp();
      co_return;
    }
    ready(fd);
  }
};

void TlsAcceptor::Accept(tcp::socket s, Ready ready) {
  if (inProgress_.fetch_add(1, std::memory_order_relaxed) >= cap_) {
    inProgress_.fetch_sub(1, std::memory_order_relaxed);
    if (counters_) counters_->Refused.fetch_add(1, std::memory_order_relaxed);
    error_code ignored;
    s.close(ignored);
    return;
  }
  auto ex = s.get_executor();
  auto r = std::make_shared<Relay>(ctx_->Current(), std::move(s));
  asio::co_spawn(ex, TlsHandshake::Run(shared_from_this(), std::move(r), std::move(ready)), asio::detached);
}

std::size_t TlsAcceptor::InProgress() const { return inProgress_.load(std::memory_order_relaxed); }

std::pair<std::shared_ptr<ssl::context>, Error> TlsClientContext(std::string_view plugin, std::string_view setting,
                                                                 const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  ERR_clear_error();
  if (caFile.empty()) {
    SSL_CTX_set_default_verify_paths(c);
  } else if (auto why = unreadable(caFile); !why.empty()) {
    return {nullptr, Error::New(fmt::format("Plugins.{}: setting {} \"{}\": {}", plugin, setting, caFile, why))};
  } else if (SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr) != 1) {
    return {nullptr, Error::New(fmt::format("Plugins.{}: setting {} \"{}\": no PEM certificate in it: {}", plugin,
                                            setting, caFile, sslReason()))};
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return {std::move(ctx), Error()};
}

asio::awaitable<std::pair<tcp::socket, Error>> TlsConnect(tcp::socket s, std::shared_ptr<ssl::context> ctx,
                                                          std::string host) {
  auto ex = s.get_executor();
  auto r = std::make_shared<Relay>(std::move(ctx), std::move(s));
  SSL* ssl = r->tls.native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());  // names, not addresses, go in SNI
  r->tls.set_verify_callback(ssl::host_name_verification(host));
  ec = co_await handshake(*r, ssl::stream_base::client, kTlsHandshakeTimeout);
  tcp::socket out(ex);
  if (ec) {
    r->CloseTcp();
    co_return std::pair{std::move(out), Error::New(fmt::format("tls handshake with {}: {}", host, ec.message()))};
  }
  const auto protocol = r->tls.next_layer().local_endpoint(ec).protocol();
  const int fd = startRelay(r);
  if (fd < 0) {
    r->CloseTcp();
    co_return std::pair{std::move(out), Error::New(fmt::format("tls with {}: no socket pair", host))};
  }
  out.assign(protocol, fd, ec);
  co_return std::pair{std::move(out), Error()};
}

}  // namespace halvec::net
