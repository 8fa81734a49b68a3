#include "plugins/hls/index.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

#include "halvec/access.h"
#include "halvec/avformat/flv.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/http_player.h"
#include "halvec/index.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"
#include "halvec/summary/metrics.h"
#include "plugins/hls/verdicts.h"

namespace halvec::hls {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

HLSConfig settings;
SegmenterConfig segmenterConfig;

// How often a stream looks at its held requests and its last use.
constexpr auto kSweep = std::chrono::milliseconds(50);
// The longest a player waits for a stream's first part.
constexpr auto kFirstPartWait = std::chrono::seconds(10);

bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

enum class WaitResult { Ready, Timeout, Closed };

// One segmenter fed by the room of its stream path, and the requests held
// until what they ask for exists.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::string path, SegmenterConfig c)
      : path_(std::move(path)), seg_(c), strand_(NewStrand()), timer_(strand_) {}

  // Subscribes as the request that made the stream was admitted.
  void Start(std::shared_ptr<const AccessRequest> access, std::string remote);
  // Marks a request from `remote` (for a part, segment or init segment when
  // `media`), which keeps the stream alive.
  void Touch(const std::string& remote, bool media);
  std::size_t Viewers();
  std::vector<SubscriberInfo> ViewerList();
  // A viewer that fetched nothing for this long is gone.
  std::chrono::seconds ViewerWindow() {
    std::lock_guard lk(mu_);
    return viewerWindow();
  }

  // Waits, without a thread or timer of its own, until `ready` holds under the
  // stream's lock, the deadline passes, the client goes or the stream closes.
  template <typename Ready>
  asio::awaitable<WaitResult> Wait(Ready ready, Context client, Clock::duration limit);

  template <typename Fn>
  auto Locked(Fn&& fn) {
    std::lock_guard lk(mu_);
    return fn(seg_, closed_);
  }
  const std::string& Path() const { return path_; }
  const std::string& Epoch() const { return seg_.Epoch(); }
  std::chrono::milliseconds HoldLimit() {
    std::lock_guard lk(mu_);
    return std::chrono::milliseconds(3000 * seg_.LongestSegmentSeconds());
  }

 private:
  struct Waiter {
    std::function<bool(const Segmenter&)> Ready;
    Context Client;
    Clock::time_point Deadline;
    std::function<void(WaitResult)> Wake;
  };
  void send(std::span<const SendPacket> batch, SendDone done);
  asio::awaitable<void> play(std::shared_ptr<Stream> self, std::shared_ptr<const AccessRequest> access,
                             std::string remote);
  asio::awaitable<void> sweep(std::shared_ptr<Stream> self);
  // Takes the waiters to wake now; called with mu_ held.
  void collect(std::vector<std::pair<Waiter, WaitResult>>& out, Clock::time_point now, bool all);

  const std::string path_;
  std::mutex mu_;  // guards everything below up to the strand
  Segmenter seg_;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
  struct Viewer {
    Clock::time_point Last;
    std::chrono::system_clock::time_point First;
    std::int64_t Media = 0;  // parts, segments and init segments fetched
  };
  std::map<std::string, Viewer> viewers_;  // by client address
  // Forgets the viewers that fetched nothing lately; called with mu_ held.
  void dropGoneViewers();
  std::chrono::seconds viewerWindow() const { return std::chrono::seconds(3 * seg_.LongestSegmentSeconds()); }
  Clock::time_point lastUse_ = Clock::now();

  asio::strand<asio::io_context::executor_type> strand_;  // runs Play, the send handler and the sweep
  asio::steady_timer timer_;
  OutputStream sub_;
};

std::mutex streamsMu;
std::unordered_map<std::string, std::shared_ptr<Stream>> streams;  // guarded by streamsMu

void forget(const Stream* s) {
  std::lock_guard lk(streamsMu);
  auto it = streams.find(s->Path());
  if (it != streams.end() && it->second.get() == s) streams.erase(it);
}

void Stream::Start(std::shared_ptr<const AccessRequest> access, std::string remote) {
  asio::co_spawn(strand_, play(shared_from_this(), std::move(access), std::move(remote)), asio::detached);
  asio::co_spawn(strand_, sweep(shared_from_this()), asio::detached);
}

