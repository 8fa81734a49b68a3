#pragma once
// The synthetic stream: an AVC sequence header, key and inter frames whose sizes
// add up to the video bitrate over each group of pictures, and AAC-LC frames
// (1 024 samples at 44.1 kHz), all as real FLV tag bodies. Frames come out in
// presentation order with the time they are due, relative to the start.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvec::bench {

struct SynthConfig {
  double Bitrate = 1e6;  // total media bits per second, audio included
  double FPS = 25;
  double GOP = 2;  // seconds between key frames
  bool Audio = true;
  double AudioBitrate = 64000;
};

struct SynthFrame {
  std::uint8_t Type = 0;        // FLV tag type: 8 audio, 9 video
  std::uint32_t Timestamp = 0;  // milliseconds
  std::uint64_t DueNs = 0;      // from the start
  bool Key = false;
  std::uint32_t Seq = 0;  // video: the stamp's sequence number
  std::size_t Size = 0;   // body bytes
};

class SynthStream {
 public:
  explicit SynthStream(const SynthConfig& c);

  // Sequence header bodies, sent first.
  static std::span<const std::uint8_t> VideoHeader();
  static std::span<const std::uint8_t> AudioHeader();

  // The next frame, audio and video interleaved by due time.
  SynthFrame Next();
  // Writes the body of f into body (f.Size bytes): the codec head, for video the
  // stamp with sendNs, then filler.
  static void Fill(const SynthFrame& f, std::span<std::uint8_t> body, std::uint64_t sendNs);

  std::size_t KeySize() const { return keySize_; }
  std::size_t InterSize() const { return interSize_; }
  std::size_t AudioSize() const { return audioSize_; }
  std::size_t MaxFrame() const { return keySize_; }

 private:
  SynthConfig c_;
  std::size_t keySize_ = 0, interSize_ = 0, audioSize_ = 0;
  std::uint64_t framesPerGOP_ = 1;
  std::uint64_t video_ = 0, audio_ = 0;  // frames handed out
};

}  // namespace halvec::bench
