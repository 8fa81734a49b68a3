#pragma once
// A gather write straight to a socket: the whole list goes to the kernel in
// one sendmsg (Asio's composed write hands it at most 16 buffers per call, so a
// video frame cut into 512-byte chunks took two or three system calls), and
// when the socket takes everything at once the caller learns it on the spot,
// without a completion being queued. Only what the socket could not take at
// once waits for the socket to be writable.

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace halvec::net {

// Writes what the socket `fd` takes now of `bufs` past its first `skip` bytes,
// without waiting, one sendmsg per 512 buffers. Returns the bytes written; `ec`
// is set on an error other than "would block".
std::size_t SendNow(int fd, std::span<const boost::asio::const_buffer> bufs, std::size_t skip,
                    boost::system::error_code& ec);

// One write in flight at a time per socket, and no other write on the socket
// meanwhile. A write is Start, and Rest when Start did not end it:
//
//   if (w.Start(socket, bufs, ec)) { /* ended, ec is the result */ }
//   else w.Rest(socket, handler);  // handler(error_code, std::size_t) later
//
// The caller keeps the list and the bytes it points to alive until the write
// has ended. Nothing is allocated but the waits, in the handler's allocator.
class GatherWriter {
 public:
  // Writes what the socket takes at once; true when that ended the write, with
  // `ec` its result.
  template <typename Socket>
  bool Start(Socket& s, std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec) {
    ec.clear();
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    const std::size_t n = total ? SendNow(s.native_handle(), bufs, 0, ec) : 0;
    if (ec || n == total) return true;
    bufs_ = bufs;
    written_ = n;
    total_ = total;
    return false;
  }

  // Takes `bufs` as a write the socket has just refused in part or whole,
  // for Rest, without trying it again at once.
  void Later(std::span<const boost::asio::const_buffer> bufs) {
    bufs_ = bufs;
    written_ = 0;
    total_ = 0;
    for (const auto& b : bufs) total_ += b.size();
  }

  // Writes what Start (or Later) left: waits until the socket takes more,
  // writes what it takes, and so on. The waits run in the handler's allocator
  // and executor.
  template <typename Socket, typename Handler>
  void Rest(Socket& s, Handler&& handler) {
    s.async_wait(Socket::wait_write, RestOp<Socket, std::decay_t<Handler>>{this, &s, std::forward<Handler>(handler)});
  }

 private:
  template <typename Socket, typename Handler>
  struct RestOp {
    GatherWriter* w;
    Socket* s;
    Handler h;

    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(h); }
    using executor_type = boost::asio::associated_executor_t<Handler, typename Socket::executor_type>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(h, s->get_executor()); }

    void operator()(boost::system::error_code ec) {
      if (!ec) {
        w->written_ += SendNow(s->native_handle(), w->bufs_, w->written_, ec);
        if (!ec && w->written_ < w->total_) {
          s->async_wait(Socket::wait_write, std::move(*this));
          return;
        }
      }
      const std::size_t n = w->written_;
      w->bufs_ = {};
      std::move(h)(ec, n);
    }
  };

  std::span<const boost::asio::const_buffer> bufs_;  // of the write in flight
  std::size_t written_ = 0;
  std::size_t total_ = 0;
};

// Storage for building one gather list: the bytes the list's small pieces
// (frame and tag headers) live in, and the list itself.
struct WriteScratch {
  // Room for a batch of 64 packets, made once.
  WriteScratch() {
    bytes.reserve(64 * 32);
    bufs.reserve(64 * 3 + 2);
  }
  std::vector<std::uint8_t> bytes;
  std::vector<boost::asio::const_buffer> bufs;
  std::unique_ptr<WriteScratch> poolNext;  // while it waits in the pool
};

// Scratch lent by the process's pool for the length of one write, so
// that players whose writes end at once, as most do, hold none between
// writes. A write that has to wait keeps its scratch until Release.
class LentScratch {
 public:
  LentScratch() = default;
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;
  ~LentScratch() { Release(); }

  // The scratch, taken from the pool if none is held (its vectors keep the
  // capacity of earlier writes).
  WriteScratch& Get();
  void Release();

 private:
  std::unique_ptr<WriteScratch> s_;
};

}  // namespace halvec::net
