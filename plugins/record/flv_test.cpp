/*
 * Checks the recorder from the bottom up: finding the last timestamp in hand-made files, writing a
 * gather list in full, then recordings fed by a publisher through a room. The gather tests build
 * the expected bytes with a second encoder and compare them with what reached the file or pipe. A
 * typical recording test publishes, starts with SaveFlv, waits for the subscriber, pushes frames,
 * waits for their tags, calls Stop and waits for Running to turn false. Those waits carry the
 * tests, because the subscription, the disk writes and the closing run on other threads than the
 * test's.
 */
#include "plugins/record/flv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/flv_files.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/media.h"

namespace halvec::record {
namespace {

namespace fs = std::filesystem;
using testing::media::LogCapture;
using testing::records::Bytes;
using testing::records::FlvFile;
using testing::records::ReadTags;
using testing::records::Tag;
using testing::records::TempDir;

int openFile(const fs::path& p) { return ::open(p.c_str(), O_RDONLY); }

// The name is both the trace label and the file name in the shared directory, so two cases must
// not have the same one.
struct DurationCase {
  const char* name;
  Bytes file;
  std::uint32_t want;
};

// Overwrites the final previous-tag size, big-endian as FLV stores it: 100000 becomes 00 01 86 A0.
// The file must have at least four bytes. It is taken by value, so the caller's copy stays intact
// for the next case.
Bytes withLastSize(Bytes file, std::uint32_t size) {
  for (int i = 0; i < 4; ++i) file[file.size() - 4 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return file;
}

TEST(GetDuration, FindsTheLastTagOrGivesZero) {
  // With 11 bytes of tag header, the three tags are 15, 14 and 16 bytes long, so the right last
  // size is 16. The broken cases below replace it with 100000 (more than the whole file), 10 (less
  // than a tag header) or 14 (the size of the tag before).
  const Bytes good = FlvFile({{9, 0, {0x17, 0, 1, 2}}, {8, 23, {0xAF, 1, 9}}, {9, 4040, {0x27, 1, 0, 0, 0}}});
  // The cut case loses the 4-byte size and two body bytes. The last four bytes then end in 27 01
  // 00, which read as a size is far beyond the file, so the answer must be 0 and not a timestamp
  // taken from stray bytes.
  const DurationCase cases[] = {
      {"empty", {}, 0},
      {"shorter_than_a_size", {0, 0, 0}, 0},
      {"header_only", FlvFile({}), 0},
      {"good", good, 4040},
      {"one_audio_tag", FlvFile({{8, 77, {0xAF, 1}}}), 77},
      {"last_size_too_large", withLastSize(good, 100000), 0},
      {"last_size_into_the_tag", withLastSize(good, 10), 0},
      {"last_size_of_the_tag_before", withLastSize(good, 14), 0},
      {"cut_inside_the_last_tag", Bytes(good.begin(), good.end() - 6), 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.Write(std::string(c.name) + ".flv", c.file);
    int fd = openFile(p);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(getDuration(fd), c.want);
    ::close(fd);
  }
}

// Payload lengths that cross the 11 + 4 frame of a tag on both sides.
std::vector<AVPacket*> batchPackets() {
  std::vector<AVPacket*> packets;
  for (std::size_t len : {0u, 1u, 5u, 300u, 70000u}) {
    AVPacket* p = NewAVPacket(len % 2 ? 9 : 8);
    // An odd length gives a video tag (1, 5) and an even one an audio tag (0, 300, 70000). The
    // empty payload checks that a tag of bare header and trailer is still laid out.
    p->Payload = GetSlice(len);
    // The pattern starts from the length, so the payloads begin with 1, 5, 44 and 112, and a
    // swapped or shifted payload shows up in the comparison.
    for (std::size_t i = 0; i < len; ++i) p->Payload[i] = static_cast<std::uint8_t>(i * 7 + len);
    packets.push_back(p);
  }
  return packets;
}

// The builder's gather list for a batch, and the bytes WriteFLVTag writes for it.
struct Gathered {
  std::vector<std::uint8_t> frames;
  std::vector<asio::const_buffer> bufs;
  std::vector<iovec> iov;
  Bytes want;
};

// The gather list points into g.frames and the packets' payloads instead of holding copies. The
// packets may therefore be recycled only after the write; moving the result is fine, since a moved
// vector keeps its heap buffer.
Gathered gather(const std::vector<AVPacket*>& packets) {
  Gathered g;
  std::vector<SendPacket> batch;
  std::uint32_t ts = 0xFFFFF0;  // crosses the 24-bit wrap
  // The first packet is stamped 0xFFFFF9 and the second 0x1000002, so from the second on the
  // timestamp needs FLV's extended byte.
  for (AVPacket* p : packets) batch.push_back({ts += 9, p});
  VectorWriter want;
  for (const auto& sp : batch) EXPECT_FALSE(WriteFLVTag(want, sp));
  g.want = std::move(want.Bytes);
  FLVGather<> flv;
  EXPECT_FALSE(flv.AppendTags(batch, g.frames, g.bufs));
  // iovec has no const form; writev only reads through the pointer.
  for (const auto& b : g.bufs) g.iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
  return g;
}

TEST(WriteGather, WritesTheWholeListIntoAFile) {
  auto packets = batchPackets();
  Gathered g = gather(packets);
  TempDir dir;
  fs::path p = dir.path / "gather.flv";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(WriteGather(fd, g.iov.data(), static_cast<int>(g.iov.size())));
  ::close(fd);
  EXPECT_EQ(dir.Read("gather.flv"), g.want);
  for (AVPacket* pk : packets) pk->Recycle();
}

// Has to exist although it does nothing: SIGUSR1's default action would end the process, and an
// ignored signal would not interrupt the write.
void onSignal(int) {}

TEST(WriteGather, CarriesOnAfterShortWritesAndInterruptions) {
  // A signal that interrupts a blocked pipe write makes it return what it has
  // written so far (a cut anywhere in an entry), or EINTR when that is nothing.
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto packets = batchPackets();
  // Five tags come to 70306 payload bytes plus 5 * 15 of framing, 70381 in all. That is far more
  // than a one-page pipe holds, so the writer has to block again and again.
  Gathered g = gather(packets);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Belongs to the reader thread until it is joined; the test looks at it only after that.
  Bytes got;
  std::thread reader([&] {
    std::uint8_t buf[1500];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      // Keeps the pipe full: 70381 bytes in reads of at most 1500 take 47 reads and so over 9 ms,
      // time for many signals at one per 300 microseconds or so.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<bool> writing{true};
  // Taken here, on the thread that will call WriteGather; inside the interrupter's lambda it would
  // name the interrupter itself.
  pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  Error err = WriteGather(fds[1], g.iov.data(), static_cast<int>(g.iov.size()));
  writing = false;
  // Must come before the old handler is restored, or a late SIGUSR1 could meet the default action
  // and end the process.
  interrupter.join();
  ::close(fds[1]);
  // The reader leaves its loop when read returns 0, which needs the write end closed first;
  // joining before that close would hang.
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);
  // Checked only after both joins: leaving the test with a joinable std::thread would terminate
  // the program.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, g.want);
  for (AVPacket* pk : packets) pk->Recycle();
}

TEST(WriteGather, ReportsTheWriteError) {
  // On Linux a write to /dev/full fails with ENOSPC, which gives a disk-full error without filling
  // a disk.
  int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  std::uint8_t b[4] = {};
  iovec iov{b, sizeof b};
  Error err = WriteGather(fd, &iov, 1);
  EXPECT_EQ(err.Text(), "No space left on device");
  ::close(fd);
}

// ---- recordings through a real room ----

template <typename T>
T runOnStrand(asio::awaitable<T> aw) {
  // Blocks the calling thread until the coroutine has finished, so it must not be called from an
  // io thread the coroutine needs. An exception thrown in the coroutine comes out of get().
  return asio::co_spawn(NewStrand(), std::move(aw), asio::use_future).get();
}

// Tests f before the deadline, so f runs at least once, and once more after the last sleep. It is
// called repeatedly on the test's thread, so it should only observe.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "RTMP"; }
};

// Publishes the sequence headers and a key frame into path.
void publishStart(TestPublisher& pub, const std::string& path) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(pub.Publish(path));
  pub.Room()->SetUseTimestamp(true);
  // Both packets sent here are sequence headers; the tests push their frames themselves, once the
  // recording has subscribed.
  pub.PushVideo(testing::media::Video(1, true, 0));
  pub.PushAudio(testing::media::Audio({0xAF, 0x00, 0x12, 0x10}, 0));
}

class RecordingTest : public ::testing::Test {
 protected:
  // The recording directory is one setting for the whole process, so each test points it at its
  // own directory before it starts anything.
  void SetUp() override { SetRecordPath(dir_.path.string()); }
  TempDir dir_;
};

TEST_F(RecordingTest, RecordsHeaderThenOneTagPerPacket) {
  TestPublisher pub;
  publishStart(pub, "rec/one");
  ASSERT_FALSE(runOnStrand(SaveFlv("rec/one", false)));
  // The first recording still runs, so a second start for the same file is refused instead of
  // moving the file aside under its writer.
  EXPECT_EQ(runOnStrand(SaveFlv("rec/one", false)), ErrAlreadyRecording);
  auto rec = FindRecording(FilePathOf("rec/one"));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
  pub.PushVideo(testing::media::Video(1, false, 1000));
  pub.PushAudio(testing::media::Audio({0xAF, 0x01, 0x21}, 1010));
  pub.PushVideo(testing::media::Video(2, false, 1040));
  // Two sequence headers and three frames. They are awaited before Stop because the test does not
  // count on packets still queued at that point being written.
  ASSERT_TRUE(eventually([&] { return ReadTags(dir_.Read("rec/one.flv")).size() == 5; }));
  rec->Stop();
  ASSERT_TRUE(eventually([&] { return !rec->Running(); }));
  EXPECT_FALSE(rec->WriteError());

  Bytes file = dir_.Read("rec/one.flv");
  ASSERT_GE(file.size(), 13u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), Bytes(FLVHeader.begin(), FLVHeader.end()));
  auto tags = ReadTags(file);
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0].type, 9);  // the AVC sequence header first
  EXPECT_EQ(tags[0].ts, 0u);
  // The first frame, pushed at 1000, lands at 1 and the others keep their distance from it: 1010
  // becomes 11 and 1040 becomes 41.
  EXPECT_EQ(tags[1].ts, 1u);   // the key frame
  EXPECT_EQ(tags[2].type, 8);  // audio header
  EXPECT_EQ(tags[3].ts, 11u);  // audio on the video's timeline
  EXPECT_EQ(tags[4].ts, 41u);
  // Stopped again: still "success" through the entry that stays.
  EXPECT_TRUE(FindRecording(FilePathOf("rec/one")));
  pub.Close();
}

