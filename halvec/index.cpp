#include "halvec/index.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/net/tls.h"
#include "halvec/summary.h"

namespace halvec {
namespace {

// Written only on the initialising thread and by Run, before any plugin runs;
// read-only afterwards.
std::string& rawConfig() {
  static std::string raw;
  return raw;
}

Config& config() {
  static Config c;
  return c;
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

const std::string& ConfigRaw() { return rawConfig(); }

Error LoadConfig(const std::string& configFile) {
  std::string data;
  if (Error err = readFile(configFile, data)) return err;
  rawConfig() = std::move(data);

  Summary().Start();

  auto [parsed, err] = Config::Parse(rawConfig());
  if (err) return err;
  config() = std::move(parsed);
  return Error();
}

namespace {

void logUnknownSections() {
  for (const auto& name : config().Sections()) {
    if (!Plugins().contains(name)) Log("unknown plugin {} in Plugins", name);
  }
}

void logUnknownKeys(const std::string& name, const PluginConfig& plugin) {
  for (const auto& key : config().UnknownKeys(name, plugin.Config)) Log("unknown setting {} in Plugins.{}", key, name);
}

}  // namespace

Error StartPlugins() {
  logUnknownSections();
  // Every section is decoded and checked before any plugin runs: a setting
  // that cannot be meant starts nothing (the entry point then ends), rather
  // than leaving a plugin off, or on somewhere nobody asked for.
  std::vector<PluginConfig*> enabled;
  for (auto& [name, plugin] : Plugins()) {
    if (!config().Has(name)) continue;
    Config::BadValue bad;
    if (Error err = config().Decode(name, plugin.Config, &bad)) {
      LogLine(err.Text());  // the decoder's own line gives the line of the file
      if (bad.Key.empty()) return Error::New(fmt::format("Plugins.{} {}: it must be {}", name, bad.Value, bad.Want));
      return Error::New(fmt::format("Plugins.{}: setting {} {}: it must be {}", name, bad.Key, bad.Value, bad.Want));
    }
    logUnknownKeys(name, plugin);
    if (Error err = CheckSettings(name, plugin.Config)) return err;
    enabled.push_back(&plugin);
  }
  for (PluginConfig* plugin : enabled) {
    if (plugin->Run) asio::post(IoContext(), plugin->Run);
  }
  return Error();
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

void StartListener(std::string plugin, std::string addr, ListenFunc listen) {
  asio::co_spawn(
      NewStrand(),
      [plugin = std::move(plugin), addr = std::move(addr), listen = std::move(listen)]() -> asio::awaitable<void> {
        Error err;
        bool listening = false;
        try {
          err = co_await listen([&listening](unsigned short) { listening = true; });
        } catch (const std::exception& e) {
          err = Error::New(e.what());
        }
        if (!listening) ListenFailed(plugin, addr, err);
        if (err || !StopContext().Done()) Fatal("{}", err.Text());
      },
      asio::detached);
}

Error Run(const std::string& configFile) {
  if (Error err = LoadConfig(configFile)) return err;
  return StartPlugins();
}

}  // namespace halvec
