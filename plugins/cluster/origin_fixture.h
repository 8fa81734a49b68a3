#pragma once
// One bare listener and the summary task for every test of this folder.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "halvec/net/io.h"
#include "halvec/summary/summary.h"
#include "plugins/cluster/origin.h"

namespace halvec::cluster {

inline unsigned short OriginPort() {
  static const unsigned short port = [] {
    Summary().Start();
    std::promise<unsigned short> bound;
    auto f = bound.get_future();
    asio::co_spawn(NewStrand(), ListenBare("127.0.0.1:0", [&bound](unsigned short p) { bound.set_value(p); }),
                   asio::detached);
    return f.get();
  }();
  return port;
}

}  // namespace halvec::cluster
