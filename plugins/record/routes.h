#pragma once
// The recording API on the process-wide route table: list, start, stop,
// replay and delete recordings.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/net/http.h"

namespace halvec::record {

namespace asio = boost::asio;

// What the list adds for a segment of a recording (segments.h).
struct SegmentInfo {
  std::string StreamPath;                           // the stream it recorded
  std::chrono::system_clock::time_point StartTime;  // when it began, from its name
  std::uint32_t FirstTimestamp = 0;                 // of its first audio or video tag: Duration less this is its length
};

struct FlvFileInfo {
  std::string Path;  // relative to the recording directory, with ".flv"
  std::int64_t Size = 0;
  std::uint32_t Duration = 0;
  std::optional<SegmentInfo> Segment;
  std::chrono::system_clock::time_point ModTime{};  // the file's last change, listed in UTC
};

// Walks a file or directory below the recording directory: one entry per
// ".flv" file (that exact ending), directories to any depth, in the order the
// listings give. Stops at the first error with the entries found so far.
std::pair<std::vector<FlvFileInfo>, Error> tree(const std::string& dstPath, int level);

// The list reply: a JSON array of FlvFileInfo, null for none, or {"err": text}.
// A segment's entry adds "StreamPath", "StartTime" (RFC 3339, UTC) and
// "FirstTimestamp" after the three fields every file has; every entry ends
// with "ModTime", when the file last changed (RFC 3339, UTC).
std::string ListBody(const std::vector<FlvFileInfo>& files, const Error& err);

// The five routes; RegisterRoutes adds them, and the download route
// (download.h), to the route table.
asio::awaitable<void> ListRoute(http::Response& w, http::Request& r);
asio::awaitable<void> StartRoute(http::Response& w, http::Request& r);
asio::awaitable<void> StopRoute(http::Response& w, http::Request& r);
asio::awaitable<void> PlayRoute(http::Response& w, http::Request& r);
asio::awaitable<void> DeleteRoute(http::Response& w, http::Request& r);
void RegisterRoutes();
// Takes them out again (a reload that removes the section).
void RemoveRoutes();

}  // namespace halvec::record
