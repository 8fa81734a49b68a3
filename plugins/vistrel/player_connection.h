#pragma once
// One WebSocket-FLV player's connection after the upgrade: the writer that
// media and control frames share, and the reader of the player's frames.

#include <array>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/http.h"
#include "halvec/net/websocket.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"

namespace halvec::vistrel {

inline const Error ErrPlayerClosed = Error::New("websocket: closed by the player");

// One player's connection after the upgrade: the media frames of its
// subscription and the control frames that answer what the player sends go
// out through one writer, one write at a time, so that nothing interleaves
// inside a frame; a control frame goes out at the first gap between media
// writes. Reading the player's frames also notices a player that hangs up, which
// must not stay subscribed to a quiet or unpublished room. Everything runs on
// the connection's strand, which is Play's.
class PlayerConnection : public std::enable_shared_from_this<PlayerConnection> {
 public:
  explicit PlayerConnection(http::Socket& socket) : socket_(socket) {}

  void Start(OutputStream& sub) {
    sub_ = &sub;
    read();
  }

  // The media side (the link of the player's writer): Start and Rest of one
  // write of media frames.
  bool StartMedia(std::span<const boost::asio::const_buffer> bufs, Error& err);

  template <typename Handler>
  void RestMedia(Handler&& h) {
    if (parked_) {
      // Rare (a pong in flight as a batch comes): the handler waits here.
      parkedDone_ = std::function<void(Error)>(std::forward<Handler>(h));
      return;
    }
    auto alloc = boost::asio::get_associated_allocator(h);
    writer_.Rest(socket_, boost::asio::bind_allocator(alloc, [this, h = std::forward<Handler>(h)](
                                                                 boost::system::error_code ec, std::size_t) mutable {
                   mediaWritten(ec);
                   h(Error::From(ec));
                 }));
  }

  // After Play: lets a close frame still queued or in flight go out, for at
  // most `grace`, then lets go of the subscriber. A subscription that ended on
  // the server's side (its room closed, the server stopping) tells the player
  // with a close frame of its own, endCode.
  boost::asio::awaitable<void> Finish(std::chrono::milliseconds grace, std::uint16_t endCode);

 private:
  // After a close frame written while the player may still be sending (the
  // rest of a frame refused, or its own close): shuts the sending side and
  // reads what comes, dropped, until the player closes too, at most
  // kCloseLinger and kCloseLingerBytes. Closing with bytes unread resets the
  // connection, and the reset can destroy the close frame before the player
  // reads it.
  boost::asio::awaitable<void> linger();
  void read();
  void onRead(boost::system::error_code ec, std::size_t n);
  // Queues the close frame in close_ and ends the subscription.
  void close(std::size_t len);
  void mediaWritten(boost::system::error_code ec);
  // Writes the waiting control frame, if any and if the writer is free;
  // otherwise a media write parked behind one.
  void writeControl();
  void controlWritten(boost::system::error_code ec);
  // Starts the media write that waited for a control frame.
  void resumeParked();

  http::Socket& socket_;
  OutputStream* sub_ = nullptr;  // while the handler serves the subscription
  net::GatherWriter writer_;     // media and control frames, one write at a time
  bool busy_ = false;            // a write is in flight
  bool failed_ = false;          // a write failed: nothing more is written
  bool parked_ = false;          // a media write waits for a control frame
  std::span<const boost::asio::const_buffer> parkedBufs_;
  std::function<void(Error)> parkedDone_;
  WriteMemory controlMemory_;  // one control write in flight at a time

  ws::ControlFrameReader reader_;
  std::array<std::uint8_t, 512> in_{};
  std::array<std::uint8_t, 2 + ws::kMaxControlPayload> pong_{};
  std::size_t pongLen_ = 0;  // a pong waits
  std::array<std::uint8_t, 4> close_{};
  std::size_t closeLen_ = 0;
  bool closing_ = false;  // a close frame is queued: the subscription ends
  bool reading_ = false;  // a read of the player's frames is in flight
  bool closeStarted_ = false;
  bool closeWritten_ = false;
  std::array<std::uint8_t, 2 + ws::kMaxControlPayload> control_{};  // the control frame being written
  boost::asio::const_buffer controlBuf_;
  boost::asio::steady_timer* finisher_ = nullptr;
};

}  // namespace halvec::vistrel
