/*
 * Shares one socket between a player's media frames and the control frames that answer it. busy_
 * marks a write in flight; whichever write ends clears it and calls writeControl, which sends a
 * waiting pong, then a queued close, and with neither starts a parked media write. Reads run in a
 * loop of their own, queue pongs and closes, and end the subscription on an error or a close.
 * Finish comes last: it gets the close frame out within a grace, detaches the subscription and
 * drains what the player still sends.
 */
#include "plugins/vistrel/player_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvec::vistrel {

namespace asio = boost::asio;

namespace {
// How long, and for how many bytes, a closed connection reads on before it
// lets go.
constexpr std::chrono::seconds kCloseLinger{2};
constexpr std::size_t kCloseLingerBytes = 64 << 20;
}  // namespace

// True means the write is over and err tells how it went; false means RestMedia must follow with
// the completion handler, either to write the remainder or to wait behind a control frame.
bool PlayerConnection::StartMedia(std::span<const asio::const_buffer> bufs, Error& err) {
  if (closing_ || failed_) {
    err = ErrPlayerClosed;  // nothing follows a close frame
    return true;
  }
  if (busy_) {  // a control frame is being written: this write waits for it
    // Only the span is kept, so the caller's buffer list must stay unchanged until the handler
    // given to RestMedia has run.
    parkedBufs_ = bufs;
    parked_ = true;
    return false;
  }
  busy_ = true;
  boost::system::error_code ec;
  if (!writer_.Start(socket_, bufs, ec)) return false;
  mediaWritten(ec);
  err = Error::From(ec);
  return true;
}

asio::awaitable<void> PlayerConnection::Finish(std::chrono::milliseconds grace, std::uint16_t endCode) {
  if (!closing_ && !failed_) {
    // With no close queued by the read side, the server announces the end itself with endCode.
    closeLen_ = ws::PutCloseFrame(std::span<std::uint8_t, 4>(close_.data(), 4), endCode);
    closing_ = true;
  }
  if (closing_ && !closeWritten_ && !failed_) {
    asio::steady_timer timer(socket_.get_executor());
    timer.expires_after(grace);
    // controlWritten cancels this timer once the close is written or the writer has failed; the
    // wait then ends with an error and the loop looks at the flags again.
    finisher_ = &timer;
    writeControl();
    while (!closeWritten_ && !failed_) {
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;  // the grace has run out
    }
    finisher_ = nullptr;
  }
  // From here a late completion finds no subscriber: onRead returns at once and writeControl sends
  // no more control frames.
  sub_ = nullptr;
  // A read still in flight (the subscription ended on the server's side) is
  // the connection's: only a connection that stopped reading lingers.
  if (closeWritten_ && !reading_) co_await linger();
}

asio::awaitable<void> PlayerConnection::linger() {
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kCloseLinger);
  timer.async_wait([this](boost::system::error_code timerEc) {
    if (timerEc) return;  // cancelled: the connection may be gone
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  });
  std::array<std::uint8_t, 16384> drop;
  for (std::size_t total = 0; total < kCloseLingerBytes;) {
    total += co_await socket_.async_read_some(asio::buffer(drop), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  timer.cancel();
}

void PlayerConnection::read() {
  reading_ = true;
  // The handler holds a shared pointer, so the connection and in_ outlive the read.
  socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

void PlayerConnection::onRead(boost::system::error_code ec, std::size_t n) {
  reading_ = false;
  if (!sub_ || closing_) return;
  if (ec) {
    sub_->Close();
    return;
  }
  std::span<const std::uint8_t> rest(in_.data(), n);
  // One read can hold several frames or part of one; Put reports how many bytes it took, and the
  // rest goes round again.
  while (!rest.empty() && !closing_) {
    ws::ControlFrameReader::Result r = reader_.Put(rest);
    rest = rest.subspan(r.Consumed);
    if (r.Refuse) {
      close(ws::PutCloseFrame(std::span<std::uint8_t, 4>(close_.data(), 4), r.Refuse));
    } else if (r.Complete && reader_.Opcode() == ws::kOpPing) {
      // A pong answers the latest ping; one not yet sent is replaced (RFC 6455, 5.5.3).
      auto payload = reader_.Payload();
      pongLen_ =
          ws::PutFrameHeader(std::span<std::uint8_t, ws::kMaxFrameHeaderSize>(pong_.data(), ws::kMaxFrameHeaderSize),
                             payload.size(), ws::kOpPong);
      std::copy(payload.begin(), payload.end(), pong_.begin() + static_cast<std::ptrdiff_t>(pongLen_));
      pongLen_ += payload.size();
    } else if (r.Complete && reader_.Opcode() == ws::kOpClose) {
      close(ws::PutCloseReply(std::span<std::uint8_t, 4>(close_.data(), 4), reader_.Payload()));
    }
  }
  writeControl();
  if (!closing_) read();
}

void PlayerConnection::close(std::size_t len) {
  closing_ = true;
  closeLen_ = len;
  // A pong still waiting is dropped, so the close is the next control frame out.
  pongLen_ = 0;
  sub_->Close();
}

void PlayerConnection::mediaWritten(boost::system::error_code ec) {
  busy_ = false;
  if (ec) failed_ = true;
  writeControl();  // a control frame waiting goes before the next batch
}

void PlayerConnection::writeControl() {
  if (busy_ || failed_ || !sub_) return resumeParked();
  std::size_t len = 0;
  if (pongLen_) {
    len = pongLen_;
    // Sent from a copy: a ping read while this write is in flight may rewrite pong_.
    control_ = pong_;
    pongLen_ = 0;
  } else if (closing_ && !closeStarted_) {
    len = closeLen_;
    std::copy(close_.begin(), close_.begin() + static_cast<std::ptrdiff_t>(len), control_.begin());
    closeStarted_ = true;
  }
  if (!len) return resumeParked();
  busy_ = true;
  controlBuf_ = asio::const_buffer(control_.data(), len);
  boost::system::error_code ec;
  if (writer_.Start(socket_, std::span<const asio::const_buffer>(&controlBuf_, 1), ec)) return controlWritten(ec);
  writer_.Rest(socket_,
               asio::bind_allocator(WriteAllocator<>(&controlMemory_),
                                    [self = shared_from_this()](boost::system::error_code restEc, std::size_t) {
                                      self->controlWritten(restEc);
                                    }));
}

void PlayerConnection::controlWritten(boost::system::error_code ec) {
  busy_ = false;
  if (ec) failed_ = true;
  if (closeStarted_ && !ec) closeWritten_ = true;
  if (finisher_ && (closeWritten_ || failed_)) finisher_->cancel();
  if (failed_ && sub_) sub_->Close();
  writeControl();
}

void PlayerConnection::resumeParked() {
  if (busy_ || !parked_ || !parkedDone_) return;
  parked_ = false;
  // Moved out and cleared first, because done may start the next media write and park that one in
  // turn.
  auto done = std::move(parkedDone_);
  parkedDone_ = nullptr;
  if (closing_ || failed_) return done(ErrPlayerClosed);
  busy_ = true;
  boost::system::error_code ec;
  if (writer_.Start(socket_, parkedBufs_, ec)) {
    mediaWritten(ec);
    return done(Error::From(ec));
  }
  writer_.Rest(socket_, [this, done = std::move(done)](boost::system::error_code restEc, std::size_t) {
    mediaWritten(restEc);
    done(Error::From(restEc));
  });
}

}  // namespace halvec::vistrel
