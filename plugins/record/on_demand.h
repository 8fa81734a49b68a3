#pragma once
// Recordings replayed on demand: a player that asks for a stream nobody
// publishes gets the stream's recording, if there is one.

#include <string>

#include "halvec/subscriber.h"

namespace halvec::record {

// Fired for every subscriber that joins a room: starts a replay of the room's
// recording when the room has no publisher and the file exists. Never for a
// recording's own subscription, nor for a file being recorded now.
void onSubscribe(OutputStream& sub);

// Whether a stored recording could feed streamPath.
bool HasRecording(const std::string& streamPath);

}  // namespace halvec::record
