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
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "halvec/access.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/net/tls.h"
#include "halvec/room.h"
#include "halvec/summary/summary.h"
#include "halvec/util/host_port.h"
#include "plugins/cluster/bare.h"
#include "plugins/cluster/link_writer.h"
#include "plugins/cluster/origin.h"

namespace halvec::cluster {

using boost::system::error_code;

namespace {

std::string master;                             // set before the plugin starts, read-only after
std::shared_ptr<asio::ssl::context> masterTLS;  // the same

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

using Clock = std::chrono::steady_clock;

const Error ErrNoVerdict = Error::New("the origin did not answer");
const Error ErrOriginRefused = Error::New("refused by the origin");
const Error ErrTooManyPulls = Error::New("too many pulls in progress");
const Error ErrUnsendable = Error::New("the sign cannot be sent to the origin");

// A player held until the origin has answered for it. The player waits on the
// timer, on its own strand; whoever settles the verdict cancels the wait there.
struct Verdict {
  explicit Verdict(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::mutex mu;  // guards result
  std::optional<Error> result;
};

// The first verdict given stands; later ones (a reply after the time-out) do nothing.
void settle(const std::shared_ptr<Verdict>& v, Error e) {
  {
    std::lock_guard lk(v->mu);
    if (v->result) return;
    v->result = std::move(e);
  }
  asio::post(v->timer.get_executor(), [v] { v->timer.cancel(); });
}

bool settled(Verdict& v) {
  std::lock_guard lk(v.mu);
  return v.result.has_value();
}

struct Pull {
  explicit Pull(std::string p) : path(std::move(p)), strand(NewStrand()), watch(strand) {}
  const std::string path;
  asio::strand<asio::io_context::executor_type> strand;
  // Everything below runs on the strand.
  std::optional<Receiver> receiver;  // once connected
  bool linked = false;               // the subscribe request went out: auth requests go at once
  bool ended = false;
  bool stopping = false;  // the pull itself closed the link
  bool hadMedia = false;
  struct Asked {
    std::string id, sign;
    std::shared_ptr<Verdict> verdict;
  };
  std::deque<Asked> asked;  // in the order sent; answered in any order
  std::uint64_t media = 0;  // media messages taken; the watch task notes when it moves
  Clock::time_point lastMedia{}, lastBusy{};
  asio::steady_timer watch;
  // Under pullsMu.
  std::shared_ptr<Room> room;
  bool inProgress = true;  // no media yet: counted against kMaxPullsInProgress
};

std::mutex pullsMu;  // guards pulls, pullsInProgress and each Pull's room and inProgress
std::map<std::string, std::shared_ptr<Pull>> pulls;  // one per stream path
std::size_t pullsInProgress = 0;

asio::awaitable<void> pullUpStream(std::shared_ptr<Pull> p);

// Called with pullsMu held.
void leaveProgress(Pull& p) {
  if (!p.inProgress) return;
  p.inProgress = false;
  --pullsInProgress;
}

// Master has passed the start-up's address check, so it always splits.
std::pair<std::string, std::string> splitHostPort(std::string_view addr) {
  auto [hp, err] = SplitHostPort(addr);
  return {hp.Host, std::to_string(hp.Port)};
}

// Puts a link just connected to the origin under TLS when MasterTLS is set.
asio::awaitable<Error> secure(tcp::socket& s) {
  if (!masterTLS) co_return Error();
  auto [plain, err] = co_await net::TlsConnect(std::move(s), masterTLS, splitHostPort(master).first);
  s = std::move(plain);
  co_return err;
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

// An auth reply: settles the verdict of the first player asked with that ID
// and sign, or closes a player of the room with that ID that the origin
// refuses. The origin decides players side by side and answers in any order,
// and one address may ask twice at once (two plays on one RTMP connection, or
// HLS requests on one kept-alive connection) with different signs: the echo
// is matched whole so that one request never takes the other's verdict.
void takeAuthReply(Pull& p, std::uint8_t result, std::string_view body) {
  const auto comma = body.find(',');
  const std::string_view id = body.substr(0, comma);
  const std::string_view sign = comma == std::string_view::npos ? std::string_view() : body.substr(comma + 1);
  const bool accepted = result == kAuthAccepted;
  for (auto it = p.asked.begin(); it != p.asked.end(); ++it) {
    if (it->id != id || it->sign != sign) continue;
    settle(it->verdict, accepted ? Error() : ErrOriginRefused);
    p.asked.erase(it);
    return;
  }
  if (!accepted) closeSubscriber(*p.room, id);
}

// The first media of a pull: it no longer counts as in progress.
void firstMedia(Pull& p) {
  if (p.hadMedia) return;
  p.hadMedia = true;
  std::lock_guard lk(pullsMu);
  leaveProgress(p);
}

// Hands one decoded message on; false ends the pull.
bool take(Pull& p, const ReplyDecoder::Result& r) {
  ReplyDecoder& d = p.receiver->Reader;
  if (r.Err) {
    Log("{}", r.Err.Text());
    return false;
  }
  if (r.Got == ReplyDecoder::Kind::AuthReply) {
    takeAuthReply(p, d.AuthResult(), d.AuthBody());
  } else if (r.Got == ReplyDecoder::Kind::Script) {
    AVPacket* packet = NewAVPacket(18);
    packet->Payload = d.TakePayload();
    p.receiver->PushMetaData(packet);  // which keeps only an onMetaData
  } else if (r.Got == ReplyDecoder::Kind::Media) {
    ++p.media;
    firstMedia(p);
    AVPacket* packet = NewAVPacket(d.FLVType());
    packet->Timestamp = d.Timestamp();
    packet->Payload = d.TakePayload();
    if (packet->Type == 8) {
      p.receiver->PushAudio(packet);
    } else if (packet->Payload.size() < 3) {
      packet->Recycle();
    } else {
      packet->VideoFrameType = packet->Payload[0] >> 4;
      p.receiver->PushVideo(packet);
    }
  }
  return true;
}

// Reads the pull link until it fails or the room closes. Payloads larger than
// the read buffer are read straight into their packet's buffer.
asio::awaitable<void> readPull(Pull& p) {
  tcp::socket& s = p.receiver->Writer->Socket();
  ReplyDecoder& d = p.receiver->Reader;
  std::array<std::uint8_t, 4096> buf;
  while (p.receiver->Running()) {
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
      if (p.receiver->Running() && !p.stopping) Log("{}", ec == asio::error::eof ? "EOF" : ec.message());
      co_return;
    }
  }
}

// Asks the origin about one player, or refuses it here when its sign cannot
// be sent: a 0x00 would end the request early and the rest would reach the
// origin as requests of their own.
void sendAuth(Pull& p, const std::string& id, const std::string& sign, Context ctx) {
  if (!p.receiver->Auth(id, sign)) ctx.Cancel();
}

// A player admitted to play: the access deciders, the edge's among them, have
// had their say on it.
bool admitted(const OutputStream& sub) { return sub.Access && sub.Access->Action == AccessAction::Play; }

// Sends the signs of the players waiting in a pulled room to the origin,
// except those decided on before they joined. The players are read under the
// room's lock and written to the link after it.
void forwardAuth(Pull& p) {
  struct Waiting {
    std::string id, sign;
    Context ctx;
  };
  std::vector<Waiting> waiting;
  p.room->ForEachSubscriber([&](OutputStream& sub) {
    if (!admitted(sub)) waiting.push_back({sub.SubscriberInfo.ID, sub.Sign, sub.Context()});
  });
  for (auto& w : waiting) sendAuth(p, w.id, w.sign, w.ctx);
}

std::shared_ptr<Pull> pullOf(const std::shared_ptr<Room>& room) {
  std::lock_guard lk(pullsMu);
  auto it = pulls.find(room->StreamPath());
  if (it == pulls.end()) return nullptr;
  return it->second->room == room ? it->second : nullptr;
}

// Whether a room is fed by a pull, or has no publisher yet.
bool pulledOrFree(const Room& room) { return !room.HasPublisher() || room.Info().Type == "Receiver"; }

// The pull of a stream path, started when there is none; an error when as
// many pulls as allowed are still in progress.
std::pair<std::shared_ptr<Pull>, Error> ensurePull(const std::string& path) {
  std::shared_ptr<Pull> p;
  {
    std::lock_guard lk(pullsMu);
    if (auto it = pulls.find(path); it != pulls.end()) return {it->second, Error()};
    if (pullsInProgress >= kMaxPullsInProgress) return {nullptr, ErrTooManyPulls};
    p = std::make_shared<Pull>(path);
    pulls.emplace(path, p);
    ++pullsInProgress;
  }
  asio::co_spawn(p->strand, pullUpStream(p), asio::detached);
  return {p, Error()};
}

// Ends a pull from within: the link closes, which ends its read.
void stopPull(Pull& p, std::string_view why) {
  if (p.stopping || p.ended) return;
  p.stopping = true;
  Log("pull of {} ended: {}", p.path, why);
  p.receiver->Writer->Close();
}

// Ends a pull whose room has had nobody for kPullLinger, or that has had no
// media for kPullMediaWait.
asio::awaitable<void> watchPull(std::shared_ptr<Pull> p) {
  p->lastMedia = p->lastBusy = Clock::now();
  std::uint64_t seen = p->media;
  while (!p->ended && !p->stopping) {
    error_code ec;
    p->watch.expires_after(std::chrono::milliseconds(250));
    co_await p->watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (p->ended) co_return;
    const auto now = Clock::now();
    if (p->media != seen) {
      seen = p->media;
      p->lastMedia = now;
    }
    // A player that stopped waiting (its time ran out) is not waited for here.
    while (!p->asked.empty() && settled(*p->asked.front().verdict)) p->asked.pop_front();
    if (p->room->SubscriberCount() > 0 || !p->asked.empty()) p->lastBusy = now;
    if (now - p->lastBusy >= kPullLinger) {
      stopPull(*p, fmt::format("no player for {} s", kPullLinger.count()));
    } else if (now - p->lastMedia >= kPullMediaWait) {
      stopPull(*p, fmt::format("no media from the origin for {} s", kPullMediaWait.count()));
    }
  }
}

void endPull(const std::shared_ptr<Pull>& p) {
  p->ended = true;
  p->watch.cancel();
  for (auto& a : p->asked) settle(a.verdict, ErrNoVerdict);
  p->asked.clear();
  std::lock_guard lk(pullsMu);
  leaveProgress(*p);
  if (auto it = pulls.find(p->path); it != pulls.end() && it->second == p) pulls.erase(it);
}

// Connects the pull's link; false (logged) when the origin cannot be reached.
asio::awaitable<bool> connectPull(Pull& p) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto [host, port] = splitHostPort(master);
  tcp::resolver resolver(ex);
  auto eps = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    Log("dial tcp: lookup {}: {}", master, ec.message());
    co_return false;
  }
  // An origin that does not answer would hold one of the pulls in progress
  // for the system's whole connect time-out; nobody waits that long for it.
  // The timer's handler may run after this returns: it holds the socket.
  auto s = std::make_shared<tcp::socket>(ex);
  auto connecting = std::make_shared<bool>(true);
  asio::steady_timer deadline(ex);
  deadline.expires_after(kOriginVerdictTimeout);
  deadline.async_wait([s, connecting](error_code e) {
    if (!e && *connecting) s->cancel();
  });
  co_await asio::async_connect(*s, eps, asio::redirect_error(asio::use_awaitable, ec));
  *connecting = false;
  deadline.cancel();
  if (ec) {
    Log("dial tcp {}: connect: {}", master, ec.message());
    co_return false;
  }
  if (Error err = co_await secure(*s)) {
    Log("{}", err.Text());
    co_return false;
  }
  s->set_option(tcp::no_delay(true), ec);
  p.receiver.emplace(std::move(*s));
  co_return true;
}

// A player's verdict, asked of the origin on the pull of its stream.
asio::awaitable<Error> askOrigin(std::string path, std::string id, std::string sign) {
  if (id.find(',') != std::string::npos || id.find('\0') != std::string::npos || sign.find('\0') != std::string::npos)
    co_return ErrUnsendable;
  // A stream published on this server is not the origin's to admit to.
  if (auto room = AllRoom().Find(path); room && !pulledOrFree(*room)) co_return Error();
  auto [p, err] = ensurePull(path);
  if (err) co_return err;
  auto v = std::make_shared<Verdict>(co_await asio::this_coro::executor);
  v->timer.expires_after(kOriginVerdictTimeout);
  asio::post(p->strand, [p = p, id = std::move(id), sign = std::move(sign), v]() mutable {
    if (p->ended) return settle(v, ErrNoVerdict);
    if (p->linked && !p->receiver->Auth(id, sign)) return settle(v, ErrUnsendable);
    p->asked.push_back({std::move(id), std::move(sign), v});
  });
  error_code ec;
  co_await v->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  settle(v, ErrNoVerdict);  // nothing when the origin has answered
  std::lock_guard lk(v->mu);
  co_return *v->result;
}

}  // namespace

