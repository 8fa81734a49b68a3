#pragma once
// The server's orderly stop, on SIGTERM or SIGINT.

#include <chrono>
#include <functional>

namespace halvec {

// At most this long from the signal to the exit: players that do not take
// their last bytes by then are not waited for.
inline constexpr std::chrono::milliseconds kShutdownGrace{1500};

// Stops the listeners (StopContext), ends every room so that each player sees
// its protocol's proper end (and each recording writes its last tag), and calls
// done once every room has gone and its players have had a moment to send
// their last bytes, or after `grace` at the latest. Call it once.
void Shutdown(std::chrono::milliseconds grace, std::function<void()> done);

}  // namespace halvec
