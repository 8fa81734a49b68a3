#include "plugins/vistrel/index.h"

#include <algorithm>
#include <array>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "halvec/avformat/flv.h"
#include "halvec/base/logger.h"
#include "halvec/config.h"
#include "halvec/http_player.h"
#include "halvec/index.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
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

LiveSettings<PlayerConfig> config;
PluginListener listener("Vistrel");

const Error ErrPlayerClosed = Error::New("websocket: closed by the player");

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
  bool StartMedia(std::span<const asio::const_buffer> bufs, Error& err) {
    if (closing_ || failed_) {
      err = ErrPlayerClosed;  // nothing follows a close frame
      return true;
    }
    if (busy_) {  // a control frame is being written: this write waits for it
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

  template <typename Handler>
  void RestMedia(Handler&& h) {
    if (parked_) {
      // Rare (a pong in flight as a batch comes): the handler waits here.
      parkedDone_ = std::function<void(Error)>(std::forward<Handler>(h));
      return;
    }
    auto alloc = asio::get_associated_allocator(h);
    writer_.Rest(socket_, asio::bind_allocator(alloc, [this, h = std::forward<Handler>(h)](boost::system::error_code ec,
                                                                                           std::size_t) mutable {
                   mediaWritten(ec);
                   h(Error::From(ec));
                 }));
  }

  // After Play: lets a close frame still queued or in flight go out, for at
  // most `grace`, then lets go of the subscriber. A subscription that ended on
  // the server's side (its room closed, the server stopping) tells the player
  // with a close frame of its own, endCode.
  asio::awaitable<void> Finish(std::chrono::milliseconds grace, std::uint16_t endCode) {
    if (!closing_ && !failed_) {
      closeLen_ = ws::PutCloseFrame(std::span<std::uint8_t, 4>(close_.data(), 4), endCode);
      closing_ = true;
    }
    if (closing_ && !closeWritten_ && !failed_) {
      asio::steady_timer timer(socket_.get_executor());
      timer.expires_after(grace);
      finisher_ = &timer;
      writeControl();
      while (!closeWritten_ && !failed_) {
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the grace has run out
      }
      finisher_ = nullptr;
    }
    sub_ = nullptr;
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec,
                                                                           std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    if (!sub_ || closing_) return;
    if (ec) {
      sub_->Close();
      return;
    }
    std::span<const std::uint8_t> rest(in_.data(), n);
    while (!rest.empty() && !closing_) {
      ws::ControlFrameReader::Result r = reader_.Put(rest);
      rest = rest.subspan(r.Consumed);
      if (r.Refuse) {
        close(ws::PutCloseFrame(std::span<std::uint8_t, 4>(close_.data(), 4), r.Refuse));
      } else if (r.Complete && reader_.Opcode() == ws::OpPing) {
        // A pong answers the latest ping; one not yet sent is replaced (RFC 6455, 5.5.3).
        auto payload = reader_.Payload();
        pongLen_ =
            ws::PutFrameHeader(std::span<std::uint8_t, ws::MaxFrameHeaderSize>(pong_.data(), ws::MaxFrameHeaderSize),
                               payload.size(), ws::OpPong);
        std::copy(payload.begin(), payload.end(), pong_.begin() + static_cast<std::ptrdiff_t>(pongLen_));
        pongLen_ += payload.size();
      } else if (r.Complete && reader_.Opcode() == ws::OpClose) {
        close(ws::PutCloseReply(std::span<std::uint8_t, 4>(close_.data(), 4), reader_.Payload()));
      }
    }
    writeControl();
    if (!closing_) read();
  }

  // Queues the close frame in close_ and ends the subscription.
  void close(std::size_t len) {
    closing_ = true;
    closeLen_ = len;
    pongLen_ = 0;
    sub_->Close();
  }

  void mediaWritten(boost::system::error_code ec) {
    busy_ = false;
    if (ec) failed_ = true;
    writeControl();  // a control frame waiting goes before the next batch
  }

  // Writes the waiting control frame, if any and if the writer is free;
  // otherwise a media write parked behind one.
  void writeControl() {
    if (busy_ || failed_ || !sub_) return resumeParked();
    std::size_t len = 0;
    if (pongLen_) {
      len = pongLen_;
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

  void controlWritten(boost::system::error_code ec) {
    busy_ = false;
    if (ec) failed_ = true;
    if (closeStarted_ && !ec) closeWritten_ = true;
    if (finisher_ && (closeWritten_ || failed_)) finisher_->cancel();
    if (failed_ && sub_) sub_->Close();
    writeControl();
  }

  // Starts the media write that waited for a control frame.
  void resumeParked() {
    if (busy_ || !parked_ || !parkedDone_) return;
    parked_ = false;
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

  http::Socket& socket_;
  OutputStream* sub_ = nullptr;  // while the handler serves the subscription
  net::GatherWriter writer_;     // media and control frames, one write at a time
  bool busy_ = false;            // a write is in flight
  bool failed_ = false;          // a write failed: nothing more is written
  bool parked_ = false;          // a media write waits for a control frame
  std::span<const asio::const_buffer> parkedBufs_;
  std::function<void(Error)> parkedDone_;
  WriteMemory controlMemory_;  // one control write in flight at a time

  ws::ControlFrameReader reader_;
  std::array<std::uint8_t, 512> in_{};
  std::array<std::uint8_t, 2 + ws::MaxControlPayload> pong_{};
  std::size_t pongLen_ = 0;  // a pong waits
  std::array<std::uint8_t, 4> close_{};
  std::size_t closeLen_ = 0;
  bool closing_ = false;  // a close frame is queued: the subscription ends
  bool closeStarted_ = false;
  bool closeWritten_ = false;
  std::array<std::uint8_t, 2 + ws::MaxControlPayload> control_{};  // the control frame being written
  asio::const_buffer controlBuf_;
  asio::steady_timer* finisher_ = nullptr;
};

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
    const std::uint8_t flags = room ? room->FLVHeaderFlags() : FLVHeaderAudio | FLVHeaderVideo;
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
  sub.WriteInterval = config.Get()->Interval();
  conn->Start(sub);
  const auto start = std::chrono::steady_clock::now();
  co_await sub.Play(target.StreamPath);
  PlayEnded(sub, start);
  // 1001 "going away" when the server stops, 1000 when the stream has ended.
  co_await conn->Finish(PlayerAbortGrace, StopContext().Done() ? ws::CloseGoingAway : ws::CloseNormal);
}

namespace {

void run() {
  auto settings = config.Get();
  Log("server Vistrel start at {}", settings->ListenAddr);
  listener.Start(settings->ListenAddr, [tls = ListenerTls("Vistrel", settings->Tls, true)](const std::string& addr) {
    auto [server, err] = http::Serve(
        addr, WsHandler, [](Error e) { Fatal("{}", e.Text()); }, "websocket_flv", tls);
    return std::pair{server ? std::function<void()>([server] { server->Close(); }) : nullptr, err};
  });
}

const bool registered =
    (InstallPlugin({"Vistrel", 1, config.Fields(), [] { run(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) { listener.Move(config.Get()->ListenAddr); },
                    [] { listener.Stop(); }}),
     true);

}  // namespace

}  // namespace halvec::vistrel
