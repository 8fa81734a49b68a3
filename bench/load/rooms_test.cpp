#include "bench/load/rooms.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvec::bench {
namespace {

// A room whose 100 samples are `fast` except for `slow` of them at `high`: its
// p50 is `fast` and its p99 is `high` once slow >= 2 (nearest rank 99 of 100).
Histogram room(std::uint64_t fast, int slow, std::uint64_t high) {
  Histogram h;
  for (int i = 0; i < 100 - slow; ++i) h.Record(fast);
  for (int i = 0; i < slow; ++i) h.Record(high);
  return h;
}

TEST(MedianTest, OddEvenAndEmpty) {
  struct Case {
    std::vector<double> in;
    double want;
  };
  const Case cases[] = {
      {{}, 0}, {{7}, 7}, {{9, 1, 5}, 5}, {{4, 1, 3, 2}, 2.5}, {{10, 10, 1, 30}, 10}, {{2, 8}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(Median(c.in), c.want) << c.in.size();
}

TEST(RoomsTest, MedianOverRoomsNotOverPackets) {
  // Three quiet rooms and one with a slow tail. Merged over every packet the
  // tail is 1.5% of the samples and the p99 would be the slow room's 40 ms; the
  // median room's p99 is a quiet one's.
  std::vector<Histogram> rooms = {room(10, 0, 0), room(12, 0, 0), room(11, 0, 0), room(20, 6, 40000)};
  std::vector<std::uint64_t> lost = {0, 0, 0, 3};
  RoomsSummary s = SummarizeRooms(rooms, lost);
  ASSERT_EQ(s.Rooms.size(), 4u);
  EXPECT_EQ(s.Silent, 0);
  EXPECT_EQ(s.MedianP50, 11.5);
  EXPECT_EQ(s.MedianP99, 11.5);
  EXPECT_EQ(s.Worst.Room, 3);
  EXPECT_EQ(s.Worst.P50, 20u);
  EXPECT_EQ(s.Worst.P99, 40000u);  // the bucket bound, clamped to the largest sample
  EXPECT_EQ(s.Worst.Max, 40000u);
  EXPECT_EQ(s.Worst.Lost, 3u);
  EXPECT_EQ(s.Rooms[1].P99, 12u);
  EXPECT_EQ(s.Rooms[1].Packets, 100u);
  Histogram all;
  for (const auto& h : rooms) all.Merge(h);
  EXPECT_GT(static_cast<double>(all.Percentile(99)), 1000 * s.MedianP99);
}

TEST(RoomsTest, SilentRoomsCountButDoNotShiftTheMedian) {
  std::vector<Histogram> rooms(5);
  rooms[1] = room(30, 2, 50);
  rooms[3] = room(10, 2, 20);
  // lost shorter than the rooms: the rest lost nothing.
  std::vector<std::uint64_t> lost = {4};
  RoomsSummary s = SummarizeRooms(rooms, lost);
  EXPECT_EQ(s.Silent, 3);
  EXPECT_EQ(s.MedianP99, 35);
  EXPECT_EQ(s.MedianP50, 20);
  EXPECT_EQ(s.Worst.Room, 1);
  EXPECT_EQ(s.Rooms[0].Lost, 4u);
  EXPECT_EQ(s.Rooms[0].Packets, 0u);
  EXPECT_EQ(s.Rooms[4].Lost, 0u);
}

TEST(RoomsTest, EqualRoomsNameTheFirstAsWorst) {
  std::vector<Histogram> rooms = {room(5, 0, 0), room(9, 2, 60), room(9, 2, 60)};
  EXPECT_EQ(SummarizeRooms(rooms, {}).Worst.Room, 1);
  RoomsSummary none = SummarizeRooms({}, {});
  EXPECT_EQ(none.Worst.Room, -1);
  EXPECT_EQ(none.MedianP99, 0);
  EXPECT_TRUE(none.Rooms.empty());
}

}  // namespace
}  // namespace halvec::bench