asio::awaitable<void> Stream::play(std::shared_ptr<Stream> /*keepAlive*/, std::shared_ptr<const AccessRequest> access,
                                   std::string remote) {
  sub_.SubscriberInfo.ID = "HLS " + remote;
  sub_.SubscriberInfo.Type = "HLS";
  sub_.Sign = access->Sign;
  sub_.Access = std::move(access);
  sub_.SendHandler = [this](std::span<const SendPacket> batch, SendDone done) { send(batch, std::move(done)); };
  co_await sub_.Play(path_);
  std::vector<std::pair<Waiter, WaitResult>> wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    collect(wake, Clock::now(), true);
  }
  for (auto& [w, r] : wake) w.Wake(r);
  forget(this);
  timer_.cancel();
}

void Stream::send(std::span<const SendPacket> batch, SendDone done) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<Waiter, WaitResult>> wake;
  {
    std::lock_guard lk(mu_);
    bool finished = false;
    for (const SendPacket& p : batch) finished |= seg_.Push(p, now);
    if (finished) collect(wake, Clock::now(), false);
  }
  for (auto& [w, r] : wake) w.Wake(r);
  done(Error());
}

void Stream::collect(std::vector<std::pair<Waiter, WaitResult>>& out, Clock::time_point now, bool all) {
  auto keep = waiters_.begin();
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    std::optional<WaitResult> r;
    if (all || closed_ || it->Client.Done()) {
      r = WaitResult::Closed;
    } else if (it->Ready(seg_)) {
      r = WaitResult::Ready;
    } else if (now >= it->Deadline) {
      r = WaitResult::Timeout;
    }
    if (r) {
      out.emplace_back(std::move(*it), *r);
    } else {
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  waiters_.erase(keep, waiters_.end());
}

asio::awaitable<void> Stream::sweep(std::shared_ptr<Stream> /*keepAlive*/) {
  const auto idle = std::max<Clock::duration>(
      std::chrono::seconds(10), std::chrono::milliseconds(3 * seg_.Config().SegmentMs * seg_.Config().SegmentCount));
  for (;;) {
    timer_.expires_after(kSweep);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::vector<std::pair<Waiter, WaitResult>> wake;
    bool stop = false;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      collect(wake, now, false);
      stop = closed_ || (waiters_.empty() && now - lastUse_ > idle);
    }
    for (auto& [w, r] : wake) w.Wake(r);
    if (stop) break;
  }
  forget(this);  // new requests make a new stream from here on
  sub_.Close();
}

void Stream::Touch(const std::string& remote, bool media) {
  std::lock_guard lk(mu_);
  lastUse_ = Clock::now();
  auto [it, made] = viewers_.try_emplace(HostOf(remote));
  if (made) it->second.First = std::chrono::system_clock::now();
  it->second.Last = lastUse_;
  if (media) ++it->second.Media;
}

void Stream::dropGoneViewers() {
  const auto since = Clock::now() - viewerWindow();
  std::erase_if(viewers_, [&](const auto& v) { return v.second.Last < since; });
}

std::size_t Stream::Viewers() {
  std::lock_guard lk(mu_);
  dropGoneViewers();
  return viewers_.size();
}

std::vector<SubscriberInfo> Stream::ViewerList() {
  std::lock_guard lk(mu_);
  dropGoneViewers();
  std::vector<SubscriberInfo> out;
  out.reserve(viewers_.size());
  for (const auto& [addr, v] : viewers_) {
    SubscriberInfo i;
    i.ID = addr;
    i.Type = "HLS";
    i.SubscribeTime = v.First;
    i.TotalPacket = v.Media;
    out.push_back(std::move(i));
  }
  return out;
}

