#pragma once
// Plugin registration records and settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvec/base/error.h"

namespace halvec {

// One field of a plugin's settings record: its name and where its value goes.
// Text fields take TOML strings, list fields arrays of strings, number fields
// integers, switches true or false.
struct SettingField {
  std::string_view Name;
  std::variant<std::string*, std::vector<std::string>*, std::int64_t*, bool*> Target;
};

// The settings record of every plugin that only listens.
struct ListenerConfig {
  std::string ListenAddr;
  std::vector<SettingField> Fields() { return {{"ListenAddr", &ListenAddr}}; }
};

// The settings record of the plugins that serve players. WriteInterval is the
// players' latency budget in milliseconds (see OutputStream::WriteInterval);
// absent, 0 or less, each packet is written as it comes. It sits with each
// player plugin because what a player's buffer allows differs by protocol and
// audience: RTMP players are often tuned for low delay, HTTP-FLV players in
// browsers keep a second or more.
struct PlayerConfig {
  std::string ListenAddr;
  std::int64_t WriteInterval = 0;
  std::vector<SettingField> Fields() { return {{"ListenAddr", &ListenAddr}, {"WriteInterval", &WriteInterval}}; }
  // The interval a subscriber is given, capped at a minute.
  std::chrono::milliseconds Interval() const {
    return std::chrono::milliseconds(WriteInterval <= 0 ? 0 : WriteInterval > 60000 ? 60000 : WriteInterval);
  }
};

struct PluginConfig {
  std::string Name;                  // key in the registry and name of the plugin's section
  std::uint8_t Type;                 // class number; stored, never read
  std::vector<SettingField> Config;  // the plugin's settings record, filled before Run
  std::function<void()> Run;         // started once, on a task of its own
};

// The decoded configuration file: the sections of its Plugins table, by plugin
// name. Cheap to copy; the parsed document is shared and never changed.
class Config {
 public:
  Config();

  // Parses TOML text. The error is the parser's, on one line; a Plugins key
  // (any letter case) that is not a table is an error too.
  static std::pair<Config, Error> Parse(std::string_view text);

  // Whether the file has a section for this plugin (names are case-sensitive).
  bool Has(std::string_view plugin) const;

  // Fills fields from the plugin's section. A key sets the field of exactly its
  // name or, failing that, the one whose name differs only in letter case;
  // other keys are ignored, fields without a key keep their value. A value of
  // the wrong kind gives the decoder's error and changes no field.
  Error Decode(std::string_view plugin, const std::vector<SettingField>& fields) const;

  // The names of the Plugins table's sections, in key order.
  std::vector<std::string> Sections() const;

  // The keys of the plugin's section that name none of the fields (by the
  // matching rule of Decode), in key order. Decode ignores them; the start-up
  // logs them so that a misspelt key does not pass without a word.
  std::vector<std::string> UnknownKeys(std::string_view plugin, const std::vector<SettingField>& fields) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Checks a listen address in host:port form ("[v6]:port" too): the port must be
// a number from 1 to 65535. The error text says what is wrong with it; the
// caller names the plugin and the setting.
Error CheckListenAddr(std::string_view addr);

}  // namespace halvec
