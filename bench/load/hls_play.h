#pragma once
// Low-latency HLS viewers for the load tool: each follows a stream's media
// playlist with a blocking reload per part on one kept-alive connection and
// fetches every part the playlist names, as hls.js in low-latency mode does.

#include <cstdint>
#include <map>
#include <string>

#include "bench/load/url.h"

namespace halvec::bench {

struct HLSPlayOptions {
  URL Target;  // http://host:port/<stream path>: the playlists are below it
  int Clients = 1;
  double Rate = 200;     // viewers started per second
  double Duration = 20;  // each viewer follows the stream this long
  int Threads = 0;       // 0: from the CPUs this process may use
  // Each viewer from a loopback address of its own (127.1.x.y) rather than
  // the system's choice, so that a server tells the viewers apart as it
  // would real ones: its viewer count, and its hooks' calls per viewer.
  bool OwnAddresses = false;
};

struct HLSPlayResult {
  int Clients = 0, Threads = 0;
  int Playing = 0;  // fetched at least one part
  int Failed = 0;   // ended with an error
  std::uint64_t Parts = 0, Requests = 0, Bytes = 0;
  std::uint64_t Gaps = 0;  // a part skipped: the next fetched was not the one after
  std::map<std::string, int> Errors;
  double Seconds = 0;
  double CPUCores = 0;  // the tool's own use
};

HLSPlayResult RunHLSPlay(const HLSPlayOptions& o);

// The (media sequence, part) a part's URI names ("<epoch>-<msn>.<part>.m4s"),
// false for another name.
bool PartOfURI(std::string_view uri, std::uint64_t& msn, std::uint32_t& part);

}  // namespace halvec::bench
