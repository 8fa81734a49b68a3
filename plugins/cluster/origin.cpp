#include "plugins/cluster/origin.h"

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "halvec/access.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/accept_loop.h"
#include "halvec/net/conn_counters.h"
#include "halvec/net/io.h"
#include "halvec/net/tls.h"
#include "halvec/subscriber.h"
#include "halvec/summary/summary.h"
#include "halvec/summary/summary_json.h"
#include "plugins/cluster/bare.h"
#include "plugins/cluster/link_writer.h"

namespace halvec::cluster {

using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// One accepted connection. Its reading task, its subscriber's task and the
// writes all run on the connection's strand.
struct BareConn {
  explicit BareConn(tcp::socket s)
      : w(std::make_shared<LinkWriter>(std::move(s))), decided(w->Socket().get_executor()) {}
  std::shared_ptr<LinkWriter> w;
  std::string addr;
  OutputStream sub;
  bool subscribed = false;
  std::string streamPath;      // what the pull link subscribed to
  bool ended = false;          // the handler has ended: a subscription not yet begun is not begun
  std::size_t deciding = 0;    // players of the edge being decided now
  asio::steady_timer decided;  // wakes the reader when one of them is
};

std::mutex slavesMu;  // guards slaves
std::map<std::string, std::shared_ptr<BareConn>> slaves;

void printErr(std::string_view line) { Stderr()->Write(line); }

// A subscription still without a publisher kBareWaitDeadline after it began
// ends with its connection: one connection waits on one room, and not for ever.
asio::awaitable<void> bareWaitDeadline(std::shared_ptr<BareConn> c) {
  asio::steady_timer t(c->w->Socket().get_executor());
  t.expires_after(kBareWaitDeadline);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (c->ended || c->w->Closed()) co_return;
  const auto& room = c->sub.Room();
  if (room && room->HasPublisher()) co_return;
  Log("bare {} waited {} s for {}: nobody publishes it", c->addr, kBareWaitDeadline.count(), c->streamPath);
  c->sub.Close();
  c->w->Close();
}

asio::awaitable<void> playBare(std::shared_ptr<BareConn> c, std::string streamPath) {
  if (c->ended) co_return;
  asio::co_spawn(c->w->Socket().get_executor(), bareWaitDeadline(c), asio::detached);
  co_await c->sub.Play(std::move(streamPath));
  // The pull link ends with the stream, so that the edge closes its room
  // too: a pull left open would keep the edge's room published with nothing
  // coming, and the stream published here again would never reach it.
  c->w->Close();
}

asio::awaitable<void> reply(std::shared_ptr<BareConn> c, std::string body) {
  std::uint8_t result = kAuthRefused;
  auto comma = body.find(',');
  if (comma != std::string::npos) {
    std::string_view rest = std::string_view(body).substr(comma + 1);
    // The edge's player is decided here as a player of this server would be:
    // its sign, then the callbacks, which learn the edge it came through.
    AccessRequest req;
    req.StreamPath = c->streamPath;
    req.Protocol = "edge";
    req.ClientAddr = body.substr(0, comma);
    req.Via = c->addr;
    req.Sign = std::string(rest.substr(0, rest.find(',')));
    req.Query = "sign=" + QueryEscape(req.Sign);
    if (!co_await Admit(req)) result = kAuthAccepted;
  } else {
    Log("play {} via {} over edge refused: no sign in the request", c->streamPath, c->addr);
  }
  c->w->Control(EncodeAuthReply(result, body));
  --c->deciding;
  c->decided.cancel();
}

// Handles one complete message; false ends the connection.
asio::awaitable<bool> handle(const std::shared_ptr<BareConn>& c, std::uint8_t cmd, const std::string& body) {
  switch (cmd) {
    case CMD_SUBSCRIBE:
      if (c->subscribed) {
        ConsoleLine(fmt::format("bare stream already exist from {}", c->addr));
        co_return false;
      }
      c->subscribed = true;
      c->streamPath = body;
      asio::co_spawn(c->w->Socket().get_executor(), playBare(c, body), asio::detached);
      co_return true;
    case CMD_AUTH: {
      // Each player is decided on its own (the edge matches the replies by
      // their echo): a slow callback for one holds up neither the edge's
      // next players nor its other requests. Past kMaxEdgeDecisions at once
      // the link is read no further until one is decided.
      while (c->deciding >= kMaxEdgeDecisions && !c->w->Closed()) {
        c->decided.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await c->decided.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      ++c->deciding;
      asio::co_spawn(c->w->Socket().get_executor(), reply(c, body), asio::detached);
      // An edge that sends requests and never reads the replies is held here,
      // not given ever more of this process's memory.
      co_await c->w->DrainTo(kControlBacklog);
      co_return true;
    }
    case CMD_SUMMARY: {
      // Past the depth bound the report is not parsed: a tree of nested
      // arrays takes many times the bytes it was sent in.
      if (JSONDepthOver(body, kMaxSummaryDepth)) {
        Log("bare summary from {} refused: nested deeper than {}", c->addr, kMaxSummaryDepth);
        co_return true;
      }
      auto [summary, err] = FromJSON(body);
      if (err) co_return true;
      summary.Address = c->addr;
      co_await Summary().Report(std::move(summary));
      bool added = false;
      {
        std::lock_guard lk(slavesMu);
        added = slaves.try_emplace(c->addr, c).second;
      }
      // An edge that first reports while the summary is watched is asked to
      // go on reporting at once, not only when watching starts again.
      if (added && Summary().Running()) {
        const auto msg = EncodeSummaryRequest(true);
        c->w->Control(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
      }
      co_return true;
    }
    default:
      ConsoleLine(fmt::format("bare receive unknown cmd:{} from {}", cmd, c->addr));
      co_return false;
  }
}

asio::awaitable<void> process(std::shared_ptr<BareConn> c) {
  tcp::socket& s = c->w->Socket();
  error_code ec;
  auto remote = net::PeerOf(s.native_handle());  // the TLS client's, behind a relay
  c->addr = remote ? AddrText(*remote) : std::string();
  s.set_option(tcp::no_delay(true), ec);
  c->sub.SubscriberInfo.ID = c->addr;
  c->sub.SubscriberInfo.Type = "Bare";
  c->sub.SendHandler = [w = c->w.get()](std::span<const SendPacket> batch, SendDone done) {
    w->Media(batch, std::move(done));
  };
  c->sub.AbortSend = [w = c->w.get()] { w->Close(); };
  // The edge's room keeps the stream's description as a publisher's does,
  // for its players and recordings.
  c->sub.WantsMetaData = true;

  bool heard = false;  // a complete message has arrived
  asio::steady_timer deadline(s.get_executor());
  deadline.expires_after(kFirstMessageDeadline);
  deadline.async_wait([c, &heard](error_code e) {
    if (!e && !heard) c->w->Close();
  });

  RequestDecoder d;
  std::array<std::uint8_t, 4096> buf;
  for (bool open = true; open;) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->w->Closed()) break;
    std::span<const std::uint8_t> in(buf.data(), n);
    while (open && !in.empty()) {
      auto r = d.Put(in);
      in = in.subspan(r.Consumed);
      if (r.Err) {
        open = false;
      } else if (r.Complete) {
        heard = true;
        deadline.cancel();
        if (d.Oversize()) {
          Log("bare summary from {} refused: larger than {} bytes", c->addr, kMaxSummaryReport);
          continue;
        }
        open = co_await handle(c, d.Cmd(), d.Body()) && !c->w->Closed();
      }
    }
  }
  deadline.cancel();
  // The subscriber goes with its connection, not at the next packet it
  // would have failed to write: a quiet room would keep it for ever.
  c->ended = true;
  c->sub.Close();
  c->w->Close();
  std::lock_guard lk(slavesMu);
  if (auto it = slaves.find(c->addr); it != slaves.end() && it->second == c) slaves.erase(it);
}

}  // namespace

