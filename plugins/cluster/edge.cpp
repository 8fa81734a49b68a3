#include "plugins/cluster/edge.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/summary.h"
#include "halvec/util/host_port.h"
#include "plugins/cluster/bare.h"
#include "plugins/cluster/link_writer.h"
#include "plugins/cluster/origin.h"

namespace halvec::cluster {

using boost::system::error_code;

namespace {

std::string master;  // set before the plugin starts, read-only after

std::mutex masterMu;  // guards masterConn
std::shared_ptr<LinkWriter> masterConn;

// Reports queued on a control link the origin does not read, at most: a
// report is a snapshot, so an old one waiting is worth nothing.
constexpr std::size_t kReportBacklog = 1u << 20;

// The publisher of a pulled stream: reads the pull link, writes its requests.
class Receiver : public InputStream {
 public:
  explicit Receiver(tcp::socket s) : Writer(std::make_shared<LinkWriter>(std::move(s))) {}
  std::string KindName() const override { return "Receiver"; }

  // Asks the origin whether a player's sign is good. False, and nothing sent,
  // for a sign holding 0x00: the byte would end the request early and the
  // rest would reach the origin as requests of their own.
  bool Auth(std::string_view id, std::string_view sign) {
    if (sign.find('\0') != std::string_view::npos || id.find('\0') != std::string_view::npos) return false;
    std::string body;
    body.reserve(id.size() + sign.size() + 1);
    body.append(id).append(",").append(sign);
    Writer->Control(EncodeRequest(CMD_AUTH, body));
    return true;
  }

  std::shared_ptr<LinkWriter> Writer;  // on the link's strand
  ReplyDecoder Reader{ReplyDecoder::Link::Pull};
};

struct Pull {
  explicit Pull(tcp::socket s) : receiver(std::move(s)) {}
  Receiver receiver;
  std::shared_ptr<Room> room;
};

std::mutex pullsMu;  // guards pulls
std::map<std::string, std::weak_ptr<Pull>> pulls;

// Master has passed the start-up's address check, so it always splits.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
  auto [hp, err] = SplitHostPort(addr);
  return {hp.Host, std::to_string(hp.Port)};
}

std::shared_ptr<LinkWriter> currentMaster() {
  std::lock_guard lk(masterMu);
  return masterConn;
}

void setMaster(std::shared_ptr<LinkWriter> w) {
  std::lock_guard lk(masterMu);
  masterConn = std::move(w);
}

int reconnectSeconds() {
  static std::mt19937 rng{std::random_device{}()};  // the control-link loop's alone
  return std::uniform_int_distribution<int>(5, 9)(rng);
}

asio::awaitable<void> onReport() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(asio::use_awaitable);
    if (!Summary().Running()) co_return;
    report();
  }
}

// Reads one control link until it fails.
asio::awaitable<void> serveMaster(std::shared_ptr<LinkWriter> w) {
  ReplyDecoder d(ReplyDecoder::Link::Control);
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await w->Socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      Log("{}", ec == asio::error::eof ? "EOF" : ec.message());
      co_return;
    }
    std::span<const std::uint8_t> in(buf.data(), n);
    while (!in.empty()) {
      auto r = d.Put(in);
      in = in.subspan(r.Consumed);
      if (r.Got != ReplyDecoder::Kind::SummaryRequest) continue;
      Log("receive summary request from master");
      if (d.SummaryStart()) {
        co_await Summary().Add();
        asio::co_spawn(NewStrand(), onReport(), asio::detached);
      } else {
        co_await Summary().Done();
      }
    }
  }
}

// Closes the players of `room` with this ID. Their contexts are cancelled
// after the room's lock is released, as nothing may wait under it.
void closeSubscriber(Room& room, std::string_view id) {
  std::vector<Context> gone;
  room.ForEachSubscriber([&](OutputStream& s) {
    if (s.SubscriberInfo.ID == id) gone.push_back(s.Context());
  });
  for (auto& ctx : gone) ctx.Cancel();
}

// Hands one decoded message on; false ends the pull.
bool take(Pull& p, const ReplyDecoder::Result& r) {
  ReplyDecoder& d = p.receiver.Reader;
  if (r.Err) {
    Log("{}", r.Err.Text());
    return false;
  }
  if (r.Got == ReplyDecoder::Kind::AuthReply) {
    const std::string& body = d.AuthBody();
    if (d.AuthResult() != AUTH_ACCEPTED) closeSubscriber(*p.room, std::string_view(body).substr(0, body.find(',')));
  } else if (r.Got == ReplyDecoder::Kind::Media) {
    AVPacket* packet = NewAVPacket(d.FLVType());
    packet->Timestamp = d.Timestamp();
    packet->Payload = d.TakePayload();
    if (packet->Type == 8) {
      p.receiver.PushAudio(packet);
    } else if (packet->Payload.size() < 3) {
      packet->Recycle();
    } else {
      packet->VideoFrameType = packet->Payload[0] >> 4;
      p.receiver.PushVideo(packet);
    }
  }
  return true;
}

