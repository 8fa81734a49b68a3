#pragma once
// The Auth plugin: players prove with a sign that they may watch, and
// publishers with a sign of their own key that they may publish. The sign
// check fills AuthHooks and PublishAuthHooks; at publish, the players already
// waiting in the room are checked again and those whose signs no longer pass
// are closed.

#include <string>

#include "halvec/base/error.h"

namespace halvec {
class Room;
}

namespace halvec::auth {

// The run function: with a Key, installs CheckSign into AuthHooks and
// onPublish into OnPublishHooks; with a PublishKey, CheckPublishSign into
// PublishAuthHooks. A key that is not exactly 16 bytes (or no key at all) ends
// the process with a fatal line naming the setting and its length.
void ClearSignCache();

// The AuthHooks hook: the sign checked with the configured Key against now.
Error CheckSign(const std::string& sign);

// The PlayerSignMakers hook: a sign of the Key in force, made now; "" when
// players need none.
std::string MakePlayerSign();

// The PublishAuthHooks hook: the sign checked with PublishKey against now.
Error CheckPublishSign(const std::string& sign);

// The OnPublishHooks hook: closes every subscriber of room whose Sign fails,
// with the line "%s in room %s:%v" for each.
void onPublish(Room& room);

}  // namespace halvec::auth
