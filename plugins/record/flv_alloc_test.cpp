// A warm recording allocates nothing per packet: tag headers go into the
// recording's own frames, payloads are written from the packets, and the hops
// to the disk thread and back live in recycled handler memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/flv_files.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/player.h"
#include "plugins/record/flv.h"

#include "halvec/testing/count_allocations.h"

namespace halvec::record {
namespace {

using halvec::testing::player::Publisher;
using halvec::testing::player::Video;

long fileSize(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool waitSize(const char* path, long size) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fileSize(path) < size) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One recording of streamPath, whole or in segments (too long to be cut
// while counted: a cut opens a file and tells the hooks, once a segment).
void expectNoAllocationPerPacket(const std::string& streamPath, SegmentSettings seg) {
  testing::records::TempDir dir;
  SetRecordPath(dir.path.string());
  Publisher pub;
  ASSERT_TRUE(pub.Publish(streamPath));
  pub.Room()->SetUseTimestamp(true);
  AVPacket* seq = Video(true, 40, 0);
  seq->Payload[1] = 0;
  pub.PushVideo(seq);

  ASSERT_FALSE(asio::co_spawn(NewStrand(), SaveFlv(streamPath, false, seg), asio::use_future).get());
  auto room = AllRoom().Find(streamPath);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (room->SubscriberCount() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(room->SubscriberCount(), 1u);
  std::string file = FilePathOf(streamPath);
  const std::shared_ptr<Recording> rec = FindRecording(file);
  ASSERT_TRUE(rec);
  if (seg.On()) {
    auto segments = ListSegments(SegmentDirOf(streamPath));
    ASSERT_EQ(segments.size(), 1u);
    file = SegmentDirOf(streamPath) + segments[0].Name;
  }

  constexpr int kRound = 300;
  const std::size_t sizes[] = {30000, 3000, 200, 70000};
  std::uint32_t ts = 0;
  long expected = static_cast<long>(FLVHeader.size()) + 40 + 15;  // header, then the sequence header's tag
  auto round = [&] {
    std::vector<AVPacket*> packets;
    for (int i = 0; i < kRound; ++i) {
      std::size_t len = sizes[i % 4];
      packets.push_back(Video(i == 0, len, ts += 40));
      expected += static_cast<long>(len + 15);
    }
    return packets;
  };

  // Each round must reach the file before the next: a warm round still on its
  // way would be written inside the counted one.
  bool written[2] = {false, false};
  int rounds = 0;
  auto record = [&](std::vector<AVPacket*>& packets) {
    for (AVPacket* p : packets) pub.PushVideo(p);
    written[rounds++] = waitSize(file.c_str(), expected);
  };
  const long allocations = steadyStateAllocations(1, round, record);
  ASSERT_EQ(rounds, 2);
  ASSERT_TRUE(written[0]) << "the warm round";
  ASSERT_TRUE(written[1]) << "the counted round";
  EXPECT_EQ(fileSize(file.c_str()), expected);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(room->SubscriberCount(), 1u);
  pub.Close();
  // The recording's end (the file closed, the end announced) runs on after
  // the room is gone; it must be over before the next recording's window. Its
  // task holds the recording until then; the list of recordings and this test
  // hold it after.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rec.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rec.use_count(), 2) << "the recording did not end";
}

TEST(RecordAllocation, SteadyStateAllocatesNothingPerPacket) {
  expectNoAllocationPerPacket("live/recalloc", SegmentSettings{});
}

TEST(RecordAllocation, SteadyStateInSegmentsAllocatesNothingPerPacket) {
  expectNoAllocationPerPacket("live/recallocseg", SegmentSettings{std::chrono::hours(1), {}, 0});
}

}  // namespace
}  // namespace halvec::record
