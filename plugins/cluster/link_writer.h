#pragma once
// The one writer of a bare connection. A pull link on the origin carries media
// from the subscriber's task and auth replies from the reading task; a control
// link carries reports from several reporters. Every message goes out whole,
// one after another, never interleaved. All calls run on the socket's strand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"

namespace halvec::cluster {

namespace asio = boost::asio;
using asio::ip::tcp;

class LinkWriter : public std::enable_shared_from_this<LinkWriter> {
 public:
  explicit LinkWriter(tcp::socket socket);

  tcp::socket& Socket() { return socket_; }

  // Queues one whole message (an auth reply, a summary request or report, a
  // subscribe request). A message that cannot be written is dropped: these
  // writes report no error to anyone.
  void Control(std::string_view message);
  // Writes a batch of media packets, each as its 9-byte head and its payload
  // (script data as its own message), in one gather write; done gets the
  // write's error.
  void Media(std::span<const SendPacket> batch, SendDone done);

  // Bytes of control messages queued or being written.
  std::size_t Backlog() const { return pending_.size() + inFlight_.size(); }
  // Waits until the backlog is at most `limit` bytes or the writer is closed.
  asio::awaitable<void> DrainTo(std::size_t limit);

  // Closes the socket; a write waiting on it ends with an error.
  void Close();
  bool Closed() const { return closed_; }

 private:
  void kick();
  bool startControl();
  bool startMedia();
  void write();
  void finish(boost::system::error_code ec);

  tcp::socket socket_;
  // Everything below is touched on the socket's strand only.
  net::GatherWriter gw_;
  bool busy_ = false;           // a write waits for the socket
  bool mediaInFlight_ = false;  // the waiting write is the media batch
  bool closed_ = false;
  Error failed_;          // the first write error; later writes fail with it
  std::string pending_;   // control messages not yet started
  std::string inFlight_;  // control messages being written
  std::span<const SendPacket> batch_;
  std::optional<SendDone> done_;  // a media batch waits for its write
  std::vector<std::uint8_t> heads_;
  std::vector<std::uint8_t> scripts_;  // the batch's script-data messages, which are rare
  std::vector<asio::const_buffer> bufs_;
  asio::steady_timer drained_;  // wakes DrainTo
  std::size_t drainLimit_ = 0;
  WriteMemory memory_;  // the one wait in flight
};

}  // namespace halvec::cluster
