#include "plugins/hls/verdicts.h"

#include <gtest/gtest.h>

namespace halvec::hls {
namespace {

using namespace std::chrono_literals;
using Clock = VerdictTable::Clock;
using Verdict = VerdictTable::Verdict;

std::shared_ptr<const AccessRequest> admitted(std::string path) {
  auto a = std::make_shared<AccessRequest>();
  a->StreamPath = std::move(path);
  a->Protocol = "hls";
  return a;
}

const Clock::time_point kT0 = Clock::time_point() + 1000h;

TEST(VerdictTableTest, AViewerIsItsHostPathAndSign) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  t.Keep({"10.0.0.1", "live/a", "s1"}, admitted("live/a"), kT0, 3s, ended);
  t.Keep({"10.0.0.2", "live/a", ""}, nullptr, kT0, 3s, ended);
  struct Case {
    ViewerKey Key;
    Verdict Want;
  };
  const Case cases[] = {
      {{"10.0.0.1", "live/a", "s1"}, Verdict::Admitted},
      {{"10.0.0.1", "live/a", "s2"}, Verdict::Unknown},  // a new sign is a new viewer
      {{"10.0.0.1", "live/b", "s1"}, Verdict::Unknown},
      {{"10.0.0.3", "live/a", "s1"}, Verdict::Unknown},
      {{"10.0.0.2", "live/a", ""}, Verdict::Refused},
      {{"10.0.0.2", "live/a", "x"}, Verdict::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.Find(c.Key, kT0 + 1s, ended).Is, c.Want) << c.Key.Host << " " << c.Key.StreamPath << " " << c.Key.Sign;
  }
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(HostOf("10.0.0.1:5000"), "10.0.0.1");
  EXPECT_EQ(HostOf("[::1]:5000"), "[::1]");
}

TEST(VerdictTableTest, AnAdmittedViewerLastsWhileItFetchesAndEndsWithItsBytes) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  const ViewerKey k{"10.0.0.1", "live/a", ""};
  auto access = admitted("live/a");
  t.Keep(k, access, kT0, 3s, ended);
  // Fetching every second for a minute keeps it, far beyond its first window.
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(t.Find(k, kT0 + i * 1s, ended).Is, Verdict::Admitted) << i;
    t.Fetched(k, 100, kT0 + i * 1s, 3s);
    t.Sweep(kT0 + i * 1s + 500ms, ended);
  }
  EXPECT_TRUE(ended.empty());
  t.Sweep(kT0 + 62s, ended);  // 2 s after the last fetch: still there
  EXPECT_TRUE(ended.empty());
  t.Sweep(kT0 + 63s, ended);  // its window has passed
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Access, access);
  EXPECT_EQ(ended[0].Bytes, 6000u);
  EXPECT_EQ(ended[0].Duration, 60s);
  EXPECT_EQ(t.Size(), 0u);
  ended.clear();
  t.Sweep(kT0 + 70s, ended);  // ended once only
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(t.Find(k, kT0 + 70s, ended).Is, Verdict::Unknown);
}

TEST(VerdictTableTest, AGoneViewerFoundAgainEndsAndIsDecidedAnew) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  const ViewerKey k{"10.0.0.1", "live/a", ""};
  t.Keep(k, admitted("live/a"), kT0, 3s, ended);
  t.Fetched(k, 7, kT0 + 1s, 3s);
  EXPECT_EQ(t.Find(k, kT0 + 5s, ended).Is, Verdict::Unknown);  // before any sweep
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Bytes, 7u);
  EXPECT_EQ(ended[0].Duration, 1s);
}

TEST(VerdictTableTest, AHeldRequestKeepsItsViewerHoweverLongItWaits) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  const ViewerKey k{"10.0.0.1", "live/a", ""};
  t.Keep(k, admitted("live/a"), kT0, 3s, ended);
  t.Hold(k);  // two requests waiting, say for the stream's first part
  t.Hold(k);
  t.Sweep(kT0 + 8s, ended);
  EXPECT_EQ(t.Find(k, kT0 + 9s, ended).Is, Verdict::Admitted);
  t.Release(k, kT0 + 9s, 3s);
  t.Sweep(kT0 + 20s, ended);  // one is still held
  EXPECT_TRUE(ended.empty());
  t.Release(k, kT0 + 20s, 3s);
  t.Sweep(kT0 + 22s, ended);
  EXPECT_TRUE(ended.empty());  // its window runs from its last answer
  t.Sweep(kT0 + 23s, ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Duration, 20s);
  ended.clear();
  // A release without its hold (the viewer dropped and decided anew meanwhile) holds nothing.
  t.Keep(k, admitted("live/a"), kT0 + 30s, 3s, ended);
  t.Release(k, kT0 + 30s, 3s);
  t.Sweep(kT0 + 33s, ended);
  EXPECT_EQ(ended.size(), 1u);
}

TEST(VerdictTableTest, ARefusalIsKeptForItsBoundWhateverTheClientFetches) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  const ViewerKey k{"10.0.0.1", "live/a", ""};
  t.Keep(k, nullptr, kT0, 3s, ended);
  for (auto at : {1s, 5s, 9s}) {
    EXPECT_EQ(t.Find(k, kT0 + at, ended).Is, Verdict::Refused);
    t.Fetched(k, 100, kT0 + at, 3s);  // nothing is answered to it; it does not extend the refusal
  }
  EXPECT_EQ(t.Find(k, kT0 + 10s, ended).Is, Verdict::Unknown);
  t.Keep(k, nullptr, kT0 + 10s, 3s, ended);
  t.Sweep(kT0 + 20s, ended);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_TRUE(ended.empty());  // a refused viewer never played: no end
}

TEST(VerdictTableTest, TheFirstVerdictKeptStands) {
  VerdictTable t(100, 10s);
  std::vector<ViewerEnd> ended;
  const ViewerKey k{"10.0.0.1", "live/a", ""};
  auto first = admitted("live/a");
  t.Keep(k, first, kT0, 3s, ended);
  t.Keep(k, nullptr, kT0 + 1s, 3s, ended);  // a request decided alongside
  auto found = t.Find(k, kT0 + 1s, ended);
  EXPECT_EQ(found.Is, Verdict::Admitted);
  EXPECT_EQ(found.Access, first);
  t.Clear(ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Access, first);
}

TEST(VerdictTableTest, BoundedTheLeastRecentlyUsedDroppedFirst) {
  VerdictTable t(3, 10s);
  std::vector<ViewerEnd> ended;
  auto key = [](int i) { return ViewerKey{"10.0.0." + std::to_string(i), "live/a", ""}; };
  for (int i = 1; i <= 3; ++i) t.Keep(key(i), admitted("live/" + std::to_string(i)), kT0, 30s, ended);
  t.Fetched(key(1), 1, kT0 + 1s, 30s);  // 2 is now the least recently used
  t.Keep(key(4), nullptr, kT0 + 2s, 30s, ended);
  EXPECT_EQ(t.Size(), 3u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Access->StreamPath, "live/2");  // dropped, and so ended
  ended.clear();
  EXPECT_EQ(t.Find(key(2), kT0 + 2s, ended).Is, Verdict::Unknown);
  for (int i : {1, 3}) EXPECT_EQ(t.Find(key(i), kT0 + 2s, ended).Is, Verdict::Admitted) << i;
  EXPECT_EQ(t.Find(key(4), kT0 + 2s, ended).Is, Verdict::Refused);
}

}  // namespace
}  // namespace halvec::hls
