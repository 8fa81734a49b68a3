#include "plugins/vistrel/ws_handler.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "halvec/avformat/flv.h"
#include "halvec/http_player.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"
#include "plugins/vistrel/frame_builder.h"
#include "plugins/vistrel/play_target.h"
#include "plugins/vistrel/player_connection.h"

namespace halvec::vistrel {

namespace asio = boost::asio;

LiveSettings<PlayerConfig>& Settings() {
  // Function-local: the registration reads it from a static initialiser of
  // another file.
  static LiveSettings<PlayerConfig> config;
  return config;
}

namespace {

// The batch's frames through the player's connection.
struct SocketLink {
  FrameBuilder& frames;
  PlayerConnection& conn;

  Error Build(std::span<const SendPacket> batch, net::WriteScratch& s) { return frames.Build(batch, s); }
  bool Start(std::span<asio::const_buffer> bufs, Error& err) { return conn.StartMedia(bufs, err); }
  template <typename Handler>
  void Rest(Handler&& h) {
    conn.RestMedia(std::forward<Handler>(h));
  }
};

}  // namespace

asio::awaitable<void> WsHandler(http::Response& w, http::Request& r) {
  PlayTarget target = ParseTarget(r.Target);
  auto access = co_await AdmitPlayer(w, r, "ws-flv", target.StreamPath);
  if (!access) co_return;
  http::Socket* socket = co_await ws::Upgrade(w, r);
  if (!socket) co_return;
  // From here on the HTTP server closes the connection when this handler returns.

  FrameBuilder frames(target.FlvMode);
  if (target.FlvMode) {
    // The header names the tracks the stream carries, once its room can tell.
    std::shared_ptr<Room> room = AllRoom().Find(target.StreamPath);
    const std::uint8_t flags = room ? room->FLVHeaderFlags() : kFLVHeaderAudio | kFLVHeaderVideo;
    room.reset();
    boost::system::error_code ec;
    co_await asio::async_write(*socket, frames.HeaderFrame(flags), asio::redirect_error(asio::use_awaitable, ec));
    frames.Release();
    if (ec) co_return;
  }

  auto conn = std::make_shared<PlayerConnection>(*socket);
  PlayerWriter<SocketLink> writer(SocketLink{frames, *conn});
  OutputStream sub;
  SetUpPlayer(sub, w, r, target.FlvMode ? "VistrelFlv" : "Vistrel", std::move(access));
  sub.WantsMetaData = target.FlvMode;  // plain mode's head has no kind for it
  sub.SendHandler = writer.Handler();
  sub.WriteHint = {&writer, conn.get()};
  sub.WriteInterval = Settings().Get()->Interval();
  conn->Start(sub);
  const auto start = std::chrono::steady_clock::now();
  co_await sub.Play(target.StreamPath);
  PlayEnded(sub, start);
  // 1001 "going away" when the server stops, 1000 when the stream has ended.
  co_await conn->Finish(kPlayerAbortGrace, StopContext().Done() ? ws::kCloseGoingAway : ws::kCloseNormal);
}

}  // namespace halvec::vistrel
