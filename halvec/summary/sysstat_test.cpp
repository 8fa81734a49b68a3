/*
 * Checks the parsers on literal text laid out like the /proc files, the shares worked out from
 * their results on hand-picked numbers, and the live source on the machine that runs the tests.
 * The literal cases have exact answers, while the live ones can assert only bounds and relations.
 * Optional results go through an ASSERT before they are dereferenced, so a failed parse ends its
 * test there.
 */
#include "halvec/summary/sysstat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "halvec/testing/case_name.h"

namespace halvec {
namespace {

// SwapCached comes after Cached and ends in the same word, so a parser matching names by substring
// would overwrite Cached with 0. The last line has no kB unit.
const char* kMemInfo =
    "MemTotal:       16303932 kB\n"
    "MemFree:         1204220 kB\n"
    "MemAvailable:    9876540 kB\n"
    "Buffers:          345612 kB\n"
    "Cached:          7654320 kB\n"
    "SwapCached:            0 kB\n"
    "HugePages_Total:       0\n";

TEST(ParseMemInfo, ReadsKibibytesAsBytes) {
  auto m = ParseMemInfo(kMemInfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 16303932ull * 1024);
  EXPECT_EQ(m->Available, 9876540ull * 1024);
  EXPECT_EQ(m->Free, 1204220ull * 1024);
  EXPECT_EQ(m->Buffers, 345612ull * 1024);
  EXPECT_EQ(m->Cached, 7654320ull * 1024);
  EXPECT_EQ(m->Used(), (16303932ull - 1204220 - 345612 - 7654320) * 1024);
  EXPECT_DOUBLE_EQ(m->Usage(), (16303932.0 - 1204220 - 345612 - 7654320) / 16303932.0 * 100);
}

// Available falls back to the sum 100 + 20 + 300 = 420 kB.
TEST(ParseMemInfo, WithoutMemAvailableCountsFreeBuffersAndCache) {
  auto m = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Available, 420ull * 1024);
}

TEST(ParseMemInfo, WithoutMemTotalIsNothing) {
  EXPECT_FALSE(ParseMemInfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(ParseMemInfo(""));
}

// The last three values add up to 150, more than the total of 100, and an unsigned subtraction
// would wrap to a huge number.
TEST(MemStat, UsedNeverGoesBelowZero) {
  MemStat m{100, 0, 80, 30, 40};
  EXPECT_EQ(m.Used(), 0u);
  // A zero total must give 0, not the NaN of 0/0.
  EXPECT_EQ(MemStat{}.Usage(), 0);
}

// busy and total are compared only when ok is true; failing rows leave them 0.
struct CPUCase {
  const char* name;
  const char* text;
  bool ok;
  std::uint64_t busy, total;
};

class ParseCPUStatCases : public ::testing::TestWithParam<CPUCase> {};

TEST_P(ParseCPUStatCases, SumsTheAggregateLine) {
  const CPUCase& c = GetParam();
  auto t = ParseCPUStat(c.text);
  ASSERT_EQ(t.has_value(), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(t->Busy, c.busy);
  EXPECT_EQ(t->Total, c.total);
}

// Busy leaves out the fourth and fifth columns: in Full the first eight add up to 621, and without
// 400 and 50 that is 171. The fifth may be absent, as in OldKernelFourColumns. A cpu0 line must
// not pass for the aggregate, whether it comes first or stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCPUStatCases,
    ::testing::Values(
        // Guest columns are part of user and nice already: not added again.
        CPUCase{"Full", "cpu  100 20 30 400 50 6 7 8 900 900\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5\n", true, 171, 621},
        CPUCase{"AggregateNotFirst", "cpu0 1 1 1 1 1 1 1 1\ncpu  10 0 10 70 10 0 0 0\n", true, 20, 100},
        CPUCase{"OldKernelFourColumns", "cpu 10 0 10 80\n", true, 20, 100},
        CPUCase{"NoAggregate", "cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0}, CPUCase{"TooShort", "cpu 10 20\n", false, 0, 0},
        CPUCase{"NotANumber", "cpu 10 x 10 80 0 0 0 0\n", false, 0, 0}),
    halvec::testing::CaseName());

// Each CPUTimes is written as busy, then total.
struct PercentCase {
  const char* name;
  CPUTimes before, after;
  double want;
};

class CPUPercentCases : public ::testing::TestWithParam<PercentCase> {};

TEST_P(CPUPercentCases, IsTheBusyShareOfTheWindow) {
  const PercentCase& c = GetParam();
  EXPECT_DOUBLE_EQ(CPUPercent(c.before, c.after), c.want);
}

// Quarter is 50 busy ticks out of 200, so 25. A window with no length, or with either counter
// running backwards, gives 0 rather than a division by zero or a wrapped difference.
INSTANTIATE_TEST_SUITE_P(Cases, CPUPercentCases,
                         ::testing::Values(PercentCase{"Quarter", {100, 1000}, {150, 1200}, 25},
                                           PercentCase{"Idle", {100, 1000}, {100, 1400}, 0},
                                           PercentCase{"Full", {100, 1000}, {500, 1400}, 100},
                                           PercentCase{"NoTimePassed", {100, 1000}, {100, 1000}, 0},
                                           PercentCase{"BusyWentBackwards", {300, 1000}, {200, 1100}, 0},
                                           PercentCase{"TotalWentBackwards", {100, 1000}, {150, 900}, 0}),
                         halvec::testing::CaseName());

// The process's jiffies against all the machine's, over the same window.
TEST(ProcessCPUPercent, IsTheProcessShareOfTheMachine) {
  struct Case {
    const char* name;
    std::uint64_t before, after;  // the process's ticks
    CPUTimes machineBefore, machineAfter;
    double want;
  };
  // Tenth is 20 process ticks out of 200 machine ticks, whatever the machine's busy count.
  // MoreThanTheMachineSaw has 400 out of 200 and is capped at 100.
  const Case cases[] = {
      {"Tenth", 50, 70, {100, 1000}, {150, 1200}, 10},
      {"Idle", 50, 50, {100, 1000}, {150, 1200}, 0},
      {"AllOfIt", 50, 250, {100, 1000}, {300, 1200}, 100},
      {"MoreThanTheMachineSaw", 50, 450, {100, 1000}, {300, 1200}, 100},  // read a moment apart
      {"ProcessWentBackwards", 70, 50, {100, 1000}, {150, 1200}, 0},
      {"NoTimePassed", 50, 60, {100, 1000}, {100, 1000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(ProcessCPUPercent({c.before, 0}, {c.after, 0}, c.machineBefore, c.machineAfter), c.want);
  }
}

TEST(ProcStatSource, ReadsThisProcess) {
  auto p = ProcStatSource().Process();
  ASSERT_TRUE(p);
  // More than 1 MiB; a size left in pages would most likely fall short.
  EXPECT_GT(p->ResidentBytes, 1u << 20);
}

// The two heading lines and the short bad0 row are skipped. Names may touch their first number, a
// counter may fill all 64 bits, and the last row needs no newline. Sent is the ninth number after
// the colon.
TEST(ParseNetDev, ListsInterfacesInFileOrder) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:  123456     789    0    0    0     0          0         0   123456     789    0    0    0     0     "
      "  0          0\n"
      "  eth0:18446744073709551615 2 0 0 0 0 0 0 42 3 0 0 0 0 0 0\n"
      "wlan0:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
      "  bad0: 1 2 3\n"
      "docker0: 7 1 0 0 0 0 0 0 8 1 0 0 0 0 0 0";
  auto list = ParseNetDev(text);
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (auto& n : list) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "docker0"}));
  EXPECT_EQ(list[0].Receive, 123456u);
  EXPECT_EQ(list[0].Sent, 123456u);
  EXPECT_EQ(list[1].Receive, 18446744073709551615ull);
  EXPECT_EQ(list[1].Sent, 42u);
  EXPECT_EQ(list[2].Receive, 5u);
  EXPECT_EQ(list[2].Sent, 6u);
  EXPECT_EQ(list[3].Sent, 8u);
}

// The share is Used / (Used + Free), not Used / Total: the second case is 600 of 800, so 75, where
// 600 of 1000 would give 60.
TEST(DiskStat, UsageIsUsedOverUsedAndFree) {
  EXPECT_DOUBLE_EQ((DiskStat{1000, 250, 750}.Usage()), 75);
  // Blocks reserved for root are neither used nor free for this share.
  EXPECT_DOUBLE_EQ((DiskStat{1000, 200, 600}.Usage()), 75);
  EXPECT_EQ(DiskStat{}.Usage(), 0);
}

TEST(ProcStatSource, ReadsThisMachine) {
  ProcStatSource src;
  auto mem = src.Memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->Total, 0u);
  EXPECT_LE(mem->Available, mem->Total);
  auto cpu = src.CPU();
  ASSERT_TRUE(cpu);
  // Strictly greater, so the machine must have been idle for some time since boot.
  EXPECT_GT(cpu->Total, cpu->Busy);
  auto disk = src.Disk();
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->Total, 0u);
  EXPECT_LE(disk->Used, disk->Total);
  auto net = src.Network();
  ASSERT_TRUE(net);
  EXPECT_TRUE(std::any_of(net->begin(), net->end(), [](const NetCounters& n) { return n.Name == "lo"; }));
}

}  // namespace
}  // namespace halvec
