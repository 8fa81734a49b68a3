#pragma once
// The RTMP publisher of the load tool: the synthetic stream, stamped for the
// players, or a real FLV file, sent in real time.

#include <cstdint>
#include <functional>
#include <string>

#include "bench/load/codec_media.h"
#include "bench/load/synth.h"
#include "bench/load/url.h"
#include "halvec/base/error.h"

namespace halvec::bench {

struct PublishOptions {
  URL Target;
  SynthConfig Synth;
  double Duration = 60;  // seconds of media to send
  std::string File;      // an FLV file instead of the synthetic stream
  std::uint32_t ChunkSize = 4096;
  // Streams published at once, named as StreamTarget names them ("test" gives
  // "test0" ... ); 1 publishes the target's stream itself.
  int Streams = 1;
  int Threads = 0;  // sending threads for several streams; 0: one per CPU this process may use
  // Real HEVC, AV1 or VP9 (and Opus) in enhanced tags instead of the synthetic
  // stream, when Media.Video is not H264Synthetic. It carries no latency stamps.
  CodecMediaOptions Media;
  std::string Save;  // when set, every tag sent is also written to this FLV file
};

struct PublishResult {
  std::uint64_t Frames = 0, Bytes = 0;
  std::uint64_t Late = 0;  // frames sent more than 20 ms after they were due
  double MaxLateMs = 0;
  double Seconds = 0;
};

// Publishes until the duration has been sent or the connection fails.
std::pair<PublishResult, Error> RunPublish(const PublishOptions& o, const std::function<void(const std::string&)>& log);

}  // namespace halvec::bench
