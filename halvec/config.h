#pragma once
// Plugin registration records and settings.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvec {

// One field of a plugin's settings record: its name and where its value goes.
// Text fields take TOML strings, list fields arrays of strings.
struct SettingField {
  std::string_view Name;
  std::variant<std::string*, std::vector<std::string>*> Target;
};

// The settings record of every plugin that only listens.
struct ListenerConfig {
  std::string ListenAddr;
  std::vector<SettingField> Fields() { return {{"ListenAddr", &ListenAddr}}; }
};

struct PluginConfig {
  std::string Name;   // key in the registry and name of the plugin's section
  std::uint8_t Type;  // class number; stored, never read
  std::vector<SettingField> Config;  // the plugin's settings record, filled before Run
  std::function<void()> Run;         // started once, on a task of its own
};

}  // namespace halvec
