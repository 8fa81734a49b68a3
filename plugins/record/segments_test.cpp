/*
 * Tests segment recordings at two levels: parsing, naming and expiry on fixed values and temporary
 * directories, then whole recordings through a real room. In the second part the fixture's
 * record() publishes a stream with known timestamps, records it and returns what it sent on the
 * recording's timeline. The tests compare that with the tags read back from the segment files or
 * received by a player. Recordings run beside the test thread, so the tests poll for a state with
 * a time limit before they check it. The record path and the end hooks are process-wide, and the
 * fixture sets both up for each of its tests.
 */
#include "plugins/record/segments.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "halvec/access.h"
#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/flv_files.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/media.h"
#include "plugins/record/flv.h"
#include "plugins/record/publisher.h"
#include "plugins/record/routes.h"

namespace halvec::record {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::records::Bytes;
using testing::records::FlvFile;
using testing::records::ReadTags;
using testing::records::TempDir;

// Runs a coroutine to its end from plain test code: get() blocks the calling thread for the result
// and rethrows an exception the coroutine let out.
template <typename T>
T runOnStrand(asio::awaitable<T> aw) {
  return asio::co_spawn(NewStrand(), std::move(aw), asio::use_future).get();
}

TEST(ParseDurationText, WholeNumbersWithAUnit) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  // "20" fails because a duration needs its unit, "20S" because case counts, and the row of nines
  // because it does not fit in 64 bits.
  const Case cases[] = {
      {"20s", true, 20000},  {"500ms", true, 500},    {"15m", true, 900000},
      {"2h", true, 7200000}, {"7d", true, 604800000}, {"0s", true, 0},
      {"20", false, 0},      {"s", false, 0},         {"1.5s", false, 0},
      {"-3s", false, 0},     {"20 s", false, 0},      {"20S", false, 0},
      {"", false, 0},        {"3w", false, 0},        {"99999999999999999999s", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that "0s" passes only if a zero was really written.
    milliseconds got{-1};
    Error err = ParseDurationText(c.text, got);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(got.count(), c.ms);
    }
  }
}

TEST(ParseByteSize, BytesWithAnOptionalUnit) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  // The unit is optional here, unlike for durations, so "500000" is good. A unit without a number
  // is not.
  const Case cases[] = {
      {"500000", true, 500000},  {"700MB", true, 700000000}, {"10GiB", true, 10ull << 30},
      {"3kB", true, 3000},       {"2KiB", true, 2048},       {"1TB", true, 1000000000000},
      {"5B", true, 5},           {"10gb", false, 0},         {"1.5GB", false, 0},
      {"GB", false, 0},          {"-1", false, 0},           {"", false, 0},
      {"20000000TiB", false, 0},  // past 2^64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t got = 0;
    Error err = ParseByteSize(c.text, got);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(got, c.bytes);
    }
  }
}

// A UTC time from its calendar parts: year, month, day, hour, minute, second, millisecond.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(SegmentName, SortableUtcToTheMillisecondAndReadBack) {
  const auto t = at(2027, 1, 2, 10, 15, 0, 123);
  EXPECT_EQ(SegmentName(t), "20270102T101500.123Z");
  // 7 ms must be written "007": without the zeros the names would not sort by time.
  EXPECT_EQ(SegmentName(at(1999, 12, 31, 23, 59, 59, 7)), "19991231T235959.007Z");
  EXPECT_LT(SegmentName(t), SegmentName(t + 1ms));
  // The step from 09:59:59.999 to 10:00 changes nearly every digit of the time, and text order
  // must still follow time order.
  EXPECT_LT(SegmentName(at(2027, 1, 2, 9, 59, 59, 999)), SegmentName(at(2027, 1, 2, 10, 0, 0, 0)));
  auto back = ParseSegmentName("20270102T101500.123Z.flv");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Each name breaks one rule: no ending, no milliseconds, a name of another kind, month 13, 30
  // February, hour 24, a letter among the digits, a dash for the T, and an ending in capitals.
  for (const char* bad : {"20270102T101500.123Z", "20270102T101500Z.flv", "test.flv", "20271302T101500.123Z.flv",
                          "20270230T101500.123Z.flv", "20270102T241500.123Z.flv", "2027010xT101500.123Z.flv",
                          "20270102-101500.123Z.flv", "20270102T101500.123Z.FLV"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSegmentName(bad));
  }
}

