#include "bench/load/hls_play.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvec::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool PartOfURI(std::string_view uri, std::uint64_t& msn, std::uint32_t& part) {
  uri = uri.substr(0, uri.find('?'));
  if (!uri.ends_with(".m4s")) return false;
  uri.remove_suffix(4);
  const auto dash = uri.rfind('-');
  const auto dot = uri.rfind('.');
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return false;
  auto num = [](std::string_view s, auto& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  return num(uri.substr(dash + 1, dot - dash - 1), msn) && num(uri.substr(dot + 1), part);
}

namespace {

struct Shared {
  std::atomic<std::uint64_t> parts{0}, requests{0}, bytes{0}, gaps{0};
  std::atomic<int> playing{0}, failed{0};
  std::mutex mu;
  std::map<std::string, int> errors;  // guarded by mu
  void Fail(const std::string& why) {
    failed.fetch_add(1);
    std::lock_guard lk(mu);
    ++errors[why];
  }
};

// Every quoted URI after `tag` in the playlist.
std::vector<std::string> urisOf(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const auto q = text.find("URI=\"", at);
    const auto eol = text.find('\n', at);
    if (q == std::string::npos || q > eol) continue;
    const auto end = text.find('"', q + 5);
    if (end == std::string::npos) break;
    out.push_back(text.substr(q + 5, end - q - 5));
  }
  return out;
}

// The loopback address of viewer i (127.1.0.1 on), none past the /8.
std::optional<asio::ip::address_v4> ownAddress(int i) {
  const std::uint32_t n = 0x7F010001u + static_cast<std::uint32_t>(i);
  if (i < 0 || (n >> 24) != 0x7F) return std::nullopt;
  return asio::ip::address_v4(n);
}

asio::awaitable<void> viewer(tcp::endpoint ep, std::string base, Clock::time_point until, Shared& sh,
                             std::optional<asio::ip::address_v4> from) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::beast::flat_buffer buf;
  auto get = [&](const std::string& target) -> asio::awaitable<std::pair<unsigned, std::string>> {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "load");
    co_await http::async_write(s, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    sh.requests.fetch_add(1, std::memory_order_relaxed);
    co_return std::pair<unsigned, std::string>{res.result_int(), std::move(res.body())};
  };
  bool any = false;
  try {
    if (from) {
      s.open(tcp::v4());
      s.bind(tcp::endpoint(*from, 0));
    }
    co_await s.async_connect(ep, asio::use_awaitable);
    auto [status, text] = co_await get(base + "/media.m3u8");
    if (status != 200) throw std::runtime_error("playlist " + std::to_string(status));
    std::uint64_t lastMsn = 0;
    std::uint32_t lastPart = 0;
    bool have = false;
    while (Clock::now() < until) {
      for (const std::string& uri : urisOf(text, "#EXT-X-PART:")) {
        std::uint64_t msn = 0;
        std::uint32_t part = 0;
        if (!PartOfURI(uri, msn, part)) continue;
        if (have && (msn < lastMsn || (msn == lastMsn && part <= lastPart))) continue;
        if (have && !((msn == lastMsn && part == lastPart + 1) || (msn == lastMsn + 1 && part == 0))) {
          sh.gaps.fetch_add(1, std::memory_order_relaxed);
        }
        auto [st, body] = co_await get(base + "/" + uri);
        if (st != 200) throw std::runtime_error("part " + std::to_string(st));
        sh.parts.fetch_add(1, std::memory_order_relaxed);
        sh.bytes.fetch_add(body.size(), std::memory_order_relaxed);
        if (!any) sh.playing.fetch_add(1), any = true;
        lastMsn = msn, lastPart = part, have = true;
      }
      const auto hint = urisOf(text, "#EXT-X-PRELOAD-HINT:");
      std::uint64_t msn = 0;
      std::uint32_t part = 0;
      if (hint.empty() || !PartOfURI(hint[0], msn, part)) throw std::runtime_error("no preload hint");
      auto [st, next] =
          co_await get(base + "/media.m3u8?_HLS_msn=" + std::to_string(msn) + "&_HLS_part=" + std::to_string(part));
      if (st != 200) throw std::runtime_error("reload " + std::to_string(st));
      text = std::move(next);
    }
  } catch (const std::exception& e) {
    sh.Fail(e.what());
  }
  boost::system::error_code ec;
  s.close(ec);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

HLSPlayResult RunHLSPlay(const HLSPlayOptions& o) {
  HLSPlayResult r;
  r.Clients = o.Clients;
  r.Threads = o.Threads > 0 ? o.Threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  asio::io_context ioc;
  Shared sh;
  const tcp::endpoint ep(asio::ip::address_v4(o.Target.Addr), o.Target.Port);
  std::string base = o.Target.Target.substr(0, o.Target.Target.find('?'));
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const auto start = Clock::now();
  const double c0 = cpuSeconds();
  // Viewers start at the given rate; each follows the stream for Duration.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < o.Clients; ++i) {
          const auto at =
              start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / o.Rate));
          t.expires_at(at);
          co_await t.async_wait(asio::use_awaitable);
          const auto until =
              Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.Duration));
          std::optional<asio::ip::address_v4> from;
          if (o.OwnAddresses && !(from = ownAddress(i))) {
            sh.Fail("no loopback address left");
            continue;
          }
          asio::co_spawn(ioc, viewer(ep, base, until, sh, from), asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < r.Threads; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.CPUCores = r.Seconds > 0 ? (cpuSeconds() - c0) / r.Seconds : 0;
  r.Playing = sh.playing.load();
  r.Failed = sh.failed.load();
  r.Parts = sh.parts.load();
  r.Requests = sh.requests.load();
  r.Bytes = sh.bytes.load();
  r.Gaps = sh.gaps.load();
  r.Errors = sh.errors;
  return r;
}

}  // namespace halvec::bench
