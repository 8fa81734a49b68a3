#pragma once
// Start-up and the plugin registry.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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

// The bytes of the configuration file exactly as read.
const std::string& ConfigRaw();

// Reads configFile, starts the summary task, decodes and checks the file and
// starts every configured plugin. Returns the read or parse error, else the
// settings error of StartPlugins.
Error Run(const std::string& configFile);

// The two halves of Run. The entry point calls them apart because it sets up
// the io_contexts in between.
//
// LoadConfig reads the file into ConfigRaw, starts the summary task and parses
// the file; it returns the read or parse error.
Error LoadConfig(const std::string& configFile);
// Fills the settings record of every registered plugin that has a section and
// checks every setting (SettingField::Check); when all fit, posts each such
// plugin's run function to the io_context. Otherwise nothing is posted and the
// error is one line naming the plugin, the setting and the value (a value of
// the wrong kind also has the decoder's line, with the file's line number,
// logged first); the entry point ends the process with it.
Error StartPlugins();

// A listener task for plugin on addr: listen(onListen) accepts until it fails,
// calling onListen once bound. A listener that never bound ends the process
// through ListenFailed; one that fails later ends it with its error; one ended
// by the server's stop just returns.
using ListenFunc = std::function<boost::asio::awaitable<Error>(std::function<void(unsigned short)>)>;
void StartListener(std::string plugin, std::string addr, ListenFunc listen);

// The certificate and key of plugin's listener, none when neither CertFile
// nor KeyFile is set. Settings that cannot be used end the process with a line
// naming the plugin, the setting and the file. http offers ALPN "http/1.1".
std::shared_ptr<net::TlsServerContext> ListenerTls(std::string_view plugin, const net::TlsSettings& settings,
                                                   bool http);

// Ends the process because plugin cannot listen on addr: one line that names
// the setting to change, then err's own text as the fatal line.
[[noreturn]] void ListenFailed(std::string_view plugin, std::string_view addr, const Error& err);

}  // namespace halvec
