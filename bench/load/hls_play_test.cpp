#include "bench/load/hls_play.h"

#include <gtest/gtest.h>

namespace halvec::bench {
namespace {

TEST(HLSPlay, PartNames) {
  struct Case {
    const char* URI;
    bool Ok;
    std::uint64_t Msn;
    std::uint32_t Part;
  };
  const Case cases[] = {
      {"ab12-7.3.m4s", true, 7, 3},  {"ab12-7.3.m4s?sign=ff", true, 7, 3}, {"ab12-7.m4s", false, 0, 0},
      {"ab12-7.3.ts", false, 0, 0},  {"ab12-x.3.m4s", false, 0, 0},        {"7.3.m4s", false, 0, 0},
      {"a-b-12.0.m4s", true, 12, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t msn = 0;
    std::uint32_t part = 0;
    ASSERT_EQ(PartOfURI(c.URI, msn, part), c.Ok) << c.URI;
    if (c.Ok) {
      EXPECT_EQ((std::pair{msn, part}), (std::pair{c.Msn, c.Part})) << c.URI;
    }
  }
}

}  // namespace
}  // namespace halvec::bench
