#pragma once
// The steps every player served over HTTP shares (HTTP-FLV, and WebSocket-FLV
// after its upgrade): the sign check before anything else, the fields of its
// subscriber, and the write of each batch as one gather write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "halvec/access.h"
#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/http.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/pool/packet.h"
#include "halvec/subscriber.h"

namespace halvec {

// How long a write in flight when a subscription ends may take to complete
// before the connection is given up.
inline constexpr std::chrono::milliseconds kPlayerAbortGrace{2000};

// How the request was admitted to play streamPath over protocol, with the
// sign it presents (the first value of its query parameter "sign", "" when
// absent), once the engine's decision (Admit) lets it through. Otherwise
// answers 403 with an empty body, sending none of the reason, and returns
// nothing: the handler then returns.
boost::asio::awaitable<std::shared_ptr<const AccessRequest>> AdmitPlayer(http::Response& w, const http::Request& r,
                                                                         std::string protocol, std::string streamPath);

// What every such player sets on its subscriber: the remote address as its ID,
// its type, sign and admission, and an abort that gives a write stuck on a
// client that stopped reading kPlayerAbortGrace, then gives the connection up,
// so that Play can return when the subscription ends.
void SetUpPlayer(OutputStream& sub, http::Response& w, const http::Request& r, std::string type,
                 std::shared_ptr<const AccessRequest> access);

// Writes a player's batches, one at a time, each as one gather write. The list
// is built in scratch lent for the length of the write. Most writes end at
// once: `done` then runs before Send returns, and the engine goes on with the
// next batch without a completion being queued. Only a write the connection
// could not take at once waits, in recycled handler memory.
//
// The Link is the connection's side:
//   Error Build(std::span<const SendPacket> batch, net::WriteScratch& s)
//     lays the batch out in s.bufs (an error: nothing is written);
//   bool Start(std::span<boost::asio::const_buffer> bufs, Error& err)
//     writes what the connection takes now; true when that ended the write,
//     with `err` its result;
//   template <typename H> void Rest(H&& h)
//     finishes the write Start began and calls h(Error), in h's allocator.
template <typename Link>
class PlayerWriter {
 public:
  explicit PlayerWriter(Link link) : link_(std::move(link)) {}
  PlayerWriter(const PlayerWriter&) = delete;
  PlayerWriter& operator=(const PlayerWriter&) = delete;

  // `done(Error)` is called exactly once: SendDone for a subscriber.
  template <typename Done>
  void Send(std::span<const SendPacket> batch, Done done) {
    net::WriteScratch& s = scratch_.Get();
    Error err = link_.Build(batch, s);
    if (!err && !link_.Start(s.bufs, err)) {
      link_.Rest(boost::asio::bind_allocator(WriteAllocator<>(&memory_), [this, done = std::move(done)](Error e) {
        scratch_.Release();
        done(std::move(e));
      }));
      return;
    }
    scratch_.Release();
    done(std::move(err));
  }

  // A send handler for the subscriber; the writer outlives its Play.
  SendHandlerFunc Handler() {
    return [this](std::span<const SendPacket> batch, SendDone done) { Send(batch, std::move(done)); };
  }

 private:
  Link link_;
  net::LentScratch scratch_;
  WriteMemory memory_;  // one write in flight at a time
};

}  // namespace halvec