// The recording keeps the publisher's onMetaData: as the file's first tag,
// and again where the publisher sent a new one (at timestamp 0 as well).
TEST_F(RecordingTest, RecordsThePublishersMetaData) {
  TestPublisher pub;
  publishStart(pub, "rec/meta");
  Bytes meta = {0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 0, 0, 0, 9};
  AVPacket* m = NewAVPacket(18);
  m->Payload = SliceOf(meta);
  pub.PushMetaData(m);
  ASSERT_FALSE(runOnStrand(SaveFlv("rec/meta", false)));
  auto rec = FindRecording(FilePathOf("rec/meta"));
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
  pub.PushVideo(testing::media::Video(1, false, 1000));
  pub.PushAudio(testing::media::Audio({0xAF, 0x01, 0x21}, 1010));
  // A copy, because meta is changed in place for the second packet and the final checks need both
  // versions.
  const Bytes first = meta;
  meta.back() = 8;
  m = NewAVPacket(18);
  m->Payload = SliceOf(meta);
  pub.PushMetaData(m);
  ASSERT_TRUE(eventually([&] { return ReadTags(dir_.Read("rec/meta.flv")).size() == 6; }));
  rec->Stop();
  ASSERT_TRUE(eventually([&] { return !rec->Running(); }));
  auto tags = ReadTags(dir_.Read("rec/meta.flv"));
  ASSERT_EQ(tags.size(), 6u);
  EXPECT_EQ(tags[0].type, 18);
  EXPECT_EQ(tags[0].ts, 0u);
  EXPECT_EQ(tags[0].body, first);
  EXPECT_EQ(tags[1].type, 9);  // then the headers and the stream
  EXPECT_EQ(tags[5].type, 18);
  EXPECT_EQ(tags[5].ts, 0u);  // at 0 like the first: readers take it as the description
  EXPECT_EQ(tags[5].body, meta);
  pub.Close();
}

