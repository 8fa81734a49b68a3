#include "halvec/track_timeline.h"

namespace halvec {

bool TrackTimeline::fits(std::uint32_t in) const {
  const std::uint32_t step = in - lastIn_;
  return static_cast<std::int32_t>(step) >= 0 && step <= kMaxTimestampStepMs;
}

TrackTimeline::Result TrackTimeline::Next(std::uint32_t in) {
  if (!started_) {
    started_ = true;
    lastIn_ = in;
    return {in, false};
  }
  if (fits(in)) {
    step_ = in - lastIn_;
    lastIn_ = in;
    return {in + offset_, false};
  }
  // At least 1 ms, so that a jump right after two packets of one instant still
  // moves the timeline forward.
  const std::uint32_t out = Last() + (step_ ? step_ : 1);
  offset_ = out - in;
  lastIn_ = in;
  return {out, true};
}

}  // namespace halvec
