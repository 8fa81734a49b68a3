#pragma once
// The QoS plugin: the place reserved for choosing between quality variants of
// a stream. It reads its stream-path suffixes and hooks the drop event; no
// variant is chosen yet.

#include <array>
#include <map>
#include <string>
#include <vector>

namespace halvec::qos {

// The plugin's settings record.
struct QoSConfig {
  std::vector<std::string> Suffix;  // one stream-path suffix per quality variant
};

// The levels to try for each quality level, best match first.
const std::map<std::string, std::array<std::string, 3>>& SelectMap();

// The record the registry fills from the "QoS" section.
const QoSConfig& Settings();

}  // namespace halvec::qos