TEST_F(RecordingTest, AppendContinuesTheFileTimelineOnBothTracks) {
  dir_.Write("rec/app.flv", FlvFile({{9, 0, {0x17, 0, 1, 2}}, {9, 60000, {0x17, 1, 0, 0, 0}}}));
  TestPublisher pub;
  publishStart(pub, "rec/app");
  ASSERT_FALSE(runOnStrand(SaveFlv("rec/app", true)));
  auto rec = FindRecording(FilePathOf("rec/app"));
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
  pub.PushVideo(testing::media::Video(1, false, 500));
  pub.PushAudio(testing::media::Audio({0xAF, 0x01, 0x21}, 520));
  pub.PushVideo(testing::media::Video(2, false, 540));
  // The two tags already in the file plus five new ones.
  ASSERT_TRUE(eventually([&] { return ReadTags(dir_.Read("rec/app.flv")).size() == 7; }));
  rec->Stop();
  ASSERT_TRUE(eventually([&] { return !rec->Running(); }));

  Bytes file = dir_.Read("rec/app.flv");
  // The search starts at the second byte so that the file's own header does not match.
  EXPECT_EQ(std::search(file.begin() + 1, file.end(), FLVHeader.begin(), FLVHeader.begin() + 9), file.end())
      << "a second file header";
  auto tags = ReadTags(file);
  ASSERT_EQ(tags.size(), 7u);
  std::vector<std::uint32_t> stamps;
  // Skips the two old tags. The new ones are a fresh recording's times plus the 60000 the file
  // ended at: frames at 500, 520 and 540 would be 1, 21 and 41, and become 60001, 60021 and 60041.
  for (std::size_t i = 2; i < tags.size(); ++i) stamps.push_back(tags[i].ts);
  // Video header, key frame, audio header, audio, video: all from 60000 on, on one timeline.
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{60000, 60001, 60001, 60021, 60041}));
  pub.Close();
}

