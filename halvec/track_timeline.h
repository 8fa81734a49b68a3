#pragma once
// One track's timeline as a room forwards it. The publisher's timestamps are
// the stream's timing and pass unchanged, but an encoder that restarts its
// clock or a splice makes a track step backwards or leap ahead; every player
// would show that as a stall or a burst, and muxers reject the backward step.
// Such a step is replaced by the track's last step, and the track goes on from
// there at the publisher's pace.

#include <cstdint>

namespace halvec {

// A forward step longer than this is a jump, not a pause in the source.
inline constexpr std::uint32_t kMaxTimestampStepMs = 5000;

class TrackTimeline {
 public:
  struct Result {
    std::uint32_t Timestamp;  // to forward
    bool Jumped;              // the publisher's step was replaced
  };

  // The timestamp to forward for the publisher's next timestamp `in`.
  // Differences are taken modulo 2^32, so a clock that wraps steps on normally.
  Result Next(std::uint32_t in);

  bool Started() const { return started_; }
  // The last timestamp forwarded.
  std::uint32_t Last() const { return lastIn_ + offset_; }

 private:
  bool fits(std::uint32_t in) const;

  bool started_ = false;
  std::uint32_t lastIn_ = 0;  // the publisher's last timestamp
  std::uint32_t offset_ = 0;  // forwarded = publisher's + offset_, modulo 2^32
  std::uint32_t step_ = 0;    // the last step that was not a jump
};

}  // namespace halvec