template <typename Ready>
asio::awaitable<WaitResult> Stream::Wait(Ready ready, Context client, Clock::duration limit) {
  Waiter w{std::move(ready), std::move(client), Clock::now() + limit, {}};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitResult)>(
      [this](auto handler, Waiter waiter) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        waiter.Wake = [h, ex](WaitResult r) { asio::post(ex, [h, r]() mutable { std::move (*h)(r); }); };
        std::unique_lock lk(mu_);
        if (closed_ || waiter.Ready(seg_)) {
          const WaitResult r = closed_ ? WaitResult::Closed : WaitResult::Ready;
          lk.unlock();
          waiter.Wake(r);
          return;
        }
        waiters_.push_back(std::move(waiter));
      },
      asio::use_awaitable, std::move(w));
}

// The stream of streamPath, started when `create` and a source exists.
std::shared_ptr<Stream> streamFor(const std::string& path, bool create, std::shared_ptr<const AccessRequest> access,
                                  const std::string& remote) {
  {
    std::lock_guard lk(streamsMu);
    if (auto it = streams.find(path); it != streams.end()) return it->second;
  }
  if (!create) return nullptr;
  std::shared_ptr<Room> room = AllRoom().Find(path);
  // As HTTP-FLV: a stored recording or an edge's origin can bring the stream in.
  if (!room && !HasUpstream() && !StreamSourceHooks.Trigger(path)) return nullptr;
  SegmenterConfig c = segmenterConfig;
  const std::uint8_t flags = room ? room->FLVHeaderFlags() : std::uint8_t(kFLVHeaderAudio | kFLVHeaderVideo);
  c.ExpectVideo = flags & kFLVHeaderVideo;
  c.ExpectAudio = flags & kFLVHeaderAudio;
  room.reset();
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(streamsMu);
    auto [it, made] = streams.try_emplace(path);
    if (!made) return it->second;
    it->second = s = std::make_shared<Stream>(path, c);
  }
  s->Start(std::move(access), remote);
  return s;
}

std::string quoteETag(std::string_view body) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : body) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return fmt::format("\"{:016x}\"", h);
}

asio::awaitable<void> reply(http::Response& w, unsigned status) {
  w.WriteHeader(status);
  w.Set("Cache-Control", "no-cache");
  co_return;
}

// Returns the bytes of the body answered.
asio::awaitable<std::uint64_t> sendText(http::Response& w, const http::Request& r, std::string body,
                                        std::string_view cache) {
  const std::string etag = quoteETag(body);
  w.Set("ETag", etag);
  w.Set("Cache-Control", cache);
  w.Set("Content-Type", "application/vnd.apple.mpegurl");
  if (auto inm = r.Header.find(boost::beast::http::field::if_none_match);
      inm != r.Header.end() && inm->value() == etag) {
    w.WriteHeader(304);
    co_return 0;
  }
  w.Set("Content-Length", std::to_string(body.size()));  // a HEAD request's answer names it too
  co_await w.Write(body);
  co_return r.Method == "HEAD" ? 0 : body.size();
}

// Media bytes go out as they lie in the partial segments, in one gather write. Returns
// the bytes answered.
asio::awaitable<std::uint64_t> sendMedia(http::Response& w, const http::Request& r,
                                         const std::vector<std::shared_ptr<const Part>>& parts, std::string_view type) {
  std::vector<asio::const_buffer> bufs;
  std::size_t size = 0;
  for (const auto& p : parts) {
    bufs.insert(bufs.end(), p->Bufs.begin(), p->Bufs.end());
    size += p->Size;
  }
  // Immutable: a name is never used again for other bytes (the epoch).
  w.Set("Cache-Control", "max-age=3600, immutable");
  w.Set("Content-Type", type);
  w.Set("Content-Length", std::to_string(size));
  if (co_await w.Flush() || r.Method == "HEAD") co_return 0;
  Error err = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
      [&w, &bufs](auto handler) { w.AsyncWriteChunk(bufs, std::move(handler)); }, asio::use_awaitable);
  co_return err ? 0 : size;
}

std::atomic<std::uint64_t> requestCount{0};

VerdictTable verdicts(kMaxHlsVerdicts, kHlsRefusalHold);
// How often gone viewers are looked for: their end is told within this of
// their window.
constexpr auto kVerdictSweep = std::chrono::seconds(1);

void reportEnds(std::vector<ViewerEnd>& ended) {
  for (const ViewerEnd& e : ended) OnAccessEndHooks.Trigger(AccessEnd{*e.Access, e.Bytes, e.Duration});
  ended.clear();
}

