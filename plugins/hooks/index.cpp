#include "plugins/hooks/index.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "plugins/hooks/client.h"
#include "plugins/hooks/slots.h"

namespace halvec::hooks {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

Error checkURL(const std::string& value) { return value.empty() ? Error() : ParseHookURL(value).second; }

// The "Hooks" section. The URLs, Timeout, FailOpen and ServerID are put in
// force by a reload (for the next call); the trust settings at start only.
struct HooksConfig {
  std::string OnPublish, OnPlay, OnPublishDone, OnPlayDone, OnRecordDone;
  std::string Timeout;              // "3s" when empty
  bool FailOpen = false;            // admit when a decision cannot be had (time-out, no answer, too many calls)
  std::string ServerID;             // this server's name in every body; the host name when empty
  std::string CAFile;               // trust anchors for https hooks besides the system's
  bool InsecureSkipVerify = false;  // https hooks without checking the peer's certificate
  std::vector<SettingField> Fields() {
    constexpr auto kNext = SettingReload::NextUse;
    return {{"OnPublish", &OnPublish, [this] { return checkURL(OnPublish); }, kNext},
            {"OnPlay", &OnPlay, [this] { return checkURL(OnPlay); }, kNext},
            {"OnPublishDone", &OnPublishDone, [this] { return checkURL(OnPublishDone); }, kNext},
            {"OnPlayDone", &OnPlayDone, [this] { return checkURL(OnPlayDone); }, kNext},
            {"OnRecordDone", &OnRecordDone, [this] { return checkURL(OnRecordDone); }, kNext},
            {"Timeout", &Timeout, [this] { return ParseTimeout(Timeout).second; }, kNext},
            {"FailOpen", &FailOpen, nullptr, kNext},
            {"ServerID", &ServerID, nullptr, kNext},
            {"CAFile", &CAFile, [this] { return checkCAFile(); }, SettingReload::Restart, false, true},
            {"InsecureSkipVerify", &InsecureSkipVerify}};
  }

 private:
  Error checkCAFile() const;
};

// A file of trust anchors that cannot be read is refused by the checks, so
// that neither the start nor a reload that adds the section runs without it.
Error HooksConfig::checkCAFile() const {
  if (CAFile.empty()) return Error();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.load_verify_file(CAFile, ec);
  return ec ? Error::New(ec.message()) : Error();
}

LiveSettings<HooksConfig> config;

// What the run function, or a reload, made of the settings: each call takes
// the one in force once, as it starts.
struct Settings {
  std::optional<HookURL> onPublish, onPlay, onPublishDone, onPlayDone, onRecordDone;
  std::chrono::milliseconds timeout{3000};
  bool failOpen = false;
  std::string serverID;
  std::shared_ptr<asio::ssl::context> tls;  // made at start, kept by every reload
};

Published<Settings> current{std::make_shared<const Settings>()};

const Settings* inForce() { return current.Get(); }
Slots slots(kMaxHookCallsInFlight, kMaxHookCallsWaiting);

// Pauses between a done-callback that failed and its one retry.
constexpr std::chrono::seconds kRetryPause{1};

ordered_json queryObject(std::string_view query) {
  ordered_json q = ordered_json::object();
  for (auto& [k, v] : QueryParams(query)) {
    if (!q.contains(k)) q[k] = v;
  }
  return q;
}

ordered_json requestObject(const AccessRequest& req, std::string_view action, const std::string& serverID) {
  ordered_json j;
  j["action"] = action;
  j["stream"] = req.StreamPath;
  j["query"] = queryObject(req.Query);
  j["protocol"] = req.Protocol;
  j["client"] = req.ClientAddr;
  if (!req.Via.empty()) j["via"] = req.Via;
  j["server"] = serverID;
  return j;
}

// Bytes a client sent need not be UTF-8: the body stays valid JSON anyway.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

enum class Outcome { Admitted, Refused, NoAnswer };

struct CallResult {
  Outcome outcome = Outcome::NoAnswer;
  Error why;
};

// One call with its slot; the deadline covers the wait for the slot as well.
asio::awaitable<CallResult> call(const Settings& settings, const HookURL& url, std::string body,
                                 std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  switch (co_await slots.Acquire(deadline)) {
    case Slots::Got::Slot:
      break;
    case Slots::Got::Full:
      Log("hooks: {} calls in flight and {} waiting, {} to {} not made", kMaxHookCallsInFlight, kMaxHookCallsWaiting,
          name, url.Shown);
      co_return CallResult{Outcome::Refused, Error::New("too many hook calls in flight")};
    case Slots::Got::TimedOut:
      co_return CallResult{Outcome::NoAnswer, ErrHookTimeout};
  }
  HookAnswer a;
  try {
    a = co_await PostJSON(url, std::move(body), deadline, settings.tls.get());
  } catch (const std::exception& e) {
    a.Err = Error::New(e.what());
  }
  slots.Release();
  if (a.Err) co_return CallResult{Outcome::NoAnswer, Error::New("hook " + a.Err.String())};
  if (a.Status >= 200 && a.Status < 300) co_return CallResult{Outcome::Admitted, Error()};
  co_return CallResult{Outcome::Refused, Error::New("hook answered " + std::to_string(a.Status))};
}

// A done-callback: made once more after a pause when the first call got no
// 2xx; nothing waits for it.
void fireAndForget(const Settings* settings, const HookURL& url, std::string body, std::string_view name) {
  asio::co_spawn(
      NextIoContext(),
      [settings, &url, body = std::move(body), name]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (attempt > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          CallResult r = co_await call(*settings, url, body, name);
          if (r.outcome == Outcome::Admitted) co_return;
          Log("hooks: {} to {}{}: {}", name, url.Shown, attempt == 0 ? " failed, retrying" : " failed again",
              r.why.Text());
        }
      },
      asio::detached);
}

