#pragma once
// The Hooks plugin: the operator's HTTP callbacks decide who may publish and
// who may play, and hear when a publish, a play or a recording ends. Each
// callback is a POST of one JSON object; for OnPublish and OnPlay a 2xx answer
// admits and anything else refuses (fail closed unless FailOpen is set).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "halvec/access.h"
#include "halvec/base/error.h"

namespace halvec::hooks {

// The JSON body of a decision ("publish", "play") or, with its bytes and
// duration, of the end of one ("publish_done", "play_done").
std::string DecisionBody(const AccessRequest& req, const std::string& serverID);
std::string EndBody(const AccessEnd& end, const std::string& serverID);
std::string RecordBody(const RecordEnd& end, const std::string& serverID);

// "3s", "500ms", "1.5s"; an empty text is the default of 3 s.
std::pair<std::chrono::milliseconds, Error> ParseTimeout(std::string_view text);

// Asks the OnPublish or OnPlay URL for req (tests call it; the plugin
// installs it as a decider).
boost::asio::awaitable<Error> Decide(const AccessRequest& req);

}  // namespace halvec::hooks
