/*
 * Tests the replay of a recording at two levels. The loop in Replay runs against a fake clock and
 * a fake sink, fed from memory, so that its pacing can be compared number by number without real
 * waiting. PublishFlvFile then runs with real files, rooms and timers below a temporary recording
 * directory. Both levels start the coroutine on a strand and block the test thread on its future,
 * so results are read only after the replay has ended.
 */
#include "plugins/record/publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/testing/flv_files.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/media.h"
#include "halvec/util/byte_io.h"
#include "plugins/record/flv.h"

namespace halvec::record {
namespace {

using testing::records::Bytes;
using testing::records::FlvFile;
using testing::records::Tag;
using testing::records::TempDir;

// A clock whose waits pass at once and only move its own time on.
class FakeClock : public ReplayClock {
 public:
  asio::awaitable<void> Sleep(std::chrono::milliseconds d) override {
    now += static_cast<std::uint32_t>(d.count());
    sleeps.push_back(static_cast<std::uint32_t>(d.count()));
    co_return;
  }
  std::uint32_t now = 0;
  std::vector<std::uint32_t> sleeps;
};

struct Pushed {
  std::uint8_t type;
  std::uint32_t ts;  // the file's
  std::uint32_t at;  // the clock's time of the push
  bool operator==(const Pushed&) const = default;
};

// MetaData is left to the base class, which drops the tag, so script tags leave no entry in got.
// The clock is held by reference and must outlive the sink.
class FakeSink : public ReplaySink {
 public:
  explicit FakeSink(const FakeClock& clock, std::size_t closeAfter = SIZE_MAX)
      : clock_(clock), closeAfter_(closeAfter) {}
  // Replay asks this before it takes a tag: with closeAfter 50 the fiftieth push is the last one.
  bool Running() const override { return got.size() < closeAfter_; }
  void Audio(PacketRef tag) override { got.push_back({8, tag->Timestamp, clock_.now}); }
  void Video(PacketRef tag) override { got.push_back({9, tag->Timestamp, clock_.now}); }
  std::vector<Pushed> got;

