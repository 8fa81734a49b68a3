#include "plugins/vistrel/index.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>

#include "halvec/avformat/flv.h"
#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/base/logger.h"
#include "halvec/net/gather_write.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::vistrel {

namespace asio = boost::asio;

// How long a write in flight when a subscription ends may take to complete
// before the connection is given up.
constexpr std::chrono::milliseconds kAbortGrace{2000};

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
  err = Error();
  net::WriteScratch& sc = lent_.Get();
  // One slot per frame, and the last FLV tag's trailer after them.
  sc.bytes.resize(batch.size() * kScratch + FLVTagTrailerSize);  // before any pointer into it is taken
  auto& bufs = sc.bufs;
  bufs.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SendPacket& p = batch[i];
    const Slice& payload = p.Packet->Payload;
    std::uint8_t* slot = sc.bytes.data() + i * kScratch;
    std::uint8_t* s = slot + FLVTagTrailerSize;
    std::size_t extra = flvMode_ ? FLVTagHeaderSize + FLVTagTrailerSize : PlainHeadSize;
    std::size_t fh = ws::PutFrameHeader(std::span<std::uint8_t, ws::MaxFrameHeaderSize>(s, ws::MaxFrameHeaderSize),
                                        payload.size() + extra);
    std::uint8_t* head = s + fh;
    if (flvMode_) {
      if ((err = PutFLVTagHeader(std::span<std::uint8_t, FLVTagHeaderSize>(head, FLVTagHeaderSize), p))) return {};
      // The trailer goes at the start of the next slot, right before the next
      // frame's headers, so that the two leave as one buffer.
      std::uint8_t* trailer = slot + kScratch;
      PutFLVTagTrailer(std::span<std::uint8_t, FLVTagTrailerSize>(trailer, FLVTagTrailerSize), payload.size());
      if (i > 0) {
        bufs.back() = asio::const_buffer(slot, FLVTagTrailerSize + fh + FLVTagHeaderSize);
      } else {
        bufs.emplace_back(s, fh + FLVTagHeaderSize);
      }
      bufs.emplace_back(payload.data(), payload.size());
      bufs.emplace_back(trailer, FLVTagTrailerSize);
    } else {
      head[0] = static_cast<std::uint8_t>(p.Packet->Type - 7);
      bigEndian::PutUint32(head + 1, p.Timestamp);
      bufs.emplace_back(s, fh + PlainHeadSize);
      bufs.emplace_back(payload.data(), payload.size());
    }
  }
  return bufs;
}

std::span<const asio::const_buffer> FrameBuilder::HeaderFrame() {
  net::WriteScratch& sc = lent_.Get();
  sc.bytes.resize(kScratch);
  std::uint8_t* s = sc.bytes.data();
  std::size_t fh =
      ws::PutFrameHeader(std::span<std::uint8_t, ws::MaxFrameHeaderSize>(s, ws::MaxFrameHeaderSize), FLVHeader.size());
  sc.bufs.clear();
  sc.bufs.emplace_back(s, fh);
  sc.bufs.emplace_back(FLVHeader.data(), FLVHeader.size());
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

asio::awaitable<void> WsHandler(http::Response& w, http::Request& r) {
  std::string sign = r.Query("sign");
  if (AuthHooks.Trigger(sign)) {
    w.WriteHeader(403);
    co_return;
  }
  PlayTarget target = ParseTarget(r.Target);
  http::Socket* socket = co_await ws::Upgrade(w, r);
  if (!socket) co_return;
  // From here on the HTTP server closes the connection when this handler returns.

  FrameBuilder frames(target.FlvMode);
  if (target.FlvMode) {
    boost::system::error_code ec;
    co_await asio::async_write(*socket, frames.HeaderFrame(), asio::redirect_error(asio::use_awaitable, ec));
    frames.Release();
    if (ec) co_return;
  }

  WriteMemory memory;  // one frame write in flight at a time
  net::GatherWriter writer;
  OutputStream sub;
  sub.SubscriberInfo.ID = r.RemoteAddr;
  sub.SubscriberInfo.Type = target.FlvMode ? "VistrelFlv" : "Vistrel";
  sub.Sign = sign;
  sub.SendHandler = [&frames, &memory, &writer, socket](std::span<const SendPacket> batch, SendDone done) {
    Error err;
    auto bufs = frames.Build(batch, err);
    if (err) {
      frames.Release();
      done(err);
      return;
    }
    boost::system::error_code ec;
    if (writer.Start(*socket, bufs, ec)) {
      frames.Release();
      done(Error::From(ec));  // ended at once
      return;
    }
    writer.Rest(*socket, asio::bind_allocator(WriteAllocator<>(&memory), [&frames, done = std::move(done)](
                                                                              boost::system::error_code restEc, std::size_t) {
                  frames.Release();
                  done(Error::From(restEc));
                }));
  };
  sub.AbortSend = [&w] { w.AbortAfter(kAbortGrace); };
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
