#pragma once
// Plugin registration records and settings.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/net/tls_settings.h"

namespace halvec {

// How a reload puts a changed setting in force.
enum class SettingReload : std::uint8_t {
  Restart,  // read at start only: the change waits for the next start
  NextUse,  // read per connection or request: the next one uses it
  Rebind,   // the listener's address: the listener is bound anew there
};

// One field of a plugin's settings record: its name and where its value goes.
// Text fields take TOML strings, list fields arrays of strings, number fields
// integers, switches true or false.
struct SettingField {
  std::string_view Name;
  std::variant<std::string*, std::vector<std::string>*, std::int64_t*, bool*> Target;
  // What the value must be, or none. Run once every section is decoded and
  // before any plugin runs: an error, which says what is wrong with the value,
  // ends the start-up (CheckSettings names the plugin, setting and value).
  std::function<Error()> Check = nullptr;
  SettingReload Reload = SettingReload::Restart;
  // A key or token: no line ever shows its value, only its length.
  bool Secret = false;
  // Check reads files: a reload of a running plugin checks it only when the
  // value changed. Unchanged, the files are in use already and a reload
  // leaves them (certificates are read again on their own, and one that
  // fails keeps the one in use), so they stop no other setting.
  bool CheckWhenChanged = false;
};

// A settings record made for a reload: the fields of a fresh record, to be
// decoded and checked, the fields of a copy of the record in force, to compare
// with, and how the fresh one is put in force.
struct SettingsDraft {
  std::vector<SettingField> Fields;
  std::vector<SettingField> InForce;
  std::function<void()> Apply;
  std::shared_ptr<void> Hold;  // the two records the fields point into
};

// A value that a reload replaces while other threads read it. Readers take
// the one in force with one atomic load and no lock; every value published
// stays alive until the process ends, so a reader may keep what it took for
// as long as it likes. Reloads are rare and the values small, so keeping them
// costs next to nothing, and no reader ever has to take a share of a count.
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<const T> first) { Set(std::move(first)); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The value in force (none before the first Set).
  const T* Get() const { return current_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<const T> next) {
    std::lock_guard lk(mu_);
    current_.store(next.get(), std::memory_order_release);
    kept_.push_back(std::move(next));
  }

 private:
  std::atomic<const T*> current_{nullptr};
  std::mutex mu_;  // guards kept_ (writers only)
  std::vector<std::shared_ptr<const T>> kept_;
};

// A plugin's settings record as an immutable snapshot that a reload swaps
// (Published). The start-up fills the first one before any plugin runs.
// Readers take the record in force once per connection or request and keep
// it for that connection's life, so one connection never sees half of a
// reload.
template <typename T>
class LiveSettings {
 public:
  LiveSettings() : first_(std::make_shared<T>()), current_(first_) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // The fields of the first record, for the registry.
  std::vector<SettingField> Fields() { return first_->Fields(); }
  const T* Get() const { return current_.Get(); }
  // Puts a record in force (tests, and what Draft's Apply does).
  void Set(std::shared_ptr<const T> next) { current_.Set(std::move(next)); }

  SettingsDraft Draft() {
    auto next = std::make_shared<T>();
    auto now = std::make_shared<T>(*Get());
    SettingsDraft d;
    d.Fields = next->Fields();
    d.InForce = now->Fields();
    d.Apply = [this, next] { Set(next); };
    d.Hold = std::make_shared<std::pair<std::shared_ptr<T>, std::shared_ptr<T>>>(next, now);
    return d;
  }

 private:
  std::shared_ptr<T> first_;  // written by the start-up alone, before any reader runs
  Published<T> current_;
};

// Rules for SettingField::Check.
// A listen address: host:port with a port from 1 to 65535. Empty is an error:
// a listener must never pick a port or an interface nobody asked for.
Error NeedListenAddr(std::string_view addr);
// The same, but empty means the role is off.
Error OptionalListenAddr(std::string_view addr);
// An address to dial (host:port, the host required), or empty for none.
Error OptionalDialAddr(std::string_view addr);
// A number of milliseconds from 0 to max.
Error MillisecondsUpTo(std::int64_t value, std::int64_t max);
// A count from 0 to max.
Error CountUpTo(std::int64_t value, std::int64_t max);

// The CertFile and KeyFile fields of a listener's TLS settings. Each checks
// that the two files make a certificate and key (TLS off when both are
// empty), so that a reload refuses files that the listener could not use.
SettingField CertFileField(net::TlsSettings& tls);
SettingField KeyFileField(net::TlsSettings& tls);

// The settings record of every plugin that only listens.
struct ListenerConfig {
  std::string ListenAddr;
  net::TlsSettings Tls;
  std::vector<SettingField> Fields() {
    return {{"ListenAddr", &ListenAddr, [this] { return NeedListenAddr(ListenAddr); }, SettingReload::Rebind},
            CertFileField(Tls),
            KeyFileField(Tls)};
  }
};