TEST(ExpiredSegments, OldestFirstNeverTheCurrentOrNewer) {
  const auto t0 = at(2027, 1, 2, 10, 0, 0, 0);
  auto seg = [&](int minute, std::uint64_t size) {
    auto start = t0 + std::chrono::minutes(minute);
    return SegmentFile{SegmentName(start) + ".flv", start, size};
  };
  const std::vector<SegmentFile> list = {seg(0, 100), seg(1, 100), seg(2, 100), seg(3, 100)};
  // At this moment the four segments began 210, 150, 90 and 30 seconds ago, which the age cases
  // below count on.
  const auto now = t0 + std::chrono::minutes(3) + 30s;
  struct Case {
    const char* name;
    SegmentSettings s;
    std::string current;
    std::vector<std::string> want;
  };
  auto names = [&](std::initializer_list<int> idx) {
    std::vector<std::string> out;
    for (int i : idx) out.push_back(list[static_cast<std::size_t>(i)].Name);
    return out;
  };
  // The settings are given as Duration, DeleteAfter, MaxBytes. In "age_then_bytes" the first
  // segment goes by age (210 s against 180 s) and leaves 300 bytes. The next two go by size, down
  // to 100, and the walk stops at the current one. In "bytes_fit" the total equals the bound,
  // which is not over it.
  const Case cases[] = {
      {"nothing_set", {1000ms, 0ms, 0}, list[3].Name, {}},
      {"older_than_two_minutes", {1000ms, 120000ms, 0}, list[3].Name, names({0, 1})},
      {"everything_old_but_the_current", {1000ms, 1000ms, 0}, list[3].Name, names({0, 1, 2})},
      {"current_in_the_middle_keeps_it_and_newer", {1000ms, 1000ms, 0}, list[1].Name, names({0})},
      {"bytes_over_250", {1000ms, 0ms, 250}, list[3].Name, names({0, 1})},
      {"bytes_fit", {1000ms, 0ms, 400}, list[3].Name, {}},
      {"bytes_never_the_current", {1000ms, 0ms, 1}, list[3].Name, names({0, 1, 2})},
      {"no_current_all_may_go", {1000ms, 1000ms, 0}, "", names({0, 1, 2, 3})},
      {"age_then_bytes", {1000ms, 180000ms, 150}, list[3].Name, names({0, 1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpiredSegments(list, c.s, now, c.current), c.want);
  }
}

TEST(ListSegments, OnlySegmentFilesOldestFirst) {
  TempDir dir;
  // The later segment is written first, so the order of creation is not the order expected.
  dir.Write("s/20270102T101520.000Z.flv", FlvFile({}));
  dir.Write("s/20270102T101500.000Z.flv", Bytes(100, 1));
  dir.Write("s/other.flv", FlvFile({}));
  std::filesystem::create_directories(dir.path / "s/20270102T101540.000Z.flv");  // a directory, not a segment
  auto got = ListSegments((dir.path / "s/").string());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "20270102T101500.000Z.flv");
  EXPECT_EQ(got[0].Size, 100u);
  EXPECT_EQ(got[1].Name, "20270102T101520.000Z.flv");
  EXPECT_TRUE(HasSegments((dir.path / "s/").string()));
  EXPECT_FALSE(HasSegments((dir.path / "none/").string()));
  EXPECT_TRUE(ListSegments((dir.path / "none/").string()).empty());
}

TEST(ExpireAllSegments, EveryStreamPathKeepsTheSegmentBeingWrittenAndOtherFiles) {
  TempDir dir;
  // Two hours back, so that these names sort before that of any segment recorded during the test.
  const auto old = system_clock::now() - std::chrono::hours(2);
  auto name = [&](int minute) { return SegmentName(old + std::chrono::minutes(minute)) + ".flv"; };
  for (const char* stream : {"live/a/", "deep/er/still/b/"}) {
    for (int m : {0, 1, 2}) dir.Write(stream + name(m), FlvFile({}));
  }
  dir.Write("live/a.flv", FlvFile({}));         // a whole file is never expired
  dir.Write("live/a/notes.flv", FlvFile({}));   // nor a file of another name
  dir.Write("live/c/" + name(0), FlvFile({}));  // a stream path's only segment is its newest
  TempDir outside;                              // a link out of the tree is not followed
  for (int m : {0, 1, 2}) outside.Write("x/" + name(m), FlvFile({}));
  std::filesystem::create_directory_symlink(outside.path / "x", dir.path / "live/out");
  // live/a records now (a recording of a path nobody publishes waits in its
  // room), into a segment of its own; a byte is too little for any segment.
  SetRecordPath(dir.path.string());
  // Every FLV file has at least its 13-byte header, so with this bound each segment that is not
  // protected must go.
  const SegmentSettings s{1000ms, 0ms, 1};
  // Segments of an hour, so that no cut happens during the test. An empty Error converts to false
  // and means success, hence ASSERT_FALSE.
  ASSERT_FALSE(runOnStrand(SaveFlv("live/a", false, {std::chrono::hours(1), 0ms, 0})));
  auto left = [&](const std::string& d) {
    std::vector<std::string> out;
    for (const auto& f : ListSegments((dir.path / d).string() + "/")) out.push_back(f.Name);
    return out;
  };
  // The names sort by time, so the last one is the segment the recording has just begun.
  const auto writing = left("live/a").back();
  ExpireAllSegments(dir.path.string(), s);
  EXPECT_EQ(left("live/a"), std::vector<std::string>{writing});
  EXPECT_TRUE(left("deep/er/still/b").empty());
  EXPECT_TRUE(left("live/c").empty());
  auto rec = FindRecording(FilePathOf("live/a"));
  rec->Stop();
  // Stop() does not wait for the recording to end, and while it still runs its segment would be
  // kept. The loop gives it up to 5000 short sleeps.
  for (int i = 0; i < 5000 && rec->Running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(rec->Running());
  // Stopped, its last segment goes by the rules like any other.
  ExpireAllSegments(dir.path.string(), s);
  EXPECT_TRUE(left("live/a").empty());
  // The sweep would have emptied this directory had it gone through the link.
  EXPECT_EQ(ListSegments((outside.path / "x/").string()).size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "live/a.flv"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "live/a/notes.flv"));
  // Nothing set, nothing goes.
  dir.Write("live/a/" + name(0), FlvFile({}));
  // A segment length alone sets no limit: with DeleteAfter and MaxBytes both zero even a segment
  // two hours old stays.
  ExpireAllSegments(dir.path.string(), {1000ms, 0ms, 0});
  EXPECT_EQ(left("live/a").size(), 1u);
}

// ---- recordings in segments through a real room ----

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit right if the system time is changed. The condition is tried
  // before the deadline is looked at, so it gets at least one chance.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Pushed by record() before the recording starts, and expected unchanged as the first tag of every
// segment.
const Bytes kMeta = {0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 0, 0, 0, 9};

// One audio or video packet reduced to what the tests compare: the FLV tag type (8 audio, 9
// video), the timestamp and whether it is a key frame. All three take part in the comparison.
struct Sent {
  std::uint8_t type;
  std::uint32_t ts;
  bool key;
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by its name and uses it in failure messages: a key frame at 501 prints as
// "9@501k".
void PrintTo(const Sent& s, std::ostream* os) { *os << int(s.type) << "@" << s.ts << (s.key ? "k" : ""); }

// The lists equal, or where they part.
void expectSame(const std::vector<Sent>& got, const std::vector<Sent>& want) {
  EXPECT_EQ(got.size(), want.size());
  // With both ends given, mismatch() stops at the end of the shorter list, so lists of different
  // length are compared without running past either.
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g != got.end() || w != want.end()) {
    ADD_FAILURE() << "first difference at " << (g - got.begin()) << ": got "
                  << (g != got.end() ? ::testing::PrintToString(*g) : "end") << ", want "
                  << (w != want.end() ? ::testing::PrintToString(*w) : "end");
  }
}

class SegmentRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRecordPath(dir_.path.string());
    // The lock is there because the hook is called by the recording while the test thread reads
    // the same lists.
    OnRecordEndHooks.AddHook([this](const RecordEnd& e) {
      // Recordings of other tests may still be ending.
      if (!e.StreamPath.starts_with("seg/")) return;
      std::lock_guard lk(mu_);
      ended_.push_back(e.File);
      endedBytes_.push_back(e.Bytes);
    });
  }
  // The hook holds a pointer to this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { OnRecordEndHooks.Clear(); }

  // Publishes the description and both headers, records path in segments of
  // `seg`, then a stream of `seconds`: a key frame every 500 ms, a picture
  // every 100 ms, a sound 20 ms after each picture. Returns what went out
  // after the headers, on the recording's timeline (the first key frame at 1).
  std::vector<Sent> record(const std::string& path, SegmentSettings seg, int seconds, bool append = false) {
    // The description and headers are pushed before SaveFlv, so the room already has them when the
    // recording joins.
    testing::media::TestPublisher pub;
    EXPECT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    AVPacket* m = NewAVPacket(18);
    m->Payload = SliceOf(kMeta);
    pub.PushMetaData(m);
    pub.PushVideo(testing::media::Video(1, true, 0));
    pub.PushAudio(testing::media::Audio({0xAF, 0x00, 0x12, 0x10}, 0));
    // Where an appended recording's timeline goes on: the newest segment's end.
    const std::uint32_t appendedTo = append ? lastTimestamp(path) : 0;
    EXPECT_FALSE(runOnStrand(SaveFlv(path, append, seg)));
    rec_ = FindRecording(FilePathOf(path));
    // Packets pushed before the recording has joined the room could be missing from its files, so
    // the stream waits for it.
    EXPECT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
    std::vector<Sent> sent;
    constexpr std::uint32_t kBase = 1000;  // the room time of the first key frame
    // The end is included: with 4 seconds, t runs from 1000 to 5000. That makes 41 pictures, the
    // last a key frame at 4001 on the recording's timeline, with its sound at 4021.
    for (std::uint32_t t = kBase; t <= kBase + 1000u * seconds; t += 100) {
      const bool key = (t - kBase) % 500 == 0;
      pub.PushVideo(testing::media::Video(key ? 1 : 2, false, t));
      sent.push_back({9, t - kBase + 1, key});
      pub.PushAudio(testing::media::Audio({0xAF, 0x01, 0x21}, t + 20));
      sent.push_back({8, t - kBase + 21, false});
      // A pace the recording keeps up with, so that nothing is dropped.
      if (t % 1000 == 0) std::this_thread::sleep_for(5ms);
    }
    // sent counts from 1 in every run, while an appended recording goes on from the old end: 1021
    // + 1021 = 2042 in the append test.
    const std::uint32_t last = sent.back().ts + appendedTo;
    // Waits until the last sound is in the file. Stopping earlier could cut off packets that the
    // tests expect.
    EXPECT_TRUE(eventually([&] { return lastTimestamp(path) == last; })) << lastTimestamp(path);
    rec_->Stop();
    EXPECT_TRUE(eventually([&] { return !rec_->Running(); }));
    EXPECT_FALSE(rec_->WriteError());
    pub.Close();
    return sent;
  }

  std::vector<std::filesystem::path> segmentFiles(const std::string& path) {
    std::vector<std::filesystem::path> out;
    std::string d = SegmentDirOf(path);
    for (const auto& s : ListSegments(d)) out.push_back(std::filesystem::path(d) / s.Name);
    return out;
  }
  Bytes read(const std::filesystem::path& p) { return dir_.Read(std::filesystem::relative(p, dir_.path).string()); }
  // Reads the newest segment from disk on each call. It gives 0 while there is no file or no tag
  // yet, so a polling caller simply tries again.
  std::uint32_t lastTimestamp(const std::string& path) {
    auto files = segmentFiles(path);
    if (files.empty()) return 0;
    auto tags = ReadTags(read(files.back()));
    return tags.empty() ? 0 : tags.back().ts;
  }
  // Every audio and video tag but the sequence headers, over all segments in order.
  std::vector<Sent> mediaTags(const std::string& path) {
    std::vector<Sent> out;
    for (const auto& f : segmentFiles(path)) {
      for (const auto& t : ReadTags(read(f))) {
        // In these AVC and AAC tags a second byte of 0 marks a sequence header. The size test
        // keeps body[1] and body[0] in bounds.
        if (t.type == 18 || t.body.size() < 2 || t.body[1] == 0) continue;
        // The upper four bits of a video tag's first byte are the frame type, and 1 is a key
        // frame.
        out.push_back({t.type, t.ts, t.type == 9 && t.body[0] >> 4 == 1});
      }
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Recording> rec_;
  // Guards ended_ and endedBytes_, which are filled together: the same index in both is the same
  // segment.
  std::mutex mu_;
  std::vector<std::string> ended_;
  std::vector<std::uint64_t> endedBytes_;
};

TEST_F(SegmentRecordingTest, CutsAtTheFirstKeyFrameAfterTheDurationEachAFileOfItsOwn) {
  const auto sent = record("seg/cut", {1000ms, 0ms, 0}, 4);
  const auto files = segmentFiles("seg/cut");
  // Key frames at 1, 501, 1001, ...: each segment is cut at the first one a
  // second or more after its start.
  ASSERT_EQ(files.size(), 5u);
  // A length of 1000 ms passes over the key frame at 501 and cuts at 1001, exactly 1000 after the
  // start at 1, and so on to 4001.
  const std::uint32_t starts[] = {1, 1001, 2001, 3001, 4001};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    Bytes file = read(files[i]);
    ASSERT_GE(file.size(), 13u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), Bytes(FLVHeader.begin(), FLVHeader.end()));
    auto tags = ReadTags(file);
    ASSERT_GE(tags.size(), 4u);
    // The description at 0, then the headers, then a key frame.
    EXPECT_EQ(tags[0].type, 18);
    EXPECT_EQ(tags[0].ts, 0u);
    EXPECT_EQ(tags[0].body, kMeta);
    // The video header before the first picture, the audio header before the first sound.
    std::size_t first = 1;
    while (first < tags.size() && tags[first].body[1] == 0) ++first;
    // Stops the test here if there are only headers, before tags[first] is read.
    ASSERT_LT(first, tags.size());
    EXPECT_EQ(tags[1].type, 9);
    EXPECT_EQ(tags[1].body[1], 0);
    // Searched for rather than expected at a fixed place, since only its position before the first
    // sound matters.
    auto sound = std::find_if(tags.begin(), tags.end(), [](const auto& t) { return t.type == 8; });
    ASSERT_NE(sound, tags.end());
    EXPECT_EQ(sound->body[1], 0) << "the audio header";
    EXPECT_EQ(tags[first].type, 9);
    EXPECT_EQ(tags[first].body[0] >> 4, 1) << "a key frame first";
    EXPECT_EQ(tags[first].ts, starts[i]);
    if (i > 0) {
      EXPECT_EQ(tags[1].ts, starts[i]);  // the headers where the segment starts
      // The segment that starts at 1001 ends with the sound of the picture at 1901, which is 1921,
      // or 2001 - 80. The last segment ends with the sound of its only picture, 4021.
      EXPECT_EQ(tags.back().ts, i + 1 < files.size() ? starts[i + 1] - 80 : 4001u + 20u);
    }
  }
  // Together: every packet once, in order, on one timeline.
  expectSame(mediaTags("seg/cut"), sent);
  // One end per segment, in order, the last when the recording stopped.
  std::lock_guard lk(mu_);
  ASSERT_EQ(ended_.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(ended_[i], files[i].string());
    // The reported size leaves out the 13 bytes of FLVHeader at the front of each file.
    EXPECT_EQ(endedBytes_[i], std::filesystem::file_size(files[i]) - FLVHeader.size()) << "the tags it wrote";
  }
}

