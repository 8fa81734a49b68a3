#pragma once
// The edge side of the cluster: the control link to the origin with its
// reports, and one pull link per stream the edge's players ask for that
// nobody publishes here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "halvec/access.h"
#include "halvec/base/error.h"
#include "halvec/publisher.h"
#include "halvec/subscriber.h"

namespace halvec::cluster {

namespace asio = boost::asio;

// The origin this server pulls from and reports to (the `Master` setting).
void SetMaster(std::string master);
const std::string& Master();
// Links to the origin speak TLS with ctx, which checks the origin's
// certificate; none: plain TCP. Set before the plugin starts.
void SetMasterTLS(std::shared_ptr<boost::asio::ssl::context> ctx);

// The control-link loop: connects, reports, serves summary requests,
// reconnects after 5 to 9 seconds; for ever.
asio::awaitable<void> readMaster(asio::ip::tcp::endpoint addr);

// Sends one summary report on the control link, if there is one.
void report();

// The subscribe hook: a subscriber in an unpublished room starts a pull; one
// in a pulled room that the origin has not admitted has its sign checked by
// the origin too.
void onSubscribe(OutputStream& subscriber);

// The edge's access decider: the origin's verdict on a player. Starts the
// stream's pull when there is none (an error when kMaxPullsInProgress are in
// progress), sends the player's address and sign on it and holds the player
// until the reply, at most kOriginVerdictTimeout. A stream published on this
// server, and anything but a play, needs no verdict.
asio::awaitable<Error> OriginVerdict(const AccessRequest& req);

// Pull links now running, and those without media yet (tests).
std::size_t PullCount();
std::size_t PullsInProgress();

}  // namespace halvec::cluster