std::optional<HookURL> urlSetting(std::string_view name, const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto [url, err] = ParseHookURL(value);
  if (err) Fatal("Plugins.Hooks: setting {}: {}", name, err.Text());
  return url;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "halvec";
  return buf;
}

std::shared_ptr<asio::ssl::context> tlsContext(const HooksConfig& c) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  ctx->set_default_verify_paths(ec);
  if (ec) Log("hooks: the system's trust anchors cannot be read: {}", ec.message());
  if (!c.CAFile.empty()) {
    ctx->load_verify_file(c.CAFile, ec);
    if (ec) Fatal("Plugins.Hooks: setting CAFile: {}: {}", c.CAFile, ec.message());
  }
  if (c.InsecureSkipVerify) {
    Log("hooks: InsecureSkipVerify is set: https hooks are called without checking their certificates");
    ctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  return ctx;
}

// The checks of the settings have passed: the URLs parse, the time-out reads.
std::shared_ptr<const Settings> settingsOf(const HooksConfig& c, std::shared_ptr<asio::ssl::context> tls) {
  auto s = std::make_shared<Settings>();
  s->timeout = ParseTimeout(c.Timeout).first;
  s->failOpen = c.FailOpen;
  s->serverID = c.ServerID.empty() ? hostName() : c.ServerID;
  s->onPublish = urlSetting("OnPublish", c.OnPublish);
  s->onPlay = urlSetting("OnPlay", c.OnPlay);
  s->onPublishDone = urlSetting("OnPublishDone", c.OnPublishDone);
  s->onPlayDone = urlSetting("OnPlayDone", c.OnPlayDone);
  s->onRecordDone = urlSetting("OnRecordDone", c.OnRecordDone);
  s->tls = std::move(tls);
  return s;
}

