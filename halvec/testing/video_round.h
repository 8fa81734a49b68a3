#pragma once
// One round of video for a player's steady-state allocation test: the packets
// to push, made before the count starts, and a reader that takes what they
// become off the player's socket, so that the server never waits on a full
// socket buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"

namespace halvec::testing::player {

struct VideoRound {
  std::vector<AVPacket*> Packets;
  std::thread Reader;

  // n packets of the sizes in turn, the first a keyframe, each 40 ms after
  // the one before (ts is the last timestamp given out); the reader drains
  // from fd every payload plus `framing` bytes a packet.
  VideoRound(int fd, int n, std::span<const std::size_t> sizes, std::size_t framing, std::uint32_t& ts) {
    std::size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = sizes[static_cast<std::size_t>(i) % sizes.size()];
      Packets.push_back(Video(i == 0, len, ts += 40));
      bytes += len + framing;
    }
    Reader = std::thread([fd, bytes] { http::Drain(fd, bytes); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Pushes every packet as video and waits until the reader has drained them.
  void PushTo(Publisher& pub) {
    for (AVPacket* p : Packets) pub.PushVideo(p);
    Reader.join();
  }
};

}  // namespace halvec::testing::player
