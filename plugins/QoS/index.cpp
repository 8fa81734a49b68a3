#include "plugins/QoS/index.h"

#include "halvec/hook.h"
#include "halvec/index.h"

namespace halvec::qos {
namespace {

QoSConfig config;

const std::map<std::string, std::array<std::string, 3>> selectMap = {
    {"low", {"low", "medium", "high"}},
    {"medium", {"medium", "low", "high"}},
    {"high", {"high", "medium", "low"}},
};

void run() {
  // The engine counts drops but does not raise this event; the hook keeps the
  // place for switching a dropping subscriber to a lighter variant.
  OnDropHooks.AddHook([](OutputStream&) {});
}

// Stopped by a reload, it has only its hook to lose, which the registry takes.
[[maybe_unused]] const bool kRegistered =
    (InstallPlugin({"QoS", ServicePlugin, {{"Suffix", &config.Suffix}}, [] { run(); }, nullptr, nullptr, [] {}}), true);

}  // namespace

const std::map<std::string, std::array<std::string, 3>>& SelectMap() { return selectMap; }

const QoSConfig& Settings() { return config; }

}  // namespace halvec::qos
