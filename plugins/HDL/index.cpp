#include "plugins/HDL/index.h"

#include <optional>
#include <span>
#include <utility>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/flv_gather.h"
#include "halvec/base/logger.h"
#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/http_player.h"
#include "halvec/index.h"
#include "halvec/net/gather_write.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"

namespace halvec::hdl {

namespace asio = boost::asio;

std::string StreamPathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  if (target.ends_with(".flv")) target.remove_suffix(4);
  return std::string(target);
}

namespace {

LiveSettings<PlayerConfig> config;
PluginListener listener("HDL");

// Each batch as one chunk of the response: the tags of the batch between the
// chunk's head and its CRLF, which the response fills in.
struct ChunkLink {
  http::Response& w;
  FLVGather<> flv;

  Error Build(std::span<const SendPacket> batch, net::WriteScratch& s) {
    s.bufs.clear();
    s.bufs.emplace_back();  // the chunk head
    if (Error err = flv.AppendTags(batch, s.bytes, s.bufs)) return err;
    s.bufs.emplace_back();  // the chunk's CRLF
    return Error();
  }
  bool Start(std::span<asio::const_buffer> bufs, Error& err) { return w.StartChunk(bufs, err); }
  template <typename Handler>
  void Rest(Handler&& h) {
    w.RestOfChunk(std::forward<Handler>(h));
  }
};

}  // namespace

asio::awaitable<void> HDLHandler(http::Response& w, http::Request& r) {
  // The dashboard on the management port plays streams from this port: a
  // cross-origin fetch, readable only with this header.
  w.Set("Access-Control-Allow-Origin", "*");
  std::string streamPath = StreamPathOf(r.Target);
  auto access = co_await AdmitPlayer(w, r, "http-flv", streamPath);
  if (!access) co_return;
  std::shared_ptr<Room> room = AllRoom().Find(streamPath);
  // A stream that a plugin can bring in (a stored recording) is played like a
  // live one, and an edge pulls a stream it lacks once a player subscribes.
  if (!room && !HasUpstream() && !StreamSourceHooks.Trigger(streamPath)) {
    w.WriteHeader(404);
    co_return;
  }
  w.Set("Transfer-Encoding", "chunked");
  w.Set("Content-Type", "video/x-flv");
  // The header names the tracks the stream carries: players wait for a track
  // the header promises. A player already gone is noticed at the first tag.
  // A stream still to be pulled or brought in has told nothing of its tracks yet: both.
  const auto header = FLVHeaderFor(room ? room->FLVHeaderFlags() : std::uint8_t(kFLVHeaderAudio | kFLVHeaderVideo));
  room.reset();  // Play finds the room again, or a new one if this one closes meanwhile
  co_await w.Write(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  co_await w.Flush();

  PlayerWriter<ChunkLink> writer(ChunkLink{w, {}});
  OutputStream sub;
  SetUpPlayer(sub, w, r, "FLV", std::move(access));
  sub.WantsMetaData = true;
  sub.SendHandler = writer.Handler();
  sub.WriteHint = {&writer, &w};
  sub.WriteInterval = config.Get()->Interval();
  // A player that hangs up ends its subscription at once, not only at the next
  // packet: a quiet or unpublished room would otherwise keep it for ever. The
  // callback runs on this connection's strand, which is Play's.
  if (r.Context.Done()) co_return;
  DoneCallback gone(r.Context, [&sub] { sub.Close(); });
  const auto start = std::chrono::steady_clock::now();
  co_await sub.Play(streamPath);
  PlayEnded(sub, start);
}

namespace {

void run() {
  auto settings = config.Get();
  Log("HDL start at {}", settings->ListenAddr);
  listener.Start(settings->ListenAddr, [tls = ListenerTls("HDL", settings->Tls, true)](const std::string& addr) {
    auto [server, err] = http::Serve(
        addr, HDLHandler, [](Error e) { Fatal("{}", e.Text()); }, "http_flv", tls);
    // An init-capture: clang 14 cannot capture a structured binding.
    return std::pair{server ? std::function<void()>([s = server] { s->Close(); }) : nullptr, err};
  });
}

const bool kRegistered =
    (InstallPlugin({"HDL", PlayerPlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) { listener.Move(config.Get()->ListenAddr); },
                    [] { listener.Stop(); }}),
     true);

}  // namespace

}  // namespace halvec::hdl