void SetMaster(std::string m) { master = std::move(m); }
void SetMasterTLS(std::shared_ptr<asio::ssl::context> ctx) { masterTLS = std::move(ctx); }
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
    Error tlsErr = ec ? Error() : co_await secure(s);
    if (ec) {
      setMaster(nullptr);
      Log("dial tcp {}: connect: {}", AddrText(addr), ec.message());
    } else if (tlsErr) {
      setMaster(nullptr);
      Log("{}", tlsErr.Text());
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
    if (auto [p, err] = ensurePull(room->StreamPath()); err) {
      Log("play {} from {} over {} refused: {}", room->StreamPath(), subscriber.SubscriberInfo.ID,
          subscriber.SubscriberInfo.Type, err.Text());
      asio::post(NewStrand(), [ctx = subscriber.Context()] { ctx.Cancel(); });
    }
    return;
  }
  // A subscriber that joins a stream already pulled, and that the origin has
  // not decided on before it joined, is checked by the origin now.
  if (admitted(subscriber)) return;
  if (auto p = pullOf(room)) {
    asio::post(p->strand, [p, id = subscriber.SubscriberInfo.ID, sign = subscriber.Sign, ctx = subscriber.Context()] {
      if (p->linked && !p->ended) sendAuth(*p, id, sign, ctx);
    });
  }
}

