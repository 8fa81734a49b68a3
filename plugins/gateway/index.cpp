// The management HTTP server: the summary and log feeds, the stop command, the
// configuration view and the dashboard's files, all on the process-wide route table.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "halvec/base/logger.h"
#include "halvec/config.h"
#include "halvec/index.h"
#include "halvec/net/http.h"
#include "halvec/room.h"
#include "halvec/summary/metrics.h"
#include "halvec/summary/summary.h"
#include "plugins/gateway/api_token.h"
#include "plugins/gateway/dashboard.h"
#include "plugins/gateway/log_feeds.h"
#include "plugins/gateway/mask_config.h"
#include "plugins/gateway/player_routes.h"
#include "plugins/gateway/reload_route.h"
#include "plugins/gateway/request_guard.h"
#include "plugins/gateway/sse.h"

#ifndef HALVEC_DASHBOARD_PATH
#error "HALVEC_DASHBOARD_PATH names the dashboard directory of the source tree"
#endif

namespace halvec::gateway {
namespace {

using http::Request;
using http::Response;

std::string ownPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

const std::string dashboardPath = DashboardDir(ownPath(), HALVEC_DASHBOARD_PATH);

asio::awaitable<void> summaryFeed(Response& w, Request& r) {
  auto executor = co_await asio::this_coro::executor;
  auto sse = NewSSE(w, executor, r.Context);
  co_await Summary().Add();
  // From here on every way out passes the Done below.
  try {
    auto encode = [] {
      std::string text = Summary().JSON();
      return text.size() <= kMaxSummaryEventBytes ? text : SummaryEvent(Summary().Snapshot());
    };
    Error err = sse->WriteJSON(encode);
    if (!err) err = co_await Send(w, *sse);
    // Shared, so that a wake-up posted just before the feed ends finds a live timer.
    auto ticker = std::make_shared<asio::steady_timer>(executor);
    DoneCallback wake(r.Context, [weak = std::weak_ptr(ticker), executor] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    auto next = std::chrono::steady_clock::now();
    while (!err && !r.Context.Done()) {
      // Like a ticker, a slow write costs ticks instead of bunching them up.
      next = std::max(next + std::chrono::seconds(1), std::chrono::steady_clock::now());
      ticker->expires_at(next);
      co_await ticker->async_wait(asio::as_tuple(asio::use_awaitable));
      if (r.Context.Done()) break;
      err = sse->WriteJSON(encode);
      if (!err) err = co_await Send(w, *sse);
    }
    wake.Reset();
  } catch (const std::exception&) {
    // The response is beyond repair; the watcher still leaves below.
  }
  co_await Summary().Done();
}

asio::awaitable<void> logFeed(Response& w, Request& r) {
  auto executor = co_await asio::this_coro::executor;
  auto sse = NewSSE(w, executor, r.Context, kMaxPendingLogBytes);
  // A client that stopped reading can leave Send waiting for ever; the socket
  // is cancelled then, but only while this handler (and so w) is still there.
  auto alive = std::make_shared<bool>(true);
  sse->OnSlowClient([weak = std::weak_ptr(alive), &w] {
    if (weak.lock()) {
      boost::system::error_code ec;
      w.RawSocket().cancel(ec);
    }
  });
  // The recent lines come first; the head goes out with them, or with the
  // first line when the server has logged none yet.
  LogFeeds::Process().Join(sse);
  for (;;) {
    co_await sse->Wait();
    if (r.Context.Done() || sse->Err()) break;
    if (co_await Send(w, *sse)) break;
  }
  sse->Close(r.Context.Err());
}

asio::awaitable<void> configView(Response& w, Request&) { co_await w.Write(MaskConfig(ConfigRaw())); }

// No Access-Control-Allow-Origin: what a stop answers is for the dashboard
// and the operator's tools, not for the pages of other sites.
asio::awaitable<void> stopStream(Response& w, Request& r) {
  std::string stream = r.Query("stream");
  if (stream.empty()) {
    co_await w.Write("no query stream");
    co_return;
  }
  auto room = AllRoom().Find(stream);
  if (!room) {
    co_await w.Write("no such stream");
    co_return;
  }
  room->Cancel();
  co_await w.Write("success");
}

asio::awaitable<void> metricsPage(Response& w, Request&) {
  w.Set("Content-Type", kMetricsContentType);
  co_await w.Write(MetricsText());
}

asio::awaitable<void> dashboardFiles(Response& w, Request& r) {
  if (auto file = DashboardFile(r.Path)) {
    std::string_view name = *file;
    name = name.substr(name.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
      std::string_view type = http::TypeByExtension(name.substr(dot));
      if (!type.empty()) w.Set("Content-Type", type);
    }
  }
  auto body = ReadDashboardFile(dashboardPath, r.Path);
  if (!body) {
    w.Set("Location", "/");
    w.WriteHeader(302);
    co_return;
  }
  co_await w.Write(*body);
}

// The listener's address, the API's token (none: the API is open to whoever
// reaches the address) and the names, besides the listen address's host,
// localhost and the loopback addresses, that the server is reached by.
struct GateWayConfig {
  std::string ListenAddr;
  std::string Token;
  net::TlsSettings Tls;
  std::vector<std::string> Hosts;
  std::vector<SettingField> Fields() {
    return {{"ListenAddr", &ListenAddr, [this] { return NeedListenAddr(ListenAddr); }, SettingReload::Rebind},
            {"Token", &Token, nullptr, SettingReload::NextUse, true},
            {"Hosts", &Hosts, [this] { return checkHosts(); }, SettingReload::NextUse},
            CertFileField(Tls),
            KeyFileField(Tls)};
  }

 private:
  Error checkHosts() const {
    for (const auto& h : Hosts) {
      if (Error err = CheckHostName(h)) return err;
    }
    return Error();
  }
};

LiveSettings<GateWayConfig> config;
PluginListener listener("GateWay");

// The routes behind the guards of the settings in force: a reload swaps in
// new guards, and each request takes the ones in force once, as it starts.
Published<http::Handler> guarded;

std::shared_ptr<const http::Handler> guardsFor(const GateWayConfig& c) {
  // The host first (a rebound page learns nothing, not even whether a token is
  // set), then the token, then where a browser says the request comes from.
  return std::make_shared<const http::Handler>(RequireOwnHost(
      RequireToken(RefuseCrossSite(http::Routes(), c.Token), c.Token), HostNames(c.ListenAddr, c.Hosts), c.Token));
}

asio::awaitable<void> serveGuarded(Response& w, Request& r) {
  const http::Handler* h = guarded.Get();
  co_await (*h)(w, r);
}

void run() {
  // From here on the log feed has the recent lines to show.
  LogFeeds::Process();
  http::HandleFunc("/api/summary", summaryFeed);
  http::HandleFunc("/api/logs", logFeed);
  http::HandleFunc("/api/config", configView);
  http::HandleAction("/api/stop", stopStream);
  http::HandleAction("/api/reload", ReloadRoute);
  http::HandleFunc("/metrics", metricsPage);
  http::HandleFunc("/", dashboardFiles);
  // The dashboard's own routes, apart from the server's.
  RegisterPlayerRoutes();
  auto settings = config.Get();
  Log("server gateway start at {}", settings->ListenAddr);
  guarded.Set(guardsFor(*settings));
  listener.Start(settings->ListenAddr, [tls = ListenerTls("GateWay", settings->Tls, true)](const std::string& addr) {
    auto [server, err] = http::Serve(
        addr, serveGuarded, [](Error e) { Fatal("{}", e.Text()); }, "gateway", tls);
    // An init-capture: clang 14 cannot capture a structured binding.
    return std::pair{server ? std::function<void()>([s = server] { s->Close(); }) : nullptr, err};
  });
}

void reloaded(const std::vector<std::string>&) {
  auto settings = config.Get();
  guarded.Set(guardsFor(*settings));
  listener.Move(settings->ListenAddr);
}

[[maybe_unused]] const bool kRegistered =
    (Log("{}", dashboardPath),
     InstallPlugin({"GateWay", ServicePlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); }, reloaded,
                    [] { listener.Stop(); }}),
     true);

}  // namespace
}  // namespace halvec::gateway