 private:
  const FakeClock& clock_;
  std::size_t closeAfter_;
};

// Replays the tags of file (without its header) from memory.
Error replayBytes(const Bytes& file, FakeSink& sink, FakeClock& clock) {
  // Skips the 9-byte file header and the 4-byte previous-tag size behind it; file must hold at
  // least these 13 bytes.
  Bytes tags(file.begin() + 13, file.end());
  SpanReader r(tags);
  TagReadFunc read = [&r](TagBatch& b) -> asio::awaitable<void> {
    ReadTags(r, b);
    co_return;
  };
  // Blocking here keeps tags and r, which the read function uses by reference, alive until Replay
  // is done.
  return asio::co_spawn(NewStrand(), Replay(sink, read, clock), asio::use_future).get();
}

// 0x17 starts an AVC key frame and 0x27 an inter frame. The 1 marks coded picture data; a 0 there
// would mark a sequence header.
Bytes body(std::uint8_t first) { return {first, 1, 0, 0, 0}; }

// sleeps is compared besides want because the wait after the last video tag shows in no push: in
// video_40ms_apart the second 40 follows the tag at 120.
struct PacingCase {
  const char* name;
  std::vector<Tag> tags;
  std::vector<Pushed> want;
  std::vector<std::uint32_t> sleeps;
};

// In the last case the empty video tag at 1040 does not move the base from 1000, so the tag at
// 1080 gives one wait of 80, not two of 40.
TEST(Replay, PacesByVideoTimestampsAlone) {
  const PacingCase cases[] = {
      {"video_40ms_apart",
       {{9, 0, body(0x17)}, {9, 40, body(0x27)}, {9, 80, body(0x27)}, {9, 120, body(0x27)}},
       // The first non-zero timestamp only sets the base.
       {{9, 0, 0}, {9, 40, 0}, {9, 80, 0}, {9, 120, 40}},
       {40, 40}},
      // The wait after a video tag covers the audio read after it.
      {"audio_between_video",
       {{9, 1000, body(0x17)},
        {8, 1010, {0xAF, 1}},
        {8, 1033, {0xAF, 1}},
        {9, 1040, body(0x27)},
        {8, 1056, {0xAF, 1}},
        {9, 1080, body(0x27)}},
       {{9, 1000, 0}, {8, 1010, 0}, {8, 1033, 0}, {9, 1040, 0}, {8, 1056, 40}, {9, 1080, 40}},
       {40, 40}},
      {"audio_only_as_fast_as_read",
       {{8, 0, {0xAF, 1}}, {8, 23, {0xAF, 1}}, {8, 46, {0xAF, 1}}, {8, 5000, {0xAF, 1}}},
       {{8, 0, 0}, {8, 23, 0}, {8, 46, 0}, {8, 5000, 0}},
       {}},
      // After the 24-bit wrap the timestamps start again near 0: no wait there.
      {"backward_jump_no_wait",
       {{9, 16777160, body(0x17)}, {9, 16777200, body(0x27)}, {9, 25, body(0x27)}, {9, 65, body(0x27)}},
       {{9, 16777160, 0}, {9, 16777200, 0}, {9, 25, 40}, {9, 65, 40}},
       {40, 40}},
      {"zero_timestamps_set_no_base",
       {{9, 0, body(0x17)}, {9, 0, body(0x27)}, {9, 40, body(0x27)}, {9, 80, body(0x27)}},
       {{9, 0, 0}, {9, 0, 0}, {9, 40, 0}, {9, 80, 0}},
       {40}},
      {"empty_and_script_tags_dropped",
       {{9, 1000, body(0x17)}, {9, 1040, {}}, {18, 1050, {2, 0, 1}}, {8, 1060, {}}, {9, 1080, body(0x27)}},
       {{9, 1000, 0}, {9, 1080, 0}},
       {80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSink sink(clock);
    EXPECT_EQ(replayBytes(FlvFile(c.tags), sink, clock), ErrEOF);
    EXPECT_EQ(sink.got, c.want);
    EXPECT_EQ(clock.sleeps, c.sleeps);
  }
}

TEST(Replay, EndsOnTheReadErrorOrWhenClosed) {
  std::vector<Tag> tags;
  // 100 tags take several batches of at most 32, so both endings below fall inside a batch that
  // was read ahead.
  for (std::uint32_t i = 0; i < 100; ++i) tags.push_back({9, i * 40, body(i ? 0x27 : 0x17)});
  Bytes file = FlvFile(tags);
  {
    SCOPED_TRACE("cut inside the last tag: its tag is dropped");
    FakeClock clock;
    FakeSink sink(clock);
    // The cut takes the closing 4-byte previous-tag size and 3 of the last body's 5 bytes. The
    // whole tags read before the error are still pushed, hence 99.
    EXPECT_EQ(replayBytes(Bytes(file.begin(), file.end() - 7), sink, clock), ErrUnexpectedEOF);
    EXPECT_EQ(sink.got.size(), 99u);
  }
  {
    SCOPED_TRACE("room closed from outside: no error");
    FakeClock clock;
    FakeSink sink(clock, 50);
    EXPECT_FALSE(replayBytes(file, sink, clock));
    EXPECT_EQ(sink.got.size(), 50u);
  }
}

// ---- the real publisher ----

template <typename T>
T runOnStrand(asio::awaitable<T> aw) {
  return asio::co_spawn(NewStrand(), std::move(aw), asio::use_future).get();
}

// Stands in for a live publisher; its kind name shows up as the room's type and tells it from a
// replay.
class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "RTMP"; }
};

class PublishFlvFileTest : public ::testing::Test {
 protected:
  // The recording directory is process-wide, so each test points it at its own dir_ before any
  // path is built.
  void SetUp() override { SetRecordPath(dir_.path.string()); }
  TempDir dir_;
};

TEST_F(PublishFlvFileTest, ReplaysIntoTheRoomAndClosesItAtTheEnd) {
  const Bytes meta = {0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 0, 0, 0, 9};
  dir_.Write("live/r.flv", FlvFile({{18, 0, meta},
                                    {9, 0, {0x17, 0, 0, 0, 0}},
                                    {8, 0, {0xAF, 0, 0x12, 0x10}},
                                    {9, 1000, body(0x17)},
                                    {8, 1020, {0xAF, 1, 5}},
                                    {9, 1040, body(0x27)},
                                    {9, 1080, body(0x27)}}));
  asio::io_context ioc;
  testing::media::TestSubscriber player("player");
  player.out.WantsMetaData = true;
  player.Start(ioc, "live/r");
  std::thread t([&] { ioc.run_for(std::chrono::seconds(3)); });
  // The player waits in the room before the replay starts.
  while (!AllRoom().Find("live/r") || AllRoom().Find("live/r")->SubscriberCount() == 0) std::this_thread::yield();
  // Taken before the replay, so that the room can still be examined once the replay has closed it.
  auto room = AllRoom().Find("live/r");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runOnStrand(PublishFlvFile("live/r")), ErrEOF);
  auto took = std::chrono::steady_clock::now() - started;
  // The header at 0 sets no base and the key frame at 1000 does, so the 1000 ms between them are
  // not waited for.
  EXPECT_GE(took, std::chrono::milliseconds(75));  // 40 + 40 ms of video
  EXPECT_TRUE(room->Closed());
  EXPECT_EQ(room->Info().Type, "FlvFile");
  // The player's results are read only after its thread has ended.
  t.join();
  ASSERT_TRUE(player.finished);
  // The file's onMetaData 0, video header 0, key frame 1, audio header 1, then
  // the file's distances from the key frame.
  std::vector<std::uint32_t> stamps;
  for (const auto& s : player.got) stamps.push_back(s.ts);
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0, 0, 1, 1, 21, 41, 81}));
  ASSERT_FALSE(player.got.empty());
  EXPECT_EQ(player.got[0].type, 18);
}

