// The plugin "Vistrel": WebSocket-FLV players (ws_handler.h) on a listener of its own.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/index.h"
#include "halvec/net/http.h"
#include "plugins/vistrel/ws_handler.h"

namespace halvec::vistrel {

namespace {

PluginListener listener("Vistrel");

void run() {
  auto settings = Settings().Get();
  Log("server Vistrel start at {}", settings->ListenAddr);
  listener.Start(settings->ListenAddr, [tls = ListenerTls("Vistrel", settings->Tls, true)](const std::string& addr) {
    auto [server, err] = http::Serve(
        addr, WsHandler, [](Error e) { Fatal("{}", e.Text()); }, "websocket_flv", tls);
    // An init-capture: clang 14 cannot capture a structured binding.
    return std::pair{server ? std::function<void()>([s = server] { s->Close(); }) : nullptr, err};
  });
}

const bool kRegistered =
    (InstallPlugin({"Vistrel", PlayerPlugin, Settings().Fields(), [] { run(); }, [] { return Settings().Draft(); },
                    [](const std::vector<std::string>&) { listener.Move(Settings().Get()->ListenAddr); },
                    [] { listener.Stop(); }}),
     true);

}  // namespace

}  // namespace halvec::vistrel
