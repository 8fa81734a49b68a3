#pragma once
// The recording plugin "RecordFlv": its settings, the subscribe hook that
// replays a stored recording into a room nobody publishes, and the recording
// API on the process-wide route table.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/http.h"
#include "halvec/subscriber.h"

namespace halvec::record {

struct FlvFileInfo {
  std::string Path;  // relative to the recording directory, with ".flv"
  std::int64_t Size = 0;
  std::uint32_t Duration = 0;
};

// Walks a file or directory below the recording directory: one entry per
// ".flv" file (that exact ending), directories to any depth, in the order the
// listings give. Stops at the first error with the entries found so far.
std::pair<std::vector<FlvFileInfo>, Error> tree(const std::string& dstPath, int level);

// The list reply: a JSON array of FlvFileInfo, null for none, or {"err": text}.
std::string ListBody(const std::vector<FlvFileInfo>& files, const Error& err);

// Fired for every subscriber that joins a room: starts a replay of the room's
// recording when the room has no publisher and the file exists. Never for a
// recording's own subscription, nor for a file being recorded now.
void onSubscribe(OutputStream& sub);

// Whether a stored recording could feed streamPath.
bool HasRecording(const std::string& streamPath);

// The five routes; RegisterRoutes adds them to the route table.
asio::awaitable<void> listRoute(http::Response& w, http::Request& r);
asio::awaitable<void> startRoute(http::Response& w, http::Request& r);
asio::awaitable<void> stopRoute(http::Response& w, http::Request& r);
asio::awaitable<void> playRoute(http::Response& w, http::Request& r);
asio::awaitable<void> deleteRoute(http::Response& w, http::Request& r);
void RegisterRoutes();

}  // namespace halvec::record