TEST_F(RecordingTest, TheFileHeaderNamesTheTracksTheStreamHas) {
  struct Case {
    const char* path;
    bool audio, video;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"tracks/audio", true, false, kFLVHeaderAudio},
      {"tracks/video", false, true, kFLVHeaderVideo},
      {"tracks/both", true, true, kFLVHeaderAudio | kFLVHeaderVideo},
      {"tracks/none", false, false, kFLVHeaderAudio | kFLVHeaderVideo},  // nothing told yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestPublisher pub;
    ASSERT_TRUE(pub.Publish(c.path));
    pub.Room()->SetUseTimestamp(true);
    if (c.video) {
      pub.PushVideo(testing::media::Video(1, true, 0));
      pub.PushVideo(testing::media::Video(1, false, 40));
    }
    if (c.audio) {
      pub.PushAudio(testing::media::Audio({0xAF, 0x00, 0x12, 0x10}, 0));
      for (std::uint32_t ts = 0; ts <= 1100; ts += 100) pub.PushAudio(testing::media::Audio({0xAF, 0x01, 0x21}, ts));
    }
    // The tracks are pushed before the start because the header is written then, from what the
    // stream has shown so far. That is also why Stop may follow at once, without waiting for a
    // subscriber or a tag.
    ASSERT_FALSE(runOnStrand(SaveFlv(c.path, false)));
    auto rec = FindRecording(FilePathOf(c.path));
    rec->Stop();
    ASSERT_TRUE(eventually([&] { return !rec->Running(); }));
    Bytes file = dir_.Read(std::string(c.path) + ".flv");
    ASSERT_GE(file.size(), 13u);
    auto want = FLVHeaderFor(c.flags);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), Bytes(want.begin(), want.end()));
    pub.Close();
  }
}

