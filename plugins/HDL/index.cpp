#include "plugins/HDL/index.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <utility>
#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/base/logger.h"
#include "halvec/net/gather_write.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"

namespace halvec::hdl {

namespace asio = boost::asio;

// How long a write in flight when a subscription ends may take to complete
// before the connection is given up.
constexpr std::chrono::milliseconds kAbortGrace{2000};

std::string StreamPathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  if (target.ends_with(".flv")) target.remove_suffix(4);
  return std::string(target);
}

namespace {

// Writes batches of packets as FLV tags, each batch as one chunk in one gather
// write: the tag headers and trailers live in scratch lent for the write, the
// payloads are sent from the packets' own buffers.
class TagWriter {
 public:
  explicit TagWriter(http::Response& w) : w_(w) {}

  void Send(std::span<const SendPacket> batch, SendDone done) {
    net::WriteScratch& s = scratch_.Get();
    constexpr std::size_t kTag = FLVTagHeaderSize + FLVTagTrailerSize;
    s.bytes.resize(batch.size() * kTag);  // before any pointer into it is taken
    s.bufs.clear();
    s.bufs.emplace_back();  // the chunk head
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const SendPacket& p = batch[i];
      std::uint8_t* t = s.bytes.data() + i * kTag;
      if (Error err = PutFLVTagHeader(std::span<std::uint8_t, FLVTagHeaderSize>(t, FLVTagHeaderSize), p)) {
        scratch_.Release();
        done(err);
        return;
      }
      PutFLVTagTrailer(std::span<std::uint8_t, FLVTagTrailerSize>(t + FLVTagHeaderSize, FLVTagTrailerSize),
                       p.Packet->Payload.size());
      // A tag's header lies right after the trailer of the tag before it:
      // the two go out as one buffer.
      if (i > 0) {
        s.bufs.back() = asio::const_buffer(t - FLVTagTrailerSize, FLVTagTrailerSize + FLVTagHeaderSize);
      } else {
        s.bufs.emplace_back(t, FLVTagHeaderSize);
      }
      s.bufs.emplace_back(p.Packet->Payload.data(), p.Packet->Payload.size());
      s.bufs.emplace_back(t + FLVTagHeaderSize, FLVTagTrailerSize);
    }
    s.bufs.emplace_back();  // the chunk's CRLF
    // Most writes end at once; `done` then runs here, and the engine goes on
    // with the next batch without a completion being queued.
    Error err;
    if (w_.StartChunk(s.bufs, err)) {
      scratch_.Release();
      done(err);
      return;
    }
    w_.RestOfChunk(asio::bind_allocator(WriteAllocator<>(&memory_), [this, done = std::move(done)](Error e) {
      scratch_.Release();
      done(e);
    }));
  }

 private:
  http::Response& w_;
  net::LentScratch scratch_;
  WriteMemory memory_;  // one write in flight at a time
};

}  // namespace

asio::awaitable<void> HDLHandler(http::Response& w, http::Request& r) {
  std::string sign = r.Query("sign");
  if (AuthHooks.Trigger(sign)) {
    w.WriteHeader(403);
    co_return;
  }
  std::string streamPath = StreamPathOf(r.Target);
  if (!AllRoom().Find(streamPath)) {
    w.WriteHeader(404);
    co_return;
  }
  w.Set("Transfer-Encoding", "chunked");
  w.Set("Content-Type", "video/x-flv");
  // A player already gone is noticed at the first tag.
  co_await w.Write(std::string_view(reinterpret_cast<const char*>(FLVHeader.data()), FLVHeader.size()));
  co_await w.Flush();

  TagWriter writer(w);
  OutputStream sub;
  sub.SubscriberInfo.ID = r.RemoteAddr;
  sub.SubscriberInfo.Type = "FLV";
  sub.Sign = sign;
  sub.SendHandler = [&writer](std::span<const SendPacket> batch, SendDone done) {
    writer.Send(batch, std::move(done));
  };
  // A write stuck on a client that stopped reading is abandoned when the
  // subscription ends, so that Play can return.
  sub.AbortSend = [&w] { w.AbortAfter(kAbortGrace); };
  // A player that hangs up ends its subscription at once, not only at the next
  // packet: a quiet or unpublished room would otherwise keep it for ever. The
  // callback runs on this connection's strand, which is Play's.
  if (r.Context.Done()) co_return;
  DoneCallback gone(r.Context, [&sub] { sub.Close(); });
  co_await sub.Play(streamPath);
}

namespace {

ListenerConfig config;

void run() {
  Log("HDL start at {}", config.ListenAddr);
  Error err = http::ListenAndServe(config.ListenAddr, HDLHandler, [](Error e) { Fatal("{}", e.Text()); });
  if (err) ListenFailed("HDL", config.ListenAddr, err);
}

const bool registered = (InstallPlugin({"HDL", 1, config.Fields(), [] { run(); }}), true);

}  // namespace

}  // namespace halvec::hdl
