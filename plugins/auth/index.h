#pragma once
// The Auth plugin: players prove with a sign that they may watch. The sign
// check fills AuthHooks; at publish, the players already waiting in the room
// are checked again and those whose signs no longer pass are closed.

#include <string>

#include "halvec/base/error.h"

namespace halvec {
class Room;
}

namespace halvec::auth {

// The run function: installs CheckSign into AuthHooks and onPublish into
// OnPublishHooks. A Key that is not exactly 16 bytes ends the process with a
// fatal line naming the setting and its length.
void ClearSignCache();

// The AuthHooks hook: the sign checked with the configured Key against now.
Error CheckSign(const std::string& sign);

// The OnPublishHooks hook: closes every subscriber of room whose Sign fails,
// with the line "%s in room %s:%v" for each.
void onPublish(Room& room);

}  // namespace halvec::auth