asio::awaitable<Error> OriginVerdict(const AccessRequest& req) {
  if (req.Action != AccessAction::Play) co_return Error();
  co_return co_await askOrigin(req.StreamPath, req.ClientAddr, req.Sign);
}

namespace {

asio::awaitable<void> pullUpStream(std::shared_ptr<Pull> p) {
  // The path goes out 0x00-terminated: a 0x00 inside it would cut it short
  // and make the rest requests of their own.
  if (p->path.find('\0') != std::string::npos || !co_await connectPull(*p)) {
    endPull(p);
    co_return;
  }
  if (!p->receiver->Publish(p->path)) {
    // Published here meanwhile, the stream is this server's, not the origin's
    // to admit to; a pull that has just ended may still hold the room.
    const Error verdict = pulledOrFree(*p->receiver->Room()) ? ErrNoVerdict : Error();
    for (auto& a : p->asked) settle(a.verdict, verdict);
    p->asked.clear();
    p->receiver->Writer->Close();
    endPull(p);
    co_return;
  }
  {
    std::lock_guard lk(pullsMu);
    p->room = p->receiver->Room();
  }
  // The origin sends the first pictures of a stream in one burst: stamped
  // with their arrival here they would all fall within a few milliseconds,
  // which players take as broken timing. The origin's stamps are its
  // subscriber's, already rebased and in order.
  p->room->SetUseTimestamp(true);
  // Players joining later start at once, at the group's key frame and with
  // its sound, as on the origin.
  p->room->EnableFirstScreen();
  // A room closed from outside closes the link, which ends a blocked read.
  DoneCallback roomClosed(p->room->Context(),
                          [w = p->receiver->Writer] { asio::post(w->Socket().get_executor(), [w] { w->Close(); }); });

  p->receiver->Writer->Control(EncodeRequest(CMD_SUBSCRIBE, p->path));
  p->linked = true;
  for (auto it = p->asked.begin(); it != p->asked.end();) {
    if (p->receiver->Auth(it->id, it->sign)) {
      ++it;
    } else {
      settle(it->verdict, ErrUnsendable);
      it = p->asked.erase(it);
    }
  }
  forwardAuth(*p);
  asio::co_spawn(p->strand, watchPull(p), asio::detached);
  co_await readPull(*p);

  roomClosed.Reset();
  // The room closes before the pull leaves the table: a player asking
  // meanwhile finds this pull (and is refused) or a new one, never a room that
  // looks published and admits it unasked.
  p->receiver->Close();
  p->receiver->Writer->Close();
  endPull(p);
}

}  // namespace

std::size_t PullCount() {
  std::lock_guard lk(pullsMu);
  return pulls.size();
}

std::size_t PullsInProgress() {
  std::lock_guard lk(pullsMu);
  return pullsInProgress;
}

}  // namespace halvec::cluster