// The viewer window before a stream has measured its segments.
std::chrono::seconds defaultViewerWindow() {
  return std::chrono::seconds(3 * ((segmenterConfig.SegmentMs + 999) / 1000));
}

// How the viewer of key was admitted: its kept verdict, or the decision of
// this its first request (the sign, then the deciders), kept for the requests
// after it. Refused: 403, and nothing.
asio::awaitable<std::shared_ptr<const AccessRequest>> admitViewer(http::Response& w, const http::Request& r,
                                                                  const ViewerKey& key) {
  std::vector<ViewerEnd> ended;
  VerdictTable::Found kept = verdicts.Find(key, Clock::now(), ended);
  reportEnds(ended);
  if (kept.Is == VerdictTable::Verdict::Admitted) co_return kept.Access;
  if (kept.Is == VerdictTable::Verdict::Refused) {
    w.WriteHeader(403);  // logged once, when it was decided
    co_return nullptr;
  }
  auto access = co_await AdmitPlayer(w, r, "hls", key.StreamPath);
  verdicts.Keep(key, access, Clock::now(), defaultViewerWindow(), ended);
  reportEnds(ended);
  co_return access;
}

asio::awaitable<void> sweepVerdicts() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<ViewerEnd> ended;
  for (;;) {
    timer.expires_after(kVerdictSweep);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    verdicts.Sweep(Clock::now(), ended);
    reportEnds(ended);
  }
}

}  // namespace

// A check of the start-up and of a reload: a reload that adds the section
// must not start a plugin that cannot run.
Error CheckVariant(const std::string& variant) {
  HLSConfig c;
  c.Variant = variant;
  return SegmenterConfigOf(c) ? Error() : Error::New("it must be lowLatency, fmp4 or mpegts");
}

std::optional<SegmenterConfig> SegmenterConfigOf(const HLSConfig& c) {
  SegmenterConfig out;
  if (c.Variant.empty() || c.Variant == "lowLatency") {
    out.Kind = Variant::LowLatency;
  } else if (c.Variant == "fmp4") {
    out.Kind = Variant::FMP4;
  } else if (c.Variant == "mpegts") {
    out.Kind = Variant::MPEGTS;
  } else {
    return std::nullopt;
  }
  out.SegmentMs = c.SegmentDuration > 0 ? c.SegmentDuration : out.Kind == Variant::LowLatency ? 1000 : 2000;
  out.PartMs =
      c.PartDuration > 0 ? std::min(c.PartDuration, out.SegmentMs) : std::min<std::int64_t>(200, out.SegmentMs);
  out.SegmentCount = c.SegmentCount > 0 ? static_cast<std::size_t>(c.SegmentCount) : 7;
  return out;
}

std::optional<Target> ParseTarget(std::string_view path) {
  path = path.substr(0, path.find('?'));
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  if (dir.empty()) return std::nullopt;
  return Target{std::string(dir), std::string(path.substr(slash + 1))};
}

std::optional<MediaName> ParseMediaName(std::string_view file) {
  MediaName n;
  const auto dash = file.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  n.Epoch = file.substr(0, dash);
  std::string_view rest = file.substr(dash + 1);
  if (rest == "init.mp4") {
    n.Init = true;
    return n;
  }
  const auto ext = rest.rfind('.');
  if (ext == std::string_view::npos) return std::nullopt;
  n.Extension = rest.substr(ext);
  if (n.Extension != ".m4s" && n.Extension != ".ts") return std::nullopt;
  rest = rest.substr(0, ext);
  const auto dot = rest.find('.');
  if (!parseNumber(rest.substr(0, dot), n.Msn)) return std::nullopt;
  if (dot != std::string_view::npos) {
    std::uint64_t part = 0;
    if (!parseNumber(rest.substr(dot + 1), part) || part > 0xFFFFFFFFu) return std::nullopt;
    n.Part = static_cast<std::uint32_t>(part);
  }
  return n;
}

void Configure(const SegmenterConfig& c) { segmenterConfig = c; }

