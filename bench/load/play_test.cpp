/*
 * Checks that StreamTarget puts the stream number at the end of the stream name, ahead of an .flv
 * suffix or a query, and leaves .flv inside the query alone.
 */
#include "bench/load/play.h"

#include <gtest/gtest.h>

namespace halvec::bench {
namespace {

TEST(StreamTarget, PutsTheStreamNumberBeforeTheSuffix) {
  struct Case {
    const char* target;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"/live/s.flv", 7, "/live/s7.flv"},
      {"/live/s.flv?sign=ab.flv", 0, "/live/s0.flv?sign=ab.flv"},
      {"/live/s", 12, "/live/s12"},
      {"/live/s?x=1", 3, "/live/s3?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(StreamTarget(c.target, c.n), c.want);
  }
}

}  // namespace
}  // namespace halvec::bench
