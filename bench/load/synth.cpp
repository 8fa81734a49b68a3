/*
 * Plans and fills the frames of a test stream at a set bitrate. The constructor turns the rates
 * into body sizes once; after that Next derives each due time and size from its frame counters,
 * and Fill writes the body for a frame that Next returned. Nothing here waits or sends, so pacing
 * is left to the caller.
 */
#include "bench/load/synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bench/load/stamp.h"

namespace halvec::bench {

namespace {

// Baseline 640x360 from a real encoder, so that servers which read the SPS
// describe the stream as they would a camera's.
constexpr std::uint8_t kVideoHeader[] = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0x00,
                                         0x19, 0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x2f, 0xf9, 0x70, 0x11,
                                         0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x16,
                                         0x2e, 0x48, 0x01, 0x00, 0x04, 0x68, 0xcb, 0x8c, 0xb2};
// AAC-LC, 44.1 kHz, stereo.
constexpr std::uint8_t kAudioHeader[] = {0xaf, 0x00, 0x12, 0x10};

constexpr double kAACFrameSeconds = 1024.0 / 44100.0;
// A key frame weighs as much as this many inter frames.
constexpr double kKeyWeight = 8;

}  // namespace

SynthStream::SynthStream(const SynthConfig& c) : c_(c) {
  double videoBits = c_.Bitrate - (c_.Audio ? c_.AudioBitrate : 0);
  // Keeps the sizes positive when audio takes the whole bitrate or more.
  videoBits = std::max(videoBits, 8000.0);
  framesPerGOP_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(c_.FPS * c_.GOP)));
  double gopBytes = videoBits / 8 * (static_cast<double>(framesPerGOP_) / c_.FPS);
  // Splits the group's bytes into equal shares, one for an inter frame and eight for the key
  // frame. The defaults give 234000 bytes over 49 + 8 shares: 4105 for an inter frame and 32842
  // for the key frame, before the minimum sizes apply.
  double inter = gopBytes / (static_cast<double>(framesPerGOP_ - 1) + kKeyWeight);
  interSize_ = std::max<std::size_t>(kStampedBodyMin + 8, static_cast<std::size_t>(inter));
  keySize_ = std::max<std::size_t>(interSize_, static_cast<std::size_t>(inter * kKeyWeight));
  if (framesPerGOP_ == 1) keySize_ = std::max<std::size_t>(kStampedBodyMin + 8, static_cast<std::size_t>(gopBytes));
  audioSize_ = std::max<std::size_t>(8, static_cast<std::size_t>(c_.AudioBitrate / 8 * kAACFrameSeconds) + 2);
}

std::span<const std::uint8_t> SynthStream::VideoHeader() { return kVideoHeader; }
std::span<const std::uint8_t> SynthStream::AudioHeader() { return kAudioHeader; }

SynthFrame SynthStream::Next() {
  // Computed from the frame count instead of added up, so rounding does not build up into drift.
  auto videoDue = static_cast<std::uint64_t>(std::llround(static_cast<double>(video_) * 1e9 / c_.FPS));
  auto audioDue = static_cast<std::uint64_t>(std::llround(static_cast<double>(audio_) * kAACFrameSeconds * 1e9));
  SynthFrame f;
  // A tie goes to video, so the first frame is a key frame. At 25 fps the order starts with video
  // 0, audio 0 and 23.2, video 40, audio 46.4 ms.
  if (!c_.Audio || videoDue <= audioDue) {
    f.Type = 9;
    f.DueNs = videoDue;
    f.Key = video_ % framesPerGOP_ == 0;
    f.Size = f.Key ? keySize_ : interSize_;
    f.Seq = static_cast<std::uint32_t>(video_);
    ++video_;
  } else {
    f.Type = 8;
    f.DueNs = audioDue;
    f.Size = audioSize_;
    ++audio_;
  }
  f.Timestamp = static_cast<std::uint32_t>(f.DueNs / 1000000);
  return f;
}

void SynthStream::Fill(const SynthFrame& f, std::span<std::uint8_t> body, std::uint64_t sendNs) {
  std::memset(body.data(), 0, f.Size);
  if (f.Type == 8) {
    body[0] = 0xaf;
    body[1] = 0x01;  // raw AAC frame
    return;
  }
  body[0] = f.Key ? 0x17 : 0x27;
  body[1] = 0x01;  // NAL units; composition time 0
  PutStamp(body, Stamp{f.Seq, sendNs});
}

}  // namespace halvec::bench
