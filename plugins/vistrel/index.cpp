#include "plugins/vistrel/index.h"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "halvec/avformat/flv.h"
#include "halvec/base/logger.h"
#include "halvec/config.h"
#include "halvec/http_player.h"
#include "halvec/index.h"
#include "halvec/net/gather_write.h"
#include "halvec/subscriber.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::vistrel {

namespace asio = boost::asio;

PlayTarget ParseTarget(std::string_view target) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  PlayTarget t;
  if (target.ends_with(".flv")) {
    target.remove_suffix(4);
    t.FlvMode = true;
  }
  t.StreamPath = std::string(target);
  return t;
}

FrameBuilder::FrameBuilder(bool flvMode) : flvMode_(flvMode) {}

std::span<const asio::const_buffer> FrameBuilder::Build(std::span<const SendPacket> batch, Error& err) {
  net::WriteScratch& sc = lent_.Get();
  if ((err = Build(batch, sc))) return {};
  return sc.bufs;
}

Error FrameBuilder::Build(std::span<const SendPacket> batch, net::WriteScratch& sc) {
  sc.bufs.clear();
  if (flvMode_) return flv_.AppendTags(batch, sc.bytes, sc.bufs);
  sc.bytes.resize(batch.size() * kPlainSlot);  // before any pointer into it is taken
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SendPacket& p = batch[i];
    const Slice& payload = p.Packet->Payload;
    std::uint8_t* s = sc.bytes.data() + i * kPlainSlot;
    std::size_t fh = ws::PutFrameHeader(std::span<std::uint8_t, ws::MaxFrameHeaderSize>(s, ws::MaxFrameHeaderSize),
                                        payload.size() + PlainHeadSize);
    std::uint8_t* head = s + fh;
    head[0] = static_cast<std::uint8_t>(p.Packet->Type - 7);
    bigEndian::PutUint32(head + 1, p.Timestamp);
    sc.bufs.emplace_back(s, fh + PlainHeadSize);
    sc.bufs.emplace_back(payload.data(), payload.size());
  }
  return Error();
}

std::span<const asio::const_buffer> FrameBuilder::HeaderFrame(std::uint8_t flags) {
  net::WriteScratch& sc = lent_.Get();
  sc.bufs.clear();
  flv_.AppendFileHeader(flags, sc.bytes, sc.bufs);
  return sc.bufs;
}

namespace {

// Reads and drops whatever the player sends, only to notice when it goes away:
// a player that hangs up must not stay subscribed to a quiet or unpublished room.
struct HangUpWatch : std::enable_shared_from_this<HangUpWatch> {
  http::Socket* socket = nullptr;
  OutputStream* sub = nullptr;  // cleared when the handler ends; strand only
  std::array<char, 512> sink{};

  void Start() {
    socket->async_read_some(asio::buffer(sink), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (!self->sub) return;
      if (ec) {
        self->sub->Close();
        return;
      }
      self->Start();
    });
  }
};

}  // namespace

namespace {

// The batch's frames straight to the upgraded socket.
struct SocketLink {
  FrameBuilder& frames;
  http::Socket& socket;
  net::GatherWriter writer;

  Error Build(std::span<const SendPacket> batch, net::WriteScratch& s) { return frames.Build(batch, s); }
  bool Start(std::span<asio::const_buffer> bufs, Error& err) {
    boost::system::error_code ec;
    const bool ended = writer.Start(socket, bufs, ec);
    err = Error::From(ec);
    return ended;
  }
  template <typename Handler>
  void Rest(Handler&& h) {
    auto alloc = asio::get_associated_allocator(h);
    writer.Rest(socket, asio::bind_allocator(
                            alloc, [h = std::forward<Handler>(h)](boost::system::error_code ec, std::size_t) mutable {
                              h(Error::From(ec));
                            }));
  }
};

}  // namespace

asio::awaitable<void> WsHandler(http::Response& w, http::Request& r) {
  std::optional<std::string> sign = AdmitPlayer(w, r);
  if (!sign) co_return;
  PlayTarget target = ParseTarget(r.Target);
  http::Socket* socket = co_await ws::Upgrade(w, r);
  if (!socket) co_return;
  // From here on the HTTP server closes the connection when this handler returns.

  FrameBuilder frames(target.FlvMode);
  if (target.FlvMode) {
    boost::system::error_code ec;
    co_await asio::async_write(*socket, frames.HeaderFrame(FLVHeaderAudio | FLVHeaderVideo),
                               asio::redirect_error(asio::use_awaitable, ec));
    frames.Release();
    if (ec) co_return;
  }

  PlayerWriter<SocketLink> writer(SocketLink{frames, *socket, {}});
  OutputStream sub;
  SetUpPlayer(sub, w, r, target.FlvMode ? "VistrelFlv" : "Vistrel", std::move(*sign));
  sub.SendHandler = writer.Handler();
  auto watch = std::make_shared<HangUpWatch>();
  watch->socket = socket;
  watch->sub = &sub;
  watch->Start();
  co_await sub.Play(target.StreamPath);
  watch->sub = nullptr;
}

namespace {

ListenerConfig config;

void run() {
  Log("server Vistrel start at {}", config.ListenAddr);
  Error err = http::ListenAndServe(config.ListenAddr, WsHandler, [](Error e) { Fatal("{}", e.Text()); });
  if (err) ListenFailed("Vistrel", config.ListenAddr, err);
}

const bool registered = (InstallPlugin({"Vistrel", 1, config.Fields(), [] { run(); }}), true);

}  // namespace

}  // namespace halvec::vistrel