std::string AddrText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

namespace {
std::mutex peersMu;  // guards allowedPeers
std::vector<asio::ip::address> allowedPeers;

// An IPv4 address seen through an IPv6 socket counts as itself.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

Error SetAllowedPeers(const std::vector<std::string>& peers) {
  std::vector<asio::ip::address> parsed;
  for (const auto& p : peers) {
    error_code ec;
    auto a = asio::ip::make_address(p, ec);
    if (ec) return Error::New(fmt::format("Plugins.Cluster: setting Peers: \"{}\" is no IP address", p));
    parsed.push_back(plain(a));
  }
  std::lock_guard lk(peersMu);
  allowedPeers = std::move(parsed);
  return Error();
}

bool PeerAllowed(const asio::ip::address& a) {
  const auto p = plain(a);
  if (p.is_loopback()) return true;
  std::lock_guard lk(peersMu);
  return std::find(allowedPeers.begin(), allowedPeers.end(), p) != allowedPeers.end();
}

namespace {

// Whether an accepted connection comes from an allowed peer; closes it if
// not. Asked before a TLS handshake, which a stranger is not given.
bool admitted(tcp::socket& socket, ConnCounters& counters) {
  error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  printErr(ignored ? std::string("\n") : AddrText(remote) + "\n");
  if (!ignored && PeerAllowed(remote.address())) return true;
  Log("bare connection from {} refused: add its address to Peers in Plugins.Cluster",
      ignored ? std::string("an unknown address") : AddrText(remote));
  counters.Refused.fetch_add(1, std::memory_order_relaxed);
  socket.close(ignored);
  return false;
}

}  // namespace

asio::awaitable<Error> ListenBare(std::string addr, std::function<void(unsigned short)> onListen) {
  return ListenBareTLS(std::move(addr), std::move(onListen), nullptr);
}

asio::awaitable<Error> ListenBareTLS(std::string addr, std::function<void(unsigned short)> onListen,
                                     std::shared_ptr<net::TlsServerContext> tls) {
  auto [acc, err] = net::ListenTCP(addr);
  if (err) {
    Log("{}", err.Text());
    co_return err;
  }
  if (onListen) {
    error_code ec;
    onListen(acc.local_endpoint(ec).port());
  }
  co_return co_await ServeBare(std::move(acc), std::move(tls), Context());
}

asio::awaitable<Error> ServeBare(tcp::acceptor acc, std::shared_ptr<net::TlsServerContext> tls, Context stop) {
  ConnCounters& counters = Connections("cluster");
  net::AcceptLoopOptions opts;
  opts.Counters = &counters;
  opts.EndWithServer = true;
  opts.StopWith = std::move(stop);
  opts.BackoffLine = [](const error_code& ec, std::chrono::milliseconds delay) {
    printErr(fmt::format("bare: Accept error: {}; retrying in {:.2f}\n", ec.message(), delay.count() / 1000.0));
  };
  auto makeSocket = [] { return tcp::socket(NewStrand()); };
  // Each connection is served on the strand its socket was made on.
  auto serve = net::WithTls<tcp::socket>(
      tls ? std::make_shared<net::TlsAcceptor>(std::move(tls), &counters) : nullptr, makeSocket,
      [&counters](tcp::socket&& socket) {
        auto strand = socket.get_executor();
        asio::co_spawn(strand,
                       CountedWhile(process(std::make_shared<BareConn>(std::move(socket))), OpenConn(&counters)),
                       asio::detached);
      });
  co_return co_await net::AcceptLoop(
      acc, makeSocket,
      [&counters, &serve](tcp::socket&& socket) {
        if (admitted(socket, counters)) serve(std::move(socket));
      },
      std::move(opts));
}

void onSummary(bool start) {
  std::vector<std::shared_ptr<BareConn>> conns;
  {
    std::lock_guard lk(slavesMu);
    for (auto& [addr, c] : slaves) conns.push_back(c);
  }
  const auto msg = EncodeSummaryRequest(start);
  for (auto& c : conns) {
    asio::post(c->w->Socket().get_executor(),
               [c, msg] { c->w->Control(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())); });
  }
}

std::size_t SlaveCount() {
  std::lock_guard lk(slavesMu);
  return slaves.size();
}

}  // namespace halvec::cluster