// The settings record of the plugins that serve players. WriteInterval is the
// players' latency budget in milliseconds (see OutputStream::WriteInterval),
// from 0 to kMaxWriteInterval; absent or 0, each packet is written as it comes. It sits with each
// player plugin because what a player's buffer allows differs by protocol and
// audience: RTMP players are often tuned for low delay, HTTP-FLV players in
// browsers keep a second or more.
struct PlayerConfig {
  std::string ListenAddr;
  std::int64_t WriteInterval = 0;
  net::TlsSettings Tls;
  std::vector<SettingField> Fields() {
    return {{"ListenAddr", &ListenAddr, [this] { return NeedListenAddr(ListenAddr); }, SettingReload::Rebind},
            {"WriteInterval", &WriteInterval,
             [this] { return MillisecondsUpTo(WriteInterval, kMaxWriteInterval.count()); }, SettingReload::NextUse},
            CertFileField(Tls),
            KeyFileField(Tls)};
  }
  // The interval a subscriber is given (the start-up has refused values out of range).
  std::chrono::milliseconds Interval() const {
    return std::chrono::milliseconds(std::clamp<std::int64_t>(WriteInterval, 0, kMaxWriteInterval.count()));
  }
};

// The class numbers of PluginConfig::Type, one for each kind of plugin there
// is. They read as bits (1 plays streams out, 2 takes them in, 4 serves the
// server itself); nothing reads them.
enum PluginType : std::uint8_t {
  PlayerPlugin = 1,          // HDL, Vistrel, HLS, RecordFlv
  PublishAndPlayPlugin = 3,  // RTMP
  ServicePlugin = 4,         // GateWay, Auth, QoS, Hooks
  ClusterPlugin = 7,         // Cluster: origin and edge
};

struct PluginConfig {
  std::string Name;                  // key in the registry and name of the plugin's section
  std::uint8_t Type;                 // class number (PluginType); stored, never read
  std::vector<SettingField> Config;  // the plugin's settings record, filled before Run
  std::function<void()> Run;         // started once, on a task of its own
  // For a reload: a fresh settings record (LiveSettings::Draft). None: the
  // plugin reads its settings at start only, and every change waits for a
  // restart.
  std::function<SettingsDraft()> Draft = nullptr;
  // Called once a reload has put a new record in force, with the names of the
  // settings that changed: moves a listener whose address changed, for one.
  std::function<void(const std::vector<std::string>& changed)> Reloaded = nullptr;
  // Stops what Run started beyond its hooks (which the registry removes): its
  // listener, for one. None: removing the section takes a restart.
  std::function<void()> Stop = nullptr;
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

  // Where a section did not fit its record: the key as written (empty when the
  // section itself is no table), the value in TOML form (shortened when long),
  // and the kind of value the field takes.
  struct BadValue {
    std::string Key;
    std::string Value;
    std::string Want;
  };

  // Fills fields from the plugin's section. A key sets the field of exactly its
  // name or, failing that, the one whose name differs only in letter case;
  // other keys are ignored, fields without a key keep their value. A value of
  // the wrong kind gives the decoder's error, fills *bad when given, and
  // changes no field.
  Error Decode(std::string_view plugin, const std::vector<SettingField>& fields, BadValue* bad = nullptr) const;

  // Whether other has the plugin's section with the same keys and values.
  bool SameSection(const Config& other, std::string_view plugin) const;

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

// Runs every field's Check and gives one line per failure, in field order
// (the form of CheckSettings). With inForce (a reload of a running plugin),
// a CheckWhenChanged setting whose value is the one in force is skipped.
std::vector<Error> SettingFaults(std::string_view plugin, const std::vector<SettingField>& fields,
                                 const std::vector<SettingField>* inForce = nullptr);

// Runs every field's Check. The first failure comes back as one line naming
// the plugin, the setting and its value: `Plugins.HDL: setting ListenAddr
// "127.0.0.1:68080": port 68080 is not a number from 1 to 65535`, or `...
// setting ListenAddr is empty: ...` for an empty text.
Error CheckSettings(std::string_view plugin, const std::vector<SettingField>& fields);

// A field's value as the start-up's lines show it: a text quoted, a number as
// it is, a list in brackets.
std::string SettingValueText(const SettingField& field);

// Whether two fields of the same name hold the same value.
bool SameValue(const SettingField& a, const SettingField& b);

// Sets a field to its empty value: "", [], 0, false.
void ClearValue(const SettingField& field);

// Copies from's value into to (fields of the same name and kind).
void CopyValue(const SettingField& from, const SettingField& to);

}  // namespace halvec
