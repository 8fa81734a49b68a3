#include "halvec/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/net/tcp_listen.h"
#include "halvec/net/tls.h"
#include "halvec/reload.h"

namespace halvec {
namespace {

std::mutex rawMu;  // guards rawConfig(): a reload replaces it while requests read it

std::string& rawConfig() {
  static std::string raw;
  return raw;
}

// Written by the start-up before any plugin runs, then only by reloads, under
// reloadMu; so are configPath() and running().
std::mutex reloadMu;

Config& config() {
  static Config c;
  return c;
}

std::string& configPath() {
  static std::string path;
  return path;
}

// The plugins whose run function has been started and that no reload stopped.
std::set<std::string>& running() {
  static std::set<std::string> names;
  return names;
}

thread_local bool reloading = false;

// Runs a plugin's run function with its hooks marked as its own.
void runPlugin(const PluginConfig& plugin) {
  HookOwner owner(plugin.Name);
  plugin.Run();
}

// Reads the whole file with plain system calls, so that a directory or a read
// failure halfway is an error and never an empty configuration.
Error readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Error();
}

}  // namespace

std::map<std::string, PluginConfig>& Plugins() {
  // A function-local static: plugins register from static initialisers of
  // other translation units, which may run before this one's.
  static std::map<std::string, PluginConfig> registry;
  return registry;
}

void InstallPlugin(PluginConfig opt) {
  Log("install plugin {}", opt.Name);
  std::string name = opt.Name;
  Plugins().insert_or_assign(std::move(name), std::move(opt));
}

std::string ConfigRaw() {
  std::lock_guard lk(rawMu);
  return rawConfig();
}

bool Reloading() { return reloading; }

Error LoadConfig(const std::string& path) {
  std::string data;
  if (Error err = readFile(path, data)) return err;
  {
    std::lock_guard lk(rawMu);
    rawConfig() = data;
  }
  {
    std::lock_guard lk(reloadMu);
    configPath() = path;
  }

  auto [parsed, err] = Config::Parse(data);
  if (err) return err;
  config() = std::move(parsed);
  return Error();
}

namespace {

void logUnknownSections(const Config& c) {
  for (const auto& name : c.Sections()) {
    if (!Plugins().contains(name)) Log("unknown plugin {} in Plugins", name);
  }
}

void logUnknownKeys(const Config& c, const std::string& name, const std::vector<SettingField>& fields) {
  for (const auto& key : c.UnknownKeys(name, fields)) Log("unknown setting {} in Plugins.{}", key, name);
}

// The line for a value of the wrong kind (the decoder's own line, with the
// line of the file, is logged before it).
Error badValueError(const std::string& name, const Config::BadValue& bad) {
  if (bad.Key.empty()) return Error::New(fmt::format("Plugins.{} {}: it must be {}", name, bad.Value, bad.Want));
  return Error::New(fmt::format("Plugins.{}: setting {} {}: it must be {}", name, bad.Key, bad.Value, bad.Want));
}

}  // namespace

Error StartPlugins() {
  std::lock_guard lk(reloadMu);
  logUnknownSections(config());
  // Every section is decoded and checked before any plugin runs: a setting
  // that cannot be meant starts nothing (the entry point then ends), rather
  // than leaving a plugin off, or on somewhere nobody asked for.
  std::vector<PluginConfig*> enabled;
  for (auto& [name, plugin] : Plugins()) {
    if (!config().Has(name)) continue;
    Config::BadValue bad;
    if (Error err = config().Decode(name, plugin.Config, &bad)) {
      LogLine(err.Text());  // the decoder's own line gives the line of the file
      return badValueError(name, bad);
    }
    logUnknownKeys(config(), name, plugin.Config);
    if (Error err = CheckSettings(name, plugin.Config)) return err;
    enabled.push_back(&plugin);
  }
  for (PluginConfig* plugin : enabled) {
    running().insert(plugin->Name);
    if (plugin->Run) asio::post(IoContext(), [plugin] { runPlugin(*plugin); });
  }
  return Error();
}