TEST_F(SegmentRecordingTest, MaxBytesRemovesTheOldestButNeverTheOneBeingWritten) {
  // Three seconds give cuts at 1001, 2001 and 3001, so four segments are written in all.
  record("seg/bytes", {1000ms, 0ms, 1}, 3);
  // Every finished segment is over a byte: only the last is left.
  const auto files = segmentFiles("seg/bytes");
  ASSERT_EQ(files.size(), 1u);
  auto tags = ReadTags(read(files[0]));
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back().ts, 3021u);
  std::lock_guard lk(mu_);
  // The removed segments reported their end too, so the hook has seen all four.
  EXPECT_EQ(ended_.size(), 4u);
}

TEST_F(SegmentRecordingTest, TheListShowsSegmentsAndTheReplayPlaysThemAsOneStream) {
  const auto sent = record("seg/play", {1000ms, 0ms, 0}, 2);
  const auto files = segmentFiles("seg/play");
  ASSERT_EQ(files.size(), 3u);
  auto [list, err] = tree(RecordPath(), 0);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 3u);
  // tree() returns entries in listing order, and the loop below needs them by time.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  const std::uint32_t firsts[] = {1, 1001, 2001};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].Path);
    EXPECT_EQ(list[i].Path, "seg/play/" + files[i].filename().string());
    ASSERT_TRUE(list[i].Segment);
    EXPECT_EQ(list[i].Segment->StreamPath, "seg/play");
    EXPECT_EQ(list[i].Segment->FirstTimestamp, firsts[i]);
    EXPECT_EQ(list[i].Segment->StartTime, *ParseSegmentName(files[i].filename().string()));
  }
  // The duration is the last timestamp on the whole recording's timeline, not the segment's
  // length: less its FirstTimestamp of 2001, this segment lasts 20 ms.
  EXPECT_EQ(list.back().Duration, 2021u);
  auto body = ListBody({list.front()}, Error());
  EXPECT_NE(body.find(R"("Duration":)"), std::string::npos);
  EXPECT_NE(body.find(R"("StreamPath":"seg/play","StartTime":")"), std::string::npos) << body;

  asio::io_context ioc;
  testing::media::TestSubscriber player("player");
  player.out.WantsMetaData = true;
  player.Start(ioc, "seg/play");
  // The player needs a thread of its own because the replay below blocks this one. run_for()
  // bounds the test if the player never ends.
  std::thread t([&] { ioc.run_for(10s); });
  while (!AllRoom().Find("seg/play") || AllRoom().Find("seg/play")->SubscriberCount() == 0) std::this_thread::yield();
  // The player is in the room by now, so it misses nothing from the start. ErrEOF is how a replay
  // that has played everything returns.
  EXPECT_EQ(runOnStrand(PublishFlvFile("seg/play")), ErrEOF);
  t.join();
  ASSERT_TRUE(player.finished);
  // One description, one pair of headers, then every packet once on one
  // increasing timeline (the player's starts at 1, as the recording's did).
  std::vector<Sent> media;
  int metas = 0, headers = 0;
  for (const auto& s : player.got) {
    if (s.type == 18) {
      ++metas;
    } else if (s.avcSequence || s.aacSequence) {
      ++headers;
    } else {
      // The key flag is set to false here and in the expected list, so only types and timestamps
      // are compared.
      media.push_back({s.type, s.ts, false});
    }
  }
  EXPECT_EQ(metas, 1);
  EXPECT_EQ(headers, 2) << "a segment's headers go out again only when they change";
  std::vector<Sent> want;
  for (const auto& s : sent) want.push_back({s.type, s.ts, false});
  // The sound after the last picture is pushed just before the replay closes
  // its room, which may end the player before it is written.
  if (media.size() + 1 == want.size() && want.back().type == 8) want.pop_back();
  expectSame(media, want);
}