TEST_F(RecordingTest, AppendToAMissingFileWritesTheHeaderFirst) {
  TestPublisher pub;
  publishStart(pub, "new/app");
  ASSERT_FALSE(runOnStrand(SaveFlv("new/app", true)));
  auto rec = FindRecording(FilePathOf("new/app"));
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
  pub.PushVideo(testing::media::Video(1, false, 100));
  // Two tags, not three: the video header and the key frame. The audio header was published too,
  // but no audio frame follows it here, and in the recordings above it comes just before the first
  // audio frame.
  ASSERT_TRUE(eventually([&] { return ReadTags(dir_.Read("new/app.flv")).size() == 2; }));
  rec->Stop();
  ASSERT_TRUE(eventually([&] { return !rec->Running(); }));
  Bytes file = dir_.Read("new/app.flv");
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), Bytes(FLVHeader.begin(), FLVHeader.end()));
  pub.Close();
}

TEST_F(RecordingTest, RefusesBadPathsAndReportsOpenErrors) {
  EXPECT_EQ(runOnStrand(SaveFlv("../x", false)), ErrBadStreamPath);
  // The place "../x" would have led to, one level above the recording directory.
  EXPECT_FALSE(fs::exists(dir_.path.parent_path() / "x.flv"));
  dir_.Write("blocked", {1});  // a file where the directory would go
  Error err = runOnStrand(SaveFlv("blocked/x", false));
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find("open "), std::string::npos) << err.Text();
  // A start that failed leaves no entry behind.
  EXPECT_FALSE(FindRecording(FilePathOf("blocked/x")));
}

TEST_F(RecordingTest, AFailedWriteEndsThatRecordingWithOneLineOthersGoOn) {
  LogCapture log;
  TestPublisher pub;
  publishStart(pub, "rec/full");
  // Two recordings of one room: one on a disk that is full, one on a good file.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Built directly instead of through SaveFlv, so that it writes to the given descriptor. The
  // recording takes the descriptor over, so the test does not close it.
  auto bad = std::make_shared<Recording>("/dev/full", full, 0, NewStrand());
  bad->Start("rec/full");
  ASSERT_FALSE(runOnStrand(SaveFlv("rec/full", false)));
  auto good = FindRecording(FilePathOf("rec/full"));
  // Both must have joined before the frames are pushed, since the good file is expected to hold
  // every one of them.
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 2; }));
  std::uint32_t ts = 1000;
  // Frames 0 and 25 are key frames, the rest are not; the timestamps run from 1040 to 3000.
  for (int i = 0; i < 50; ++i) pub.PushVideo(testing::media::Video(i % 25 ? 2 : 1, false, ts += 40));
  ASSERT_TRUE(eventually([&] { return !bad->Running(); }));
  EXPECT_EQ(bad->WriteError().Text(), "No space left on device");
  // One video header and 50 frames; with no audio frame there is no audio header in the count.
  ASSERT_TRUE(eventually([&] { return ReadTags(dir_.Read("rec/full.flv")).size() == 51; }));
  EXPECT_TRUE(good->Running());
  // The failed recording has left the room, while the good one is still subscribed.
  EXPECT_EQ(pub.Room()->SubscriberCount(), 1u);

  int lines = 0;
  for (const auto& l : log.Lines())
    lines += l.find("record /dev/full failed: No space left on device") != std::string::npos;
  EXPECT_EQ(lines, 1);
  good->Stop();
  ASSERT_TRUE(eventually([&] { return !good->Running(); }));
  pub.Close();
}

}  // namespace
}  // namespace halvec::record