namespace {

// One plugin's part of a reload, decided before anything is applied.
struct ReloadStep {
  PluginConfig* plugin;
  bool configured;
  SettingsDraft draft;  // empty for a plugin without Draft
  ReloadPlan plan;
  bool startOnlyChanged = false;  // a plugin without Draft whose section changed
};

std::string joined(const std::vector<std::string>& names, std::string_view plugin) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", plugin, n);
  }
  return out;
}

// Decodes and checks the plugin's section of next into the fields a reload
// would use; faults get a line each.
void checkSection(const Config& next, const std::string& name, const std::vector<SettingField>& fields,
                  std::vector<Error>& faults, const std::vector<SettingField>* inForce = nullptr) {
  // The decoder's line alone: it names the line of the file, and unlike the
  // start-up's second line it shows no value, which may be a key.
  if (Error err = next.Decode(name, fields)) {
    faults.push_back(err);
    return;
  }
  for (auto& f : SettingFaults(name, fields, inForce)) faults.push_back(std::move(f));
}

void startByReload(const PluginConfig& plugin) {
  reloading = true;
  runPlugin(plugin);
  reloading = false;
  running().insert(plugin.Name);
  Log("reload: plugin {} started", plugin.Name);
}

void applyStep(ReloadStep& step) {
  PluginConfig& plugin = *step.plugin;
  const std::string& name = plugin.Name;
  switch (step.plan.What) {
    case ReloadPlan::Action::Keep:
      if (step.startOnlyChanged)
        Log("reload: Plugins.{} changed; read at start only, it takes effect at the next start", name);
      return;
    case ReloadPlan::Action::Start:
      if (step.draft.Apply) step.draft.Apply();
      if (plugin.Run) startByReload(plugin);
      return;
    case ReloadPlan::Action::Stop:
      if (!plugin.Stop) {
        Log("reload: the section of plugin {} is gone; it stops at the next start", name);
        return;
      }
      AnyHookList::RemoveEveryHookOf(name);
      plugin.Stop();
      running().erase(name);
      Log("reload: plugin {} stopped", name);
      return;
    case ReloadPlan::Action::Update:
      break;
  }
  // Settings read at start only keep the value in force, so that the record
  // always says what the plugin does; the next reload compares with that.
  for (const auto& setting : step.plan.Restart) {
    for (std::size_t i = 0; i < step.draft.Fields.size(); ++i) {
      if (step.draft.Fields[i].Name == setting) CopyValue(step.draft.InForce[i], step.draft.Fields[i]);
    }
  }
  if (!step.plan.Restart.empty())
    Log("reload: {} changed; read at start only, it takes effect at the next start", joined(step.plan.Restart, name));
  if (step.plan.NextUse.empty() && step.plan.Rebind.empty()) return;
  step.draft.Apply();
  if (!step.plan.NextUse.empty())
    Log("reload: {} changed; the next connection or request uses it", joined(step.plan.NextUse, name));
  if (!step.plan.Rebind.empty()) Log("reload: {} changed; the listener moves", joined(step.plan.Rebind, name));
  if (plugin.Reloaded) {
    std::vector<std::string> changed = step.plan.NextUse;
    changed.insert(changed.end(), step.plan.Rebind.begin(), step.plan.Rebind.end());
    plugin.Reloaded(changed);
  }
}

}  // namespace