TEST_F(SegmentRecordingTest, AppendGoesOnFromTheNewestSegment) {
  record("seg/app", {1000ms, 0ms, 0}, 1);
  const std::uint32_t end = lastTimestamp("seg/app");
  // One second of stream gives key frames at 1, 501 and 1001, so two segments, the second ending
  // with the sound at 1021.
  ASSERT_EQ(end, 1021u);
  std::this_thread::sleep_for(2ms);  // a name of its own
  record("seg/app", {1000ms, 0ms, 0}, 1, true);
  const auto files = segmentFiles("seg/app");
  ASSERT_EQ(files.size(), 4u);
  // The first run left two segments, so index 2 is the first one of the appended run.
  auto tags = ReadTags(read(files[2]));
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[1].ts, end) << "the video header where the file before ended";
  EXPECT_EQ(lastTimestamp("seg/app"), end + 1021u);
}

TEST_F(SegmentRecordingTest, TheSegmentBeingWrittenCannotBeDeletedAFinishedOneCan) {
  testing::media::TestPublisher pub;
  ASSERT_TRUE(pub.Publish("seg/del"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(testing::media::Video(1, true, 0));
  ASSERT_FALSE(runOnStrand(SaveFlv("seg/del", false, {1000ms, 0ms, 0})));
  auto running = FindRecording(FilePathOf("seg/del"));
  ASSERT_TRUE(eventually([&] { return pub.Room()->SubscriberCount() == 1; }));
  // Key frames at 1, 501 and 1001 on the recording's timeline. The third begins a second segment,
  // which leaves the first finished while the recording still runs.
  for (std::uint32_t t = 0; t <= 1000; t += 500) pub.PushVideo(testing::media::Video(1, false, 1000 + t));
  // Waits for the tag as well as for the file, so that the second segment has its key frame
  // written before the deletions are tried.
  ASSERT_TRUE(eventually([&] { return segmentFiles("seg/del").size() == 2 && lastTimestamp("seg/del") == 1001; }));
  const auto files = segmentFiles("seg/del");
  EXPECT_EQ(runOnStrand(RemoveRecording(files[1].string())), ErrAlreadyRecording);
  // An empty Error: the finished segment is removed although its stream path is still being
  // recorded.
  EXPECT_FALSE(runOnStrand(RemoveRecording(files[0].string())));
  EXPECT_EQ(segmentFiles("seg/del"), std::vector<std::filesystem::path>{files[1]});
  running->Stop();
  ASSERT_TRUE(eventually([&] { return !running->Running(); }));
  // The same file that was refused above. The wait for Running() to turn false makes the outcome
  // certain.
  EXPECT_FALSE(runOnStrand(RemoveRecording(files[1].string())));  // finished now
  pub.Close();
}

}  // namespace
}  // namespace halvec::record
