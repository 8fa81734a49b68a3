#pragma once
// The Cluster plugin: with Master set this server is an edge of that origin,
// with ListenAddr set an origin that accepts edges, with both a middle tier.

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "halvec/config.h"

namespace halvec::cluster {

struct ClusterConfig {
  std::string Master;      // the origin's host:port; empty: not an edge
  std::string ListenAddr;  // the bare listener; empty: not an origin
  // The addresses of the edges this origin serves, besides this machine's own.
  std::vector<std::string> Peers;
  net::TlsSettings Tls;  // of the bare listener
  // Links to Master speak TLS, and the origin's certificate is checked against
  // MasterCAFile (PEM; empty: the system's store) and the host in Master.
  bool MasterTLS = false;
  std::string MasterCAFile;
  std::vector<SettingField> Fields() {
    return {{"Master", &Master, [this] { return checkRoles(); }},
            {"ListenAddr", &ListenAddr, [this] { return OptionalListenAddr(ListenAddr); }, SettingReload::Rebind},
            {"Peers", &Peers, [this] { return checkPeers(); }, SettingReload::NextUse},
            CertFileField(Tls),
            KeyFileField(Tls),
            {"MasterTLS", &MasterTLS},
            {"MasterCAFile", &MasterCAFile}};
  }

 private:
  // Each edge is named by its IP address: that is what a link comes from.
  Error checkPeers() const {
    for (const auto& p : Peers) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(p, ec);
      if (ec) return Error::New(fmt::format("\"{}\" is no IP address", p));
    }
    return Error();
  }

  // A section with neither address does nothing, which only a misspelt key explains.
  Error checkRoles() const {
    if (Master.empty() && ListenAddr.empty())
      return Error::New("so is ListenAddr: set Master (the origin's host:port) for an edge, ListenAddr for an origin");
    return OptionalDialAddr(Master);
  }
};

}  // namespace halvec::cluster
