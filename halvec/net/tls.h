#pragma once
// TLS for the listeners: a certificate and key loaded per listener and
// reloaded on demand, and the handshake of each accepted connection, bounded in
// time and in number. After the handshake the connection's handler is given
// the plain end of a local socket pair, and a relay on the connection's strand
// encrypts what the handler writes and decrypts what the client sends: every
// handler keeps its own reads and gather writes, unchanged, over TLS or not.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/tls_settings.h"

namespace halvec::net {

namespace asio = boost::asio;

// The certificate and key of one listener. New handshakes take the context
// current when they begin; a handshake or connection keeps the one it began
// with, so a reload never touches connections in progress.
class TlsServerContext {
 public:
  // Loads settings for plugin; `http` offers ALPN "http/1.1". The error names
  // the plugin, the setting and the file, never what a key file holds.
  static std::pair<std::shared_ptr<TlsServerContext>, Error> Load(std::string plugin, TlsSettings settings, bool http);
  // Loads the files again. On failure the current context stays and the error
  // says why.
  Error Reload();
  std::shared_ptr<asio::ssl::context> Current() const;
  const std::string& Plugin() const { return plugin_; }

 private:
  TlsServerContext(std::string plugin, TlsSettings settings, bool http)
      : plugin_(std::move(plugin)), settings_(std::move(settings)), http_(http) {}
  std::pair<std::shared_ptr<asio::ssl::context>, Error> build() const;

  std::string plugin_;
  TlsSettings settings_;
  bool http_;
  mutable std::mutex mu_;  // guards ctx_
  std::shared_ptr<asio::ssl::context> ctx_;
};

// What is wrong with setting ("CertFile" or "KeyFile") of settings, as a
// setting check says it ("no PEM certificate in it: ..."), or no error (also
// when the fault, if any, is the other setting's). A check of the start-up and
// of every reload, so that a reload that adds a listener with a broken
// certificate is refused rather than ending the server.
Error TlsSettingFault(const TlsSettings& settings, std::string_view setting);

// Reloads every listener's certificate and key (SIGHUP), logging for each
// listener whether it took the new files or kept the old ones and why.
void ReloadCertificates();

// A listener's handshakes: each must end within `timeout`, and at most `cap`
// run at once (past it a new connection is closed at once and counted as
// refused), so that clients that open TLS and stall cannot hold the server's
// memory or descriptors.
class TlsAcceptor : public std::enable_shared_from_this<TlsAcceptor> {
 public:
  TlsAcceptor(std::shared_ptr<TlsServerContext> ctx, ConnCounters* counters,
              std::chrono::steady_clock::duration timeout = kTlsHandshakeTimeout, std::size_t cap = kMaxTlsHandshakes)
      : ctx_(std::move(ctx)), counters_(counters), timeout_(timeout), cap_(cap) {}

  // Called with the handler's end of the pair once a handshake has succeeded.
  using Ready = std::function<void(int fd)>;
  // Takes an accepted connection (its descriptor and executor, both taken
  // over) through the handshake; `ready` runs on the connection's executor.
  void Accept(asio::ip::tcp::socket s, Ready ready);
  std::size_t InProgress() const;

 private:
  friend struct TlsHandshake;
  std::shared_ptr<TlsServerContext> ctx_;
  ConnCounters* counters_;
  std::chrono::steady_clock::duration timeout_;
  std::size_t cap_;
  std::atomic<std::size_t> inProgress_{0};
};

// The client side, for links this server opens (an edge to its origin): a
// context that checks the peer's certificate against the PEM file caFile
// (the system's store when empty). The error names plugin and setting.
std::pair<std::shared_ptr<asio::ssl::context>, Error> TlsClientContext(std::string_view plugin,
                                                                       std::string_view setting,
                                                                       const std::string& caFile);
// Runs the client handshake on the connected socket s, checking that the
// certificate names host, within kTlsHandshakeTimeout. Returns a socket on s's
// executor over the plain end of a relay, or the handshake's error.
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> TlsConnect(asio::ip::tcp::socket s,
                                                                    std::shared_ptr<asio::ssl::context> ctx,
                                                                    std::string host);

// The address of the client behind fd: the TCP peer, or, for the handler's
// end of a TLS relay, the TLS client's. None when there is none.
std::optional<asio::ip::tcp::endpoint> PeerOf(int fd);

// Wraps onAccept for a listener: with tls, each socket goes through its
// handshake first and onAccept gets a socket of the same kind over the
// relay's plain end, made by makeSocket; without, onAccept itself.
template <typename Socket, typename MakeSocket>
std::function<void(Socket&&)> WithTls(std::shared_ptr<TlsAcceptor> tls, MakeSocket makeSocket,
                                      std::function<void(Socket&&)> onAccept) {
  if (!tls) return onAccept;
  return [tls, makeSocket, onAccept](Socket&& s) {
    boost::system::error_code ec;
    const auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return;
    asio::ip::tcp::socket raw(s.get_executor());
    const int fd = s.release(ec);
    if (ec) return;
    raw.assign(protocol, fd, ec);
    if (ec) return;
    tls->Accept(std::move(raw), [makeSocket, onAccept, protocol](int plainFd) {
      Socket inner = makeSocket();
      boost::system::error_code err;
      inner.assign(protocol, plainFd, err);
      if (err) {
        ::close(plainFd);
        return;
      }
      onAccept(std::move(inner));
    });
  };
}

}  // namespace halvec::net
