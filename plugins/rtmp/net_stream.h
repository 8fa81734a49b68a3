#pragma once
// The RTMP connection handler: after the handshake and the connect exchange it
// reads messages, hands out stream ids, publishes rooms and plays them back.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/access.h"
#include "halvec/base/context.h"
#include "halvec/base/limits.h"
#include "halvec/pool/packet.h"
#include "halvec/publisher.h"
#include "halvec/subscriber.h"
#include "plugins/rtmp/net_connection.h"
#include "plugins/rtmp/wire/chunk.h"

namespace halvec::rtmp {

// The publisher record of a publishing connection; rooms it publishes have the type "RTMP".
class RTMP : public InputStream {
 public:
  std::string KindName() const override { return "RTMP"; }
};

// appName + "/" + the stream name up to its first "?".
std::string StreamPathOf(std::string_view appName, std::string_view name);

// The value of query parameter `key` in a stream name ("test?sign=ab12&x=1"),
// empty when it is absent.
std::string QueryParam(std::string_view name, std::string_view key);

// Stream paths end up in file names (recordings, replays), so a path with an
// empty, "." or ".." element, a backslash or a control byte is refused, and so
// is one past the stream path limits.
bool SafeStreamPath(std::string_view path);

// Turns a batch of packets for one player into the audio/video messages that go
// out, in order. Reused from batch to batch so that the steady state allocates
// nothing; the items reference the packets' payloads, which the batch keeps
// alive until its send has completed.
class AVBatch {
 public:
  std::span<const AVItem> Build(std::span<const SendPacket> batch);

 private:
  void push(const AVItem& item);

  // Most batches are a packet or two: their items stay here, beside the rest
  // of the player's write state, and only a larger batch moves to the vector.
  static constexpr std::size_t kInline = 4;
  std::array<AVItem, kInline> inline_{};
  std::size_t inlineCount_ = 0;
  std::vector<AVItem> items_;  // all of this batch's items once it has more
  // ADTS conversions of the current batch; built for one send only.
  std::vector<std::array<std::uint8_t, 4>> headers_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// One connection after the handshake. Everything here lives on the
// NetConnection's strand: the message loop and every playing subscriber run there.
class RtmpConnection : public std::enable_shared_from_this<RtmpConnection> {
 public:
  // idleTimeout: how long a connected client may go without publishing or
  // playing, and a publisher without sending media, before it is closed.
  RtmpConnection(std::shared_ptr<NetConnection> nc, std::string remoteAddr,
                 std::chrono::steady_clock::duration idleTimeout = kIdleTimeout);
  ~RtmpConnection();

  // Runs the connect exchange and the message loop until the connection ends;
  // closes the stream and every room and subscription it holds on the way out.
  asio::awaitable<void> Serve();

  // The stream ids with a playing subscription (for tests).
  std::vector<std::uint32_t> Playing() const;
  const std::shared_ptr<halvec::Room>& PublishedRoom() const;
  // True once the first message (normally connect) has been read and answered.
  bool Connected() const { return connected_; }

 private:
  struct Player;
  asio::awaitable<bool> handleCommand(Chunk& msg);
  void handleMedia(Chunk& msg);
  void handleMetaData(Chunk& msg);
  asio::awaitable<void> publish(const std::string& name, std::uint32_t sid);
  asio::awaitable<bool> play(const std::string& name, std::uint32_t sid);
  void closeStream(std::uint32_t id);
  asio::awaitable<void> runPlayer(std::shared_ptr<Player> p, std::string streamPath);
  void stopPublishing();
  void closeAll();
  asio::awaitable<void> watchIdle();
  bool idleTick();

  std::shared_ptr<NetConnection> nc_;
  std::string remoteAddr_;
  std::unique_ptr<RTMP> publisher_;
  std::shared_ptr<const AccessRequest> publishAccess_;  // how publisher_ was admitted
  std::chrono::steady_clock::time_point publishStart_{};
  DoneCallback publishedWatch_;  // closes the connection when the published room is closed elsewhere
  std::map<std::uint32_t, std::shared_ptr<Player>> players_;
  // The latest stream ids createStream handed out, oldest first.
  std::vector<std::uint32_t> created_;
  // The idle watch: a tick every third of the time-out; three ticks in a row
  // with nothing published or played, or no media from a publisher, close it.
  std::chrono::steady_clock::duration idleTick_;
  std::unique_ptr<asio::steady_timer> idleTimer_;
  std::uint64_t mediaCount_ = 0;
  std::uint64_t mediaCountAtTick_ = 0;
  int idleTicks_ = 0;
  bool ended_ = false;
  bool connected_ = false;
  std::size_t sendBuffer_ = 0;  // set on the socket for the players so far
};

// Performs the handshake on an accepted socket, then serves the connection.
asio::awaitable<void> processRtmp(asio::ip::tcp::socket socket, NetConnection::Strand strand,
                                  std::chrono::steady_clock::duration connectDeadline = kConnectDeadline,
                                  std::chrono::steady_clock::duration idleTimeout = kIdleTimeout);

}  // namespace halvec::rtmp
