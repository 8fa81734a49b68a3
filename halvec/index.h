#pragma once
// Start-up and the plugin registry.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/context.h"
#include "halvec/base/error.h"
#include "halvec/config.h"

namespace halvec {

namespace net {
class TlsServerContext;
}

// Logs "install plugin %s" and records opt under its name (a later one replaces
// an earlier one). Called by each plugin while the program initialises.
void InstallPlugin(PluginConfig opt);

// The registry (read by Run and by tests).
std::map<std::string, PluginConfig>& Plugins();

// The bytes of the configuration file exactly as read (at start, or by the
// last reload that was applied).
std::string ConfigRaw();

// Reads configFile, decodes and checks the file and starts every configured
// plugin. Returns the read or parse error, else the
// settings error of StartPlugins.
Error Run(const std::string& configFile);

// The two halves of Run. The entry point calls them apart because it sets up
// the io_contexts in between.
//
// LoadConfig reads the file into ConfigRaw and parses it; it returns the read
// or parse error. (The summary task, built above the engine, is started by the
// entry point.)
Error LoadConfig(const std::string& configFile);
// Fills the settings record of every registered plugin that has a section and
// checks every setting (SettingField::Check); when all fit, posts each such
// plugin's run function to the io_context. Otherwise nothing is posted and the
// error is one line naming the plugin, the setting and the value (a value of
// the wrong kind also has the decoder's line, with the file's line number,
// logged first); the entry point ends the process with it.
Error StartPlugins();

// Reads the file that LoadConfig read and checks it as the start-up does.
// When anything is wrong nothing changes, each fault is logged as a line of
// its own, and the faults come back. Otherwise the new settings are put in
// force: settings read per connection or request for the next one; a listener
// whose address changed moves (PluginListener); a section added starts its
// plugin, one removed stops it; settings read at start only wait for the next
// start. The log names each changed setting, never a value. Certificates and
// keys are read again too. One reload runs at a time.
std::vector<Error> Reload();

// True on the thread that a reload is starting a plugin on: what would end
// the process at start (a listener that cannot listen) is logged instead.
bool Reloading();

// The listener of one plugin, which a reload may move to another address:
// the new one listens before the old one stops accepting, and an address that
// cannot be bound leaves the old listener in place (and says so in the log).
// Connections already accepted are not the listener's: they go on either way.
class PluginListener {
 public:
  // Binds addr and accepts there; gives back how to stop accepting, or the
  // bind's error.
  using Bind = std::function<std::pair<std::function<void()>, Error>(const std::string& addr)>;

  explicit PluginListener(std::string plugin) : plugin_(std::move(plugin)) {}

  // The plugin's first listener. One that cannot listen ends the process
  // (ListenFailed), unless a reload started the plugin: then the line says
  // why and the plugin has no listener.
  void Start(const std::string& addr, Bind bind);
  // Moves the listener to addr (nothing to do when it listens there); false,
  // and the old one goes on, when addr cannot be bound.
  bool Move(const std::string& addr);
  // Stops accepting; the plugin's connections go on.
  void Stop();
  std::string Addr() const;

 private:
  const std::string plugin_;
  mutable std::mutex mu_;  // guards the three below (reloads, start and the signal thread)
  std::string addr_;
  Bind bind_;
  std::function<void()> close_;
};

// A PluginListener::Bind for a raw TCP listener: binds addr at once, then
// runs serve on the acceptor until the stop context it is given is done (the
// returned function, or the server's stop). serve failing later ends the
// process with its error.
using ServeTCP = std::function<boost::asio::awaitable<Error>(boost::asio::ip::tcp::acceptor, Context stop)>;
std::pair<std::function<void()>, Error> BindTCP(const std::string& addr, ServeTCP serve);

// The certificate and key of plugin's listener, none when neither CertFile
// nor KeyFile is set. Settings that cannot be used end the process with a line
// naming the plugin, the setting and the file. http offers ALPN "http/1.1".
std::shared_ptr<net::TlsServerContext> ListenerTls(std::string_view plugin, const net::TlsSettings& settings,
                                                   bool http);

// Ends the process because plugin cannot listen on addr: one line that names
// the setting to change, then err's own text as the fatal line.
[[noreturn]] void ListenFailed(std::string_view plugin, std::string_view addr, const Error& err);

}  // namespace halvec
