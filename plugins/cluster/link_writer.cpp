#include "plugins/cluster/link_writer.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "plugins/cluster/bare.h"

namespace halvec::cluster {

inline const Error ErrLinkClosed = Error::New("use of closed network connection");

// The timer takes its executor from the member, not from the parameter, which has been moved from
// by then; this relies on socket_ being declared before drained_.
LinkWriter::LinkWriter(tcp::socket socket) : socket_(std::move(socket)), drained_(socket_.get_executor()) {
  heads_.reserve(64 * kMediaHeadSize);
  bufs_.reserve(2 * 64);
}

void LinkWriter::Control(std::string_view message) {
  if (closed_ || failed_) return;
  pending_.append(message);
  kick();
}

// Holds one batch at a time: the caller waits for done before handing over another, and keeps the
// packets alive until then, because the write points into their payloads. On a closed or failed
// writer done runs before this returns.
void LinkWriter::Media(std::span<const SendPacket> batch, SendDone done) {
  if (closed_ || failed_) {
    done(failed_ ? failed_ : ErrLinkClosed);
    return;
  }
  batch_ = batch;
  done_.emplace(std::move(done));
  kick();
}

asio::awaitable<void> LinkWriter::DrainTo(std::size_t limit) {
  // Keeps the writer alive while the coroutine is suspended.
  auto self = shared_from_this();
  while (!closed_ && !failed_ && Backlog() > limit) {
    drainLimit_ = limit;
    // This time is never reached, so only cancel() ends the wait. The loop then checks again,
    // because new messages may have raised the backlog before the coroutine resumes.
    drained_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void LinkWriter::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  drained_.cancel();
  kick();  // a write waiting for the socket ends through its wait instead
}

// Starts writes until one has to wait or nothing is left. Control messages go
// first: they are small, and an auth reply should not wait behind video.
void LinkWriter::kick() {
  while (!busy_) {
    if (closed_ || failed_) {
      pending_.clear();
      if (done_) {
        // The callback is taken out before it is called, so that a call back into Media finds no
        // old batch in done_.
        auto d = std::move(*done_);
        done_.reset();
        d(failed_ ? failed_ : ErrLinkClosed);
      }
      return;
    }
    if (!startControl() && !startMedia()) return;
  }
}

bool LinkWriter::startControl() {
  if (pending_.empty()) return false;
  inFlight_.swap(pending_);
  pending_.clear();
  bufs_.assign(1, asio::const_buffer(inFlight_.data(), inFlight_.size()));
  mediaInFlight_ = false;
  write();
  return true;
}

bool LinkWriter::startMedia() {
  if (!done_) return false;
  heads_.resize(batch_.size() * kMediaHeadSize);  // before any pointer into it is taken
  std::size_t scriptBytes = 0;
  for (const SendPacket& p : batch_) {
    if (p.Packet->Type == 18) scriptBytes += ScriptMessageSize(p.Packet->Payload.size());
  }
  scripts_.resize(scriptBytes);  // the same
  std::uint8_t* script = scripts_.data();
  bufs_.clear();
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const SendPacket& p = batch_[i];
    if (p.Packet->Type == 18) {
      const std::size_t n = ScriptMessageSize(p.Packet->Payload.size());
      PutScriptMessage(p.Packet->Payload.Span(), script);
      bufs_.emplace_back(script, n);
      script += n;
      continue;
    }
    const auto head = MediaHead(p.Packet->Type, p.Timestamp, static_cast<std::uint32_t>(p.Packet->Payload.size()));
    std::uint8_t* h = heads_.data() + i * kMediaHeadSize;
    std::copy(head.begin(), head.end(), h);
    bufs_.emplace_back(h, kMediaHeadSize);
    bufs_.emplace_back(p.Packet->Payload.data(), p.Packet->Payload.size());
  }
  mediaInFlight_ = true;
  write();
  return true;
}

// Writes bufs_; a write the socket takes at once is finished here, any other
// waits for the socket and then goes on with the next one.
void LinkWriter::write() {
  boost::system::error_code ec;
  if (gw_.Start(socket_, bufs_, ec)) {
    finish(ec);
    return;
  }
  busy_ = true;
  gw_.Rest(socket_, asio::bind_allocator(WriteAllocator<>(&memory_),
                                         [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                                           self->busy_ = false;
                                           self->finish(e);
                                           self->kick();
                                         }));
}

void LinkWriter::finish(boost::system::error_code ec) {
  if (ec && !failed_) failed_ = closed_ ? ErrLinkClosed : Error::From(ec);
  if (!mediaInFlight_) inFlight_.clear();
  // An error also wakes the waiter, as a failed link will drain no further.
  if (Backlog() <= drainLimit_ || failed_) drained_.cancel();
  if (mediaInFlight_) {
    // Flag and callback are reset first, because d may call Media, which sets both again for the
    // next batch.
    mediaInFlight_ = false;
    auto d = std::move(*done_);
    done_.reset();
    d(failed_);  // may hand over the next batch at once
  }
}

}  // namespace halvec::cluster
