#pragma once
// The server's orderly stop, on SIGTERM or SIGINT.

#include <chrono>
#include <functional>

#include "halvec/base/limits.h"

namespace halvec {

// Stops the listeners (StopContext), ends every room so that each player sees
// its protocol's proper end (and each recording writes its last tag), and calls
// done once every room has gone and its players have had a moment to send
// their last bytes, or after `grace` at the latest. Call it once.
void Shutdown(std::chrono::milliseconds grace, std::function<void()> done);

}  // namespace halvec