// Reads the pull link until it fails or the room closes. Payloads larger than
// the read buffer are read straight into their packet's buffer.
asio::awaitable<void> readPull(Pull& p) {
  tcp::socket& s = p.receiver.Writer->Socket();
  ReplyDecoder& d = p.receiver.Reader;
  std::array<std::uint8_t, 4096> buf;
  while (p.receiver.Running()) {
    error_code ec;
    if (auto space = d.PayloadSpace(); space.size() > buf.size()) {
      std::size_t n = co_await s.async_read_some(asio::buffer(space.data(), space.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !take(p, d.Filled(n))) co_return;
    } else {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      std::span<const std::uint8_t> in(buf.data(), ec ? 0 : n);
      while (!in.empty()) {
        auto r = d.Put(in);
        in = in.subspan(r.Consumed);
        if (!take(p, r)) co_return;
      }
    }
    if (ec) {
      if (p.receiver.Running()) Log("{}", ec == asio::error::eof ? "EOF" : ec.message());
      co_return;
    }
  }
}

// Sends the signs of the players waiting in a pulled room to the origin; a
// sign that cannot be sent is refused here. The players are read under the
// room's lock and written to the link after it.
void forwardAuth(Pull& p) {
  struct Waiting {
    std::string id, sign;
    Context ctx;
  };
  std::vector<Waiting> waiting;
  p.room->ForEachSubscriber([&](OutputStream& sub) {
    waiting.push_back({sub.SubscriberInfo.ID, sub.Sign, sub.Context()});
  });
  for (auto& w : waiting) {
    if (!p.receiver.Auth(w.id, w.sign)) w.ctx.Cancel();
  }
}

std::shared_ptr<Pull> pullOf(const std::shared_ptr<Room>& room) {
  std::lock_guard lk(pullsMu);
  auto it = pulls.find(room->StreamPath());
  if (it == pulls.end()) return nullptr;
  auto p = it->second.lock();
  return p && p->room == room ? p : nullptr;
}

}  // namespace

void SetMaster(std::string m) { master = std::move(m); }
const std::string& Master() { return master; }

void report() {
  auto w = currentMaster();
  if (!w) return;
  std::string msg = EncodeRequest(CMD_SUMMARY, Summary().JSON());
  asio::post(w->Socket().get_executor(), [w, msg = std::move(msg)] {
    if (w->Backlog() <= kReportBacklog) w->Control(msg);
  });
}

asio::awaitable<void> readMaster(tcp::endpoint addr) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer sleep(ex);
  for (;;) {
    tcp::socket s(ex);
    error_code ec;
    co_await s.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
    std::shared_ptr<LinkWriter> w;
    if (ec) {
      setMaster(nullptr);
      Log("dial tcp {}: connect: {}", AddrText(addr), ec.message());
    } else {
      w = std::make_shared<LinkWriter>(std::move(s));
      setMaster(w);
      Log("connect to master {} reporting", master);
      report();
      co_await serveMaster(w);
      w->Close();
    }
    const int t = reconnectSeconds();
    Log("reconnect to master {} after {} seconds", master, t);
    sleep.expires_after(std::chrono::seconds(t));
    co_await sleep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void onSubscribe(OutputStream& subscriber) {
  const std::shared_ptr<Room>& room = subscriber.Room();
  if (!room || room->Closed()) return;
  if (!room->HasPublisher()) {
    asio::co_spawn(NewStrand(), PullUpStream(room->StreamPath()), asio::detached);
    return;
  }
  // A player that joins a stream already pulled is checked by the origin as
  // well: otherwise only those waiting when the pull began would be.
  if (auto p = pullOf(room)) {
    asio::post(p->receiver.Writer->Socket().get_executor(),
               [p, id = subscriber.SubscriberInfo.ID, sign = subscriber.Sign] {
                 if (!p->receiver.Auth(id, sign)) closeSubscriber(*p->room, id);
               });
  }
}

asio::awaitable<void> PullUpStream(std::string streamPath) {
  // The path goes out 0x00-terminated: a 0x00 inside it would cut it short
  // and make the rest requests of their own.
  if (streamPath.find('\0') != std::string::npos) co_return;
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto [host, port] = splitHostPort(master);
  tcp::resolver resolver(ex);
  auto eps = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Log("dial tcp: lookup {}: {}", master, ec.message());
    co_return;
  }
  tcp::socket s(ex);
  co_await asio::async_connect(s, eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Log("dial tcp {}: connect: {}", master, ec.message());
    co_return;
  }
  s.set_option(tcp::no_delay(true), ec);
  auto p = std::make_shared<Pull>(std::move(s));
  if (!p->receiver.Publish(streamPath)) {
    p->receiver.Writer->Close();
    co_return;
  }
  p->room = p->receiver.Room();
  // The origin sends the first pictures of a stream in one burst: stamped
  // with their arrival here they would all fall within a few milliseconds,
  // which players take as broken timing. The origin's stamps are its
  // subscriber's, already rebased and in order.
  p->room->SetUseTimestamp(true);
  // Players joining later start at once, at the group's key frame and with
  // its sound, as on the origin.
  p->room->EnableFirstScreen();
  {
    std::lock_guard lk(pullsMu);
    pulls[streamPath] = p;
  }
  // A room closed from outside closes the link, which ends a blocked read.
  DoneCallback roomClosed(p->room->Context(),
                          [w = p->receiver.Writer] { asio::post(w->Socket().get_executor(), [w] { w->Close(); }); });

  p->receiver.Writer->Control(EncodeRequest(CMD_SUBSCRIBE, streamPath));
  forwardAuth(*p);
  co_await readPull(*p);

  roomClosed.Reset();
  {
    std::lock_guard lk(pullsMu);
    if (auto it = pulls.find(streamPath); it != pulls.end() && it->second.lock() == p) pulls.erase(it);
  }
  p->receiver.Close();
  p->receiver.Writer->Close();
}

std::size_t PullCount() {
  std::lock_guard lk(pullsMu);
  std::size_t n = 0;
  for (auto& [path, w] : pulls) n += !w.expired();
  return n;
}

}  // namespace halvec::cluster
