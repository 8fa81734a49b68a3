#include "plugins/cluster/index.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>

#include "halvec/access.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/net/io.h"
#include "halvec/net/tls.h"
#include "halvec/room.h"
#include "halvec/util/host_port.h"
#include "plugins/cluster/edge.h"
#include "plugins/cluster/origin.h"

namespace halvec::cluster {

namespace {

// Peers is read per link (SetAllowedPeers); the rest at start only.
LiveSettings<ClusterConfig> config;
PluginListener listener("Cluster");

// Resolves host:port as a TCP address, as the control link dials it.
std::pair<asio::ip::tcp::endpoint, Error> resolveTCP(const std::string& addr) {
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {{}, Error::New(fmt::format("address {}: {}", addr, err.Text()))};
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(IoContext());
  auto results = resolver.resolve(hp.Host, std::to_string(hp.Port), ec);
  if (ec || results.empty())
    return {{}, Error::New(fmt::format("lookup {}: {}", hp.Host, ec ? ec.message() : "no such host"))};
  return {results.begin()->endpoint(), Error()};
}

void run() {
  auto c = config.Get();
  if (!c->Master.empty()) {
    SetMaster(c->Master);
    if (c->MasterTLS) {
      auto [ctx, err] = net::TlsClientContext("Cluster", "MasterCAFile", c->MasterCAFile);
      if (err) Fatal("{}", err.Text());
      SetMasterTLS(std::move(ctx));
    }
    SetUpstream(true);
    OnSubscribeHooks.AddHook(onSubscribe);
    // Every player is held for the origin's verdict on its sign.
    AccessDeciders.AddHook(OriginVerdict);
    auto [addr, err] = resolveTCP(c->Master);
    if (MayBeError(err)) return;
    asio::co_spawn(NewStrand(), readMaster(addr), asio::detached);
  }
  if (!c->ListenAddr.empty()) {
    if (Error err = SetAllowedPeers(c->Peers)) Fatal("{}", err.Text());
    OnSummaryHooks.AddHook(onSummary);
    Log("server bare start at {}", c->ListenAddr);
    listener.Start(c->ListenAddr, [tls = ListenerTls("Cluster", c->Tls, false)](const std::string& addr) {
      return BindTCP(addr,
                     [tls](asio::ip::tcp::acceptor acc, Context stop) { return ServeBare(std::move(acc), tls, stop); });
    });
  }
}

void reloaded(const std::vector<std::string>&) {
  auto c = config.Get();
  // The start-up checked the addresses, and so did this reload.
  if (Error err = SetAllowedPeers(c->Peers)) Log("{}", err.Text());
  // An origin's listener moves; turning the origin role on or off waits for a restart.
  if (!c->ListenAddr.empty()) listener.Move(c->ListenAddr);
}

[[maybe_unused]] const bool kRegistered =
    (InstallPlugin({"Cluster", ClusterPlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); }, reloaded}),
     true);

}  // namespace

}  // namespace halvec::cluster