std::size_t ActiveStreams() {
  std::lock_guard lk(streamsMu);
  return streams.size();
}

std::size_t Viewers(const std::string& streamPath) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(streamsMu);
    auto it = streams.find(streamPath);
    if (it == streams.end()) return 0;
    s = it->second;
  }
  return s->Viewers();
}

asio::awaitable<void> HLSHandler(http::Response& w, http::Request& r) {
  requestCount.fetch_add(1, std::memory_order_relaxed);
  w.Set("Access-Control-Allow-Origin", "*");
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Set("Allow", "GET, HEAD");
    co_return co_await reply(w, 405);
  }
  std::optional<Target> target = ParseTarget(r.Path);
  if (!target) co_return co_await reply(w, 404);
  const ViewerKey viewer{HostOf(r.RemoteAddr), target->StreamPath, r.Query("sign")};
  auto access = co_await admitViewer(w, r, viewer);
  if (!access) co_return;
  // The sign travels on in every URI the playlists name.
  // Escaped: a quote or line break in it would change the playlist around it.
  const std::string query = r.HasQuery("sign") ? "?sign=" + QueryEscape(r.Query("sign")) : "";
  const bool playlist = target->File == "index.m3u8" || target->File == "media.m3u8";
  std::optional<MediaName> media;
  if (!playlist && !(media = ParseMediaName(target->File))) co_return co_await reply(w, 404);
  std::shared_ptr<Stream> s = streamFor(target->StreamPath, playlist, access, r.RemoteAddr);
  if (!s || (media && media->Epoch != s->Epoch())) co_return co_await reply(w, 404);
  // Each request counts the viewer, as the viewer count does, and keeps its
  // verdict; its answer's bytes go to its end.
  auto fetched = [&](std::uint64_t bytes) { verdicts.Fetched(viewer, bytes, Clock::now(), s->ViewerWindow()); };
  s->Touch(r.RemoteAddr, false);
  // A request held for longer than the viewer's window does not end it.
  verdicts.Hold(viewer);
  struct Held {
    const ViewerKey& key;
    Stream& stream;
    ~Held() { verdicts.Release(key, Clock::now(), stream.ViewerWindow()); }
  } held{viewer, *s};

  if (playlist) {
    const bool ll = segmenterConfig.Kind == Variant::LowLatency;
    std::optional<std::uint64_t> msn;
    std::optional<std::uint32_t> part;
    if (ll && target->File == "media.m3u8" && (r.HasQuery("_HLS_msn") || r.HasQuery("_HLS_part"))) {
      std::uint64_t v = 0;
      if (!parseNumber(r.Query("_HLS_msn"), v)) co_return co_await reply(w, 400);
      msn = v;
      if (r.HasQuery("_HLS_part")) {
        if (!parseNumber(r.Query("_HLS_part"), v) || v > 0xFFFFFFFFu) co_return co_await reply(w, 400);
        part = static_cast<std::uint32_t>(v);
      }
    }
    WaitResult got = co_await s->Wait([](const Segmenter& g) { return g.Ready(); }, r.Context, kFirstPartWait);
    if (got == WaitResult::Closed) co_return co_await reply(w, 404);
    if (got == WaitResult::Timeout) co_return co_await reply(w, 503);
    if (msn) {
      if (s->Locked([&](Segmenter& g, bool) { return g.TooFarAhead(*msn, part); })) co_return co_await reply(w, 400);
      got =
          co_await s->Wait([m = *msn, part](const Segmenter& g) { return g.Has(m, part); }, r.Context, s->HoldLimit());
      if (got == WaitResult::Closed) co_return co_await reply(w, 404);
      if (got == WaitResult::Timeout) co_return co_await reply(w, 503);
    }
    std::string text = s->Locked([&](Segmenter& g, bool) {
      return target->File == "index.m3u8" ? g.MultivariantPlaylist(query) : g.MediaPlaylist(query);
    });
    // A blocking reload names a state of the playlist that no later one
    // replaces: a cache may keep it. The live playlist changes with each part.
    std::string cache = msn ? "max-age=60" : ll ? "no-cache" : "max-age=1";
    s->Touch(r.RemoteAddr, false);  // a viewer counts from its answers, however long it was held
    fetched(co_await sendText(w, r, std::move(text), cache));
    co_return;
  }

  if (media->Init) {
    std::string init = s->Locked([](Segmenter& g, bool) {
      return std::string(reinterpret_cast<const char*>(g.Init().data()), g.Init().size());
    });
    if (init.empty()) co_return co_await reply(w, 404);
    w.Set("Cache-Control", "max-age=3600, immutable");
    w.Set("Content-Type", "video/mp4");
    w.Set("Content-Length", std::to_string(init.size()));
    s->Touch(r.RemoteAddr, true);
    co_await w.Write(init);
    fetched(r.Method == "HEAD" ? 0 : init.size());
    co_return;
  }
  const bool ts = segmenterConfig.Kind == Variant::MPEGTS;
  if (media->Extension != (ts ? ".ts" : ".m4s")) co_return co_await reply(w, 404);
  auto find = [&](const Segmenter& g) {
    if (media->Part) {
      auto p = g.FindPart(media->Msn, *media->Part);
      return p ? std::vector<std::shared_ptr<const Part>>{p} : std::vector<std::shared_ptr<const Part>>{};
    }
    return g.FindSegment(media->Msn);
  };
  auto parts = s->Locked([&](Segmenter& g, bool) { return find(g); });
  if (parts.empty()) {
    // The hinted part, or the segment being cut, is held until it exists; a
    // name further ahead or gone from the window is not found.
    const bool soon = s->Locked([&](Segmenter& g, bool) {
      const auto [openMsn, next] = g.NextPart();
      return g.Ready() && media->Msn >= openMsn && !g.TooFarAhead(media->Msn, media->Part) &&
             (media->Part || media->Msn == openMsn);
    });
    if (!soon) co_return co_await reply(w, 404);
    const WaitResult got = co_await s->Wait(
        [m = media->Msn, p = media->Part](const Segmenter& g) { return g.Has(m, p); }, r.Context, s->HoldLimit());
    if (got != WaitResult::Ready) co_return co_await reply(w, got == WaitResult::Timeout ? 503 : 404);
    parts = s->Locked([&](Segmenter& g, bool) { return find(g); });
    if (parts.empty()) co_return co_await reply(w, 404);
  }
  s->Touch(r.RemoteAddr, true);
  fetched(co_await sendMedia(w, r, parts, ts ? "video/mp2t" : "video/mp4"));
}