void run() {
  auto c = config.Get();
  auto [timeout, err] = ParseTimeout(c->Timeout);
  if (err) Fatal("Plugins.Hooks: setting Timeout: {}", err.Text());
  auto settings = settingsOf(*c, tlsContext(*c));
  current.Set(settings);
  Log("hooks: time-out {} ms, {}", settings->timeout.count(), settings->failOpen ? "fail open" : "fail closed");

  // Every hook is in place whatever the URLs: a reload may set one that was
  // empty, and each hook reads the settings in force.
  AccessDeciders.AddHook(Decide);
  // Players that waited for a publisher are asked again when it arrives.
  OnPublishHooks.AddHook([](Room& room) {
    if (inForce()->onPlay) RecheckWaiting(room);
  });
  OnAccessEndHooks.AddHook([](const AccessEnd& end) {
    auto s = inForce();
    const bool publish = end.Request.Action == AccessAction::Publish;
    const auto& url = publish ? s->onPublishDone : s->onPlayDone;
    if (url) fireAndForget(s, *url, EndBody(end, s->serverID), publish ? "OnPublishDone" : "OnPlayDone");
  });
  OnRecordEndHooks.AddHook([](const RecordEnd& end) {
    auto s = inForce();
    if (s->onRecordDone) fireAndForget(s, *s->onRecordDone, RecordBody(end, s->serverID), "OnRecordDone");
  });
}

void reloaded(const std::vector<std::string>&) {
  auto settings = settingsOf(*config.Get(), inForce()->tls);
  current.Set(settings);
  Log("hooks: time-out {} ms, {}", settings->timeout.count(), settings->failOpen ? "fail open" : "fail closed");
}

[[maybe_unused]] const bool kRegistered = (InstallPlugin({"Hooks", ServicePlugin, config.Fields(), [] { run(); },
                                                          [] { return config.Draft(); }, reloaded, [] {}}),
                                           true);

}  // namespace

std::string DecisionBody(const AccessRequest& req, const std::string& serverID) {
  return dump(requestObject(req, ActionName(req.Action), serverID));
}

std::string EndBody(const AccessEnd& end, const std::string& serverID) {
  ordered_json j =
      requestObject(end.Request, end.Request.Action == AccessAction::Publish ? "publish_done" : "play_done", serverID);
  j["bytes"] = end.Bytes;
  j["duration_ms"] = end.Duration.count();
  return dump(j);
}

std::string RecordBody(const RecordEnd& end, const std::string& serverID) {
  ordered_json j;
  j["action"] = "record_done";
  j["stream"] = end.StreamPath;
  j["file"] = end.File;
  j["server"] = serverID;
  j["bytes"] = end.Bytes;
  j["duration_ms"] = end.Duration.count();
  return dump(j);
}

std::pair<std::chrono::milliseconds, Error> ParseTimeout(std::string_view text) {
  if (text.empty()) return {std::chrono::milliseconds(3000), Error()};
  double scale = 0;
  std::string_view number = text;
  if (text.ends_with("ms")) {
    scale = 1;
    number.remove_suffix(2);
  } else if (text.ends_with("s")) {
    scale = 1000;
    number.remove_suffix(1);
  } else {
    return {{}, Error::New("a time-out is a number with ms or s, such as 500ms or 3s")};
  }
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty())
    return {{}, Error::New("a time-out is a number with ms or s, such as 500ms or 3s")};
  const double ms = v * scale;
  if (!(ms >= 1 && ms <= 600000)) return {{}, Error::New("a time-out lies between 1ms and 600s")};
  return {std::chrono::milliseconds(static_cast<std::int64_t>(ms)), Error()};
}

asio::awaitable<Error> Decide(const AccessRequest& req) {
  const Settings& settings = *inForce();
  const bool publish = req.Action == AccessAction::Publish;
  const auto& url = publish ? settings.onPublish : settings.onPlay;
  if (!url) co_return Error();
  const std::string_view name = publish ? "OnPublish" : "OnPlay";
  CallResult r = co_await call(settings, *url, DecisionBody(req, settings.serverID), name);
  if (r.outcome == Outcome::Admitted) co_return Error();
  if (r.outcome == Outcome::NoAnswer && settings.failOpen) {
    Log("hooks: {} {} from {} admitted without an answer from {}: {}", ActionName(req.Action), req.StreamPath,
        req.ClientAddr, name, r.why.Text());
    co_return Error();
  }
  co_return r.why;
}

}  // namespace halvec::hooks
