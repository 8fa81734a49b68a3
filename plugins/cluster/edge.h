#pragma once
// The edge side of the cluster: the control link to the origin with its
// reports, and one pull link per stream the edge's players ask for that
// nobody publishes here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "halvec/base/error.h"
#include "halvec/publisher.h"
#include "halvec/subscriber.h"

namespace halvec::cluster {

namespace asio = boost::asio;

// The origin this server pulls from and reports to (the `Master` setting).
void SetMaster(std::string master);
const std::string& Master();

// The control-link loop: connects, reports, serves summary requests,
// reconnects after 5 to 9 seconds; for ever.
asio::awaitable<void> readMaster(asio::ip::tcp::endpoint addr);

// Sends one summary report on the control link, if there is one.
void report();

// The subscribe hook: a player in an unpublished room starts a pull; one in a
// pulled room has its sign checked by the origin too.
void onSubscribe(OutputStream& subscriber);

// One pull link, from connecting to closing the room.
asio::awaitable<void> PullUpStream(std::string streamPath);

// Pull links now running (tests).
std::size_t PullCount();

}  // namespace halvec::cluster
