#pragma once
// The stream path and mode that a WebSocket-FLV request target names.

#include <string>
#include <string_view>

namespace halvec::vistrel {

struct PlayTarget {
  std::string StreamPath;
  bool FlvMode = false;  // the path ended in ".flv"
};

// The stream path and mode a request target names: the target before its first
// "?", without its leading slashes; one trailing ".flv" is removed and selects
// FLV mode.
PlayTarget ParseTarget(std::string_view target);

}  // namespace halvec::vistrel