TEST_F(PublishFlvFileTest, RefusesATakenPathAndMissingFiles) {
  // The file must exist: it is opened before the room is asked for, and a missing one would give
  // the open error instead of ErrBadName.
  dir_.Write("live/taken.flv", FlvFile({{9, 0, body(0x17)}}));
  TestPublisher live;
  ASSERT_TRUE(live.Publish("live/taken"));
  EXPECT_EQ(runOnStrand(PublishFlvFile("live/taken")), ErrBadName);
  EXPECT_TRUE(live.Running());
  EXPECT_EQ(live.Room()->Info().Type, "RTMP");
  live.Close();

  Error missing = runOnStrand(PublishFlvFile("live/none"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.String(), "open " + FilePathOf("live/none") + ": No such file or directory");
  // A failed open returns before Publish, so no room is left behind.
  EXPECT_FALSE(AllRoom().Find("live/none"));
  EXPECT_EQ(runOnStrand(PublishFlvFile("a//b")), ErrBadStreamPath);
}

TEST_F(PublishFlvFileTest, NeverReplaysAFileBeingRecorded) {
  dir_.Write("live/loop.flv", FlvFile({{9, 0, body(0x17)}}));
  // A recording of a stream nobody publishes waits in its room.
  ASSERT_FALSE(runOnStrand(SaveFlv("live/loop", true)));
  // The file is there and the path has no publisher, so only the check for a running recording can
  // refuse this.
  EXPECT_EQ(runOnStrand(PublishFlvFile("live/loop")), ErrAlreadyRecording);
  std::shared_ptr<Room> room;
  // The recording's room may appear after SaveFlv has returned, so it is polled for, up to 5000
  // rounds with a 1 ms sleep.
  for (int i = 0; i < 5000 && !room; ++i) {
    room = AllRoom().Find("live/loop");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(room);
  EXPECT_FALSE(room->HasPublisher());
  FindRecording(FilePathOf("live/loop"))->Stop();
}

}  // namespace
}  // namespace halvec::record
