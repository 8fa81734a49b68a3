#pragma once
// The player side of the load tool: many players on a few epoll threads, each
// player a small state machine over RTMP, HTTP-FLV or WebSocket-FLV, counting
// stamped video packets for loss and latency inside one measurement window.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/load/histogram.h"
#include "bench/load/rooms.h"
#include "bench/load/url.h"

namespace halvec::bench {

struct PlayOptions {
  URL Target;
  std::string TargetText;
  int Clients = 1;
  double Rate = 200;         // players opened per second
  double Duration = 20;      // measurement window, seconds
  double ReadyTimeout = 30;  // longest wait for every player after the ramp
  double Settle = 2;         // pause between "all playing" and the window
  int Threads = 0;           // 0: from the CPUs this process may use
  double IdlePollUs = 250;   // sleep between empty polls before blocking
  int IdlePolls = 40;        // empty polls before a thread blocks in epoll_wait
  int Streams = 1;           // players spread over this many streams (rooms): player i plays stream i % Streams
};

struct PlayResult {
  int Clients = 0, Threads = 0, AllowedCPUs = 0;
  int Connected = 0;  // reached the play state (RTMP play sent, HTTP 200, WebSocket 101)
  int Playing = 0;    // received media
  int Failed = 0;     // gave up before receiving media
  int Dropped = 0;    // lost after receiving media
  int PlayingAtEnd = 0;
  std::map<std::string, int> Errors;
  double Window = 0;  // seconds measured
  std::uint64_t Bytes = 0;
  std::uint64_t Video = 0;      // stamped video packets
  std::uint64_t Lost = 0;       // sequence gaps
  std::uint64_t Reordered = 0;  // repeated or older sequence numbers
  Histogram Latency;            // microseconds
  // From the start of each player's connect to its first video key frame
  // (not a sequence header), microseconds; every player, inside the window or not.
  Histogram FirstKeyFrame;
  // With several streams: each room's latency and losses inside the window.
  std::vector<Histogram> RoomLatency;
  std::vector<std::uint64_t> RoomLost;
  double CPUCores = 0;       // the tool's own use over the window
  double MaxThreadBusy = 0;  // busiest player thread, fraction of a core
  bool Saturated = false;
  std::vector<std::string> Warnings;
};

// Runs the players; events ("window start", "window end") go to onEvent as
// they happen so that a driver can sample the server in step.
PlayResult RunPlay(const PlayOptions& o, const std::function<void(const std::string&)>& onEvent);

}  // namespace halvec::bench
