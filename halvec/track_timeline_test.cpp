/*
 * Feeds rows of publisher timestamps through TrackTimeline::Next and compares each forwarded
 * timestamp and jump flag with hand-worked values. Steps within a row build on one another,
 * because the offset left by one jump shifts everything after it.
 */
#include "halvec/track_timeline.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvec {
namespace {

struct Step {
  std::uint32_t in;
  std::uint32_t want;
  bool jumped;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(TrackTimeline, KeepsStepsAndCarriesJumps) {
  // In "backward step", 1020 after 1040 repeats the last step of 40 and gives 1080; the offset is
  // then 60, so 1060 gives 1120. With no earlier step, or one of 0, a jump advances by 1.
  const std::vector<Case> cases = {
      {"steady", {{1000, 1000, false}, {1040, 1040, false}, {1080, 1080, false}}},
      {"same instant and a pause", {{0, 0, false}, {0, 0, false}, {5000, 5000, false}, {5040, 5040, false}}},
      {"backward step",
       {{1000, 1000, false}, {1040, 1040, false}, {1020, 1080, true}, {1060, 1120, false}, {1100, 1160, false}}},
      {"encoder restarts at 0", {{90000, 90000, false}, {90023, 90023, false}, {0, 90046, true}, {23, 90069, false}}},
      {"jump ahead past the bound",
       {{100, 100, false}, {140, 140, false}, {140 + kMaxTimestampStepMs + 1, 180, true}, {5181, 220, false}}},
      {"jump right after the first packet", {{50, 50, false}, {10, 51, true}, {20, 61, false}}},
      {"a step of 0 before the jump", {{50, 50, false}, {50, 50, false}, {9, 51, true}}},
      {"wraps modulo 2^32",
       {{0xFFFFFFC0, 0xFFFFFFC0, false}, {0xFFFFFFE8, 0xFFFFFFE8, false}, {0x10, 0x10, false}, {0x38, 0x38, false}}},
      {"carried across the wrap",
       {{0xFFFFFFF0, 0xFFFFFFF0, false}, {0x18, 0x18, false}, {0x80000000, 0x40, true}, {0x80000028, 0x68, false}}},
      {"two jumps",
       {{10, 10, false}, {30, 30, false}, {1, 50, true}, {11, 60, false}, {900000, 70, true}, {900010, 80, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new timeline for each row, so no offset or last step leaks from the row before.
    TrackTimeline t;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      TrackTimeline::Result r = t.Next(s.in);
      // EXPECT rather than ASSERT, so later steps and rows still run after a mismatch.
      EXPECT_EQ(r.Timestamp, s.want) << "step " << i;
      EXPECT_EQ(r.Jumped, s.jumped) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace halvec