std::uint64_t RequestCount() { return requestCount.load(std::memory_order_relaxed); }

namespace {

std::vector<std::pair<std::string, std::size_t>> allViewers() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(streamsMu);
    for (const auto& [path, s] : streams) all.push_back(s);
  }
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& s : all) out.emplace_back(s->Path(), s->Viewers());
  return out;
}

std::vector<std::pair<std::string, std::vector<SubscriberInfo>>> allViewerLists() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(streamsMu);
    for (const auto& [path, s] : streams) all.push_back(s);
  }
  std::vector<std::pair<std::string, std::vector<SubscriberInfo>>> out;
  for (const auto& s : all) out.emplace_back(s->Path(), s->ViewerList());
  return out;
}

}  // namespace

namespace {

void run() {
  std::optional<SegmenterConfig> c = SegmenterConfigOf(settings);
  if (!c) Fatal("HLS: unknown Variant {}", settings.Variant);
  segmenterConfig = *c;
  AddViewerSource({"HLS", allViewers, RequestCount, allViewerLists});
  asio::co_spawn(NewStrand(), sweepVerdicts(), asio::detached);
  Log("HLS start at {}", settings.ListenAddr);
  Error err = http::ListenAndServe(
      settings.ListenAddr, HLSHandler, [](Error e) { Fatal("{}", e.Text()); }, "hls",
      ListenerTls("HLS", settings.Tls, true));
  if (err) ListenFailed("HLS", settings.ListenAddr, err);
}

const bool kRegistered = (InstallPlugin({"HLS", PlayerPlugin, settings.Fields(), [] { run(); }}), true);

}  // namespace

}  // namespace halvec::hls