std::vector<Error> Reload() {
  std::lock_guard lk(reloadMu);
  const std::string path = configPath();
  auto refuse = [&path](std::vector<Error> faults) {
    for (const auto& f : faults) LogLine(f.Text());
    Log("reload: {} is not applied ({} fault{}); the server goes on as it was", path, faults.size(),
        faults.size() == 1 ? "" : "s");
    return faults;
  };
  std::string data;
  if (Error err = readFile(path, data)) return refuse({err});
  auto [next, parseErr] = Config::Parse(data);
  if (parseErr) return refuse({parseErr});

  std::vector<Error> faults;
  std::vector<ReloadStep> steps;
  for (auto& [name, plugin] : Plugins()) {
    ReloadStep step{&plugin, next.Has(name), {}, {}, false};
    const bool isRunning = running().contains(name);
    if (!step.configured && !isRunning) continue;
    if (plugin.Draft) {
      step.draft = plugin.Draft();
      if (step.configured)
        checkSection(next, name, step.draft.Fields, faults, isRunning ? &step.draft.InForce : nullptr);
      step.plan = PlanReload(isRunning, step.configured, step.draft.InForce, step.draft.Fields);
    } else if (!isRunning) {
      // Not running, so nothing reads its record: the reload fills it as the
      // start-up would have, from empty values (a section that the plugin had
      // before it was stopped leaves nothing behind).
      for (const auto& f : plugin.Config) ClearValue(f);
      checkSection(next, name, plugin.Config, faults);
      step.plan.What = ReloadPlan::Action::Start;
    } else if (!step.configured) {
      step.plan.What = ReloadPlan::Action::Stop;
    } else {
      // Its settings are read at start only: the reload says so, and keeps them.
      step.startOnlyChanged = !config().SameSection(next, name);
    }
    steps.push_back(std::move(step));
  }
  if (!faults.empty()) return refuse(std::move(faults));

  logUnknownSections(next);
  for (auto& step : steps) {
    if (step.configured)
      logUnknownKeys(next, step.plugin->Name, step.draft.Apply ? step.draft.Fields : step.plugin->Config);
  }
  for (auto& step : steps) applyStep(step);
  config() = std::move(next);
  {
    std::lock_guard rawLock(rawMu);
    rawConfig() = std::move(data);
  }
  net::ReloadCertificates();
  Log("reload: {} applied", path);
  return {};
}

void PluginListener::Start(const std::string& addr, Bind bind) {
  std::lock_guard lk(mu_);
  bind_ = std::move(bind);
  auto [closer, err] = bind_(addr);
  if (err) {
    if (!Reloading()) ListenFailed(plugin_, addr, err);
    Log("{} cannot listen on {}: {}; change ListenAddr in Plugins.{}", plugin_, addr, err.Text(), plugin_);
    return;
  }
  addr_ = addr;
  close_ = std::move(closer);
}

bool PluginListener::Move(const std::string& addr) {
  std::lock_guard lk(mu_);
  if (!bind_) return false;
  if (close_ && addr == addr_) return true;
  auto [closer, err] = bind_(addr);
  if (err) {
    Log("{} cannot listen on {}: {}; it goes on listening on {}", plugin_, addr, err.Text(),
        addr_.empty() ? "nothing" : addr_);
    return false;
  }
  if (close_) close_();
  Log("{} listens on {}{}", plugin_, addr, addr_.empty() ? "" : fmt::format("; {} no longer accepts", addr_));
  addr_ = addr;
  close_ = std::move(closer);
  return true;
}

void PluginListener::Stop() {
  std::lock_guard lk(mu_);
  if (close_) close_();
  close_ = nullptr;
  addr_.clear();
}

std::pair<std::function<void()>, Error> BindTCP(const std::string& addr, ServeTCP serve) {
  auto [acc, err] = net::ListenTCP(addr);
  if (err) return {nullptr, err};
  Context stop = StopContext().WithCancel();
  auto executor = acc.get_executor();
  asio::co_spawn(
      executor,
      [acc = std::move(acc), serve = std::move(serve), stop]() mutable -> asio::awaitable<void> {
        Error failed;
        try {
          failed = co_await serve(std::move(acc), stop);
        } catch (const std::exception& e) {
          failed = Error::New(e.what());
        }
        if (failed) Fatal("{}", failed.Text());
      },
      asio::detached);
  return {[stop] { stop.Cancel(); }, Error()};
}

std::string PluginListener::Addr() const {
  std::lock_guard lk(mu_);
  return addr_;
}

std::shared_ptr<net::TlsServerContext> ListenerTls(std::string_view plugin, const net::TlsSettings& settings,
                                                   bool http) {
  if (!settings.Enabled()) return nullptr;
  auto [tls, err] = net::TlsServerContext::Load(std::string(plugin), settings, http);
  if (err) Fatal("{}", err.Text());
  return tls;
}

void ListenFailed(std::string_view plugin, std::string_view addr, const Error& err) {
  Log("{} cannot listen on {}: change ListenAddr in Plugins.{}", plugin, addr, plugin);
  Fatal("{}", err.Text());
}

Error Run(const std::string& configFile) {
  if (Error err = LoadConfig(configFile)) return err;
  return StartPlugins();
}

}  // namespace halvec
