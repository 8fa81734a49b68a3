/*
 * Checks the summary from its time format up to the task that collects it. The first part runs
 * tables of times through the formatter and parser; the next writes summaries with ToJSON,
 * compares exact text and reads it back with FromJSON, errors included. The last part drives a
 * SummaryTask on an io_context with a FakeSource whose network figures encode the collection
 * number, so a snapshot can be traced to the collection that made it. Tests that set TZ change the
 * whole process and call tzset after each change; the hook tests share hookTimeline and clear it
 * when done.
 */
#include "halvec/summary/summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "halvec/hook.h"
#include "halvec/publisher.h"
#include "halvec/testing/case_name.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using namespace std::chrono;
using testing::media::LogCapture;
using testing::media::TestSubscriber;

// Takes its parts as UTC and builds the instant by calendar arithmetic, so TZ has no say in it; h,
// mi, s and ns are simply added to the start of the day.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  sys_days day = year{y} / month{mo} / std::chrono::day{d};
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + hours(h) +
                                                                        minutes(mi) + seconds(s) + nanoseconds(ns)));
}

// ---------------------------------------------------------------- RFC 3339

struct TimeCase {
  const char* name;
  system_clock::time_point t;
  // Seconds east of UTC: 19800 is +05:30 and -28800 is -08:00.
  int offset;
  const char* want;
};

class RFC3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RFC3339, Formats) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
}

// Uses the formatter's table the other way round: parsing want, offset included, must give t
// again, down to the nanosecond.
TEST_P(RFC3339, ReadsBackTheSameInstant) {
  const TimeCase& c = GetParam();
  auto t = ParseRFC3339(c.want);
  ASSERT_TRUE(t) << c.want;
  EXPECT_EQ(*t, c.t);
}

struct BadTimeCase {
  const char* name;
  const char* text;
};

class RFC3339Malformed : public ::testing::TestWithParam<BadTimeCase> {};

TEST_P(RFC3339Malformed, IsRefused) { EXPECT_FALSE(ParseRFC3339(GetParam().text)) << GetParam().text; }

// Some cases break the shape of the text, others have the right shape but a value no time can
// have, such as 30 February or hour 24. The year 1500 is a real date, but a 64-bit count of
// nanoseconds from 1970 reaches back no further than 1677.
INSTANTIATE_TEST_SUITE_P(
    Cases, RFC3339Malformed,
    ::testing::Values(BadTimeCase{"NoSuchDay", "2024-02-30T00:00:00Z"}, BadTimeCase{"Hour24", "2024-03-05T24:00:00Z"},
                      BadTimeCase{"Second60", "2024-03-05T06:07:60Z"}, BadTimeCase{"NoZone", "2024-03-05T06:07:08"},
                      BadTimeCase{"EmptyFraction", "2024-03-05T06:07:08.Z"},
                      BadTimeCase{"SpaceForT", "2024-03-05 06:07:08Z"},
                      BadTimeCase{"OffsetWithoutColon", "2024-03-05T06:07:08+0530"},
                      BadTimeCase{"ShortOffset", "2024-03-05T06:07:08+05"},
                      BadTimeCase{"TrailingText", "2024-03-05T06:07:08Zx"},
                      BadTimeCase{"SingleDigitMonth", "2024-3-05T06:07:08Z"},
                      BadTimeCase{"OutsideTheClock", "1500-01-01T00:00:00Z"}, BadTimeCase{"Empty", ""}),
    halvec::testing::CaseName());

TEST(RFC3339Parse, YearOneIsTheZeroTime) {
  // Year one lies outside the clock's range as well, yet it is accepted and stands for the default
  // time_point, the mark of a time that was not set.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z"), system_clock::time_point{});
  // More than nine fraction digits are read, the rest dropped.
  EXPECT_EQ(ParseRFC3339("2024-03-05T06:07:08.1234567899Z"), at(2024, 3, 5, 6, 7, 8, 123456789));
}

// The offset is added before the date is split up, so it can cross a day or a year: 03:00 on 1
// January at -08:00 is 19:00 on 31 December. The last case lies 0.1 s before the epoch, so its
// count is negative; the second has to be rounded down to 59 with .9 left over, since rounding
// towards zero would give 00:00:00 and a negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, RFC3339,
    ::testing::Values(
        TimeCase{"ZeroFraction", at(2024, 3, 5, 6, 7, 8, 0), 0, "2024-03-05T06:07:08Z"},
        TimeCase{"NineDigits", at(2024, 3, 5, 6, 7, 8, 123456789), 0, "2024-03-05T06:07:08.123456789Z"},
        TimeCase{"TrailingZerosRemoved", at(2024, 3, 5, 6, 7, 8, 500000000), 0, "2024-03-05T06:07:08.5Z"},
        TimeCase{"LeadingZerosKept", at(2024, 3, 5, 6, 7, 8, 120000), 0, "2024-03-05T06:07:08.00012Z"},
        TimeCase{"OneNanosecond", at(2024, 3, 5, 6, 7, 8, 1), 0, "2024-03-05T06:07:08.000000001Z"},
        TimeCase{"PositiveHalfHour", at(2024, 3, 5, 6, 7, 8, 250000000), 19800, "2024-03-05T11:37:08.25+05:30"},
        TimeCase{"NegativeIntoPreviousYear", at(2024, 1, 1, 3, 0, 0, 0), -28800, "2023-12-31T19:00:00-08:00"},
        TimeCase{"PositiveIntoLeapDay", at(2024, 2, 28, 23, 30, 0, 0), 3600, "2024-02-29T00:30:00+01:00"},
        TimeCase{"NegativeQuarterHours", at(2024, 6, 1, 12, 0, 0, 0), -(9 * 3600 + 45 * 60),
                 "2024-06-01T02:15:00-09:45"},
        TimeCase{"BeforeTheEpoch", at(1969, 12, 31, 23, 59, 59, 900000000), 0, "1969-12-31T23:59:59.9Z"}),
    halvec::testing::CaseName());

struct ZoneCase {
  const char* name;
  // A POSIX TZ string counts hours west of UTC, so its sign is the reverse of the printed offset:
  // IST-5:30 prints +05:30.
  const char* tz;
  const char* want;
};

class LocalTime : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTime, UsesTheLocalOffset) {
  const char* old = getenv("TZ");
  // Copied now, since setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", GetParam().tz, 1);
  tzset();
  std::string got = FormatTime(at(2024, 7, 1, 12, 0, 0, 40000000));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalTime,
                         ::testing::Values(ZoneCase{"Utc", "UTC0", "2024-07-01T12:00:00.04Z"},
                                           ZoneCase{"East", "IST-5:30", "2024-07-01T17:30:00.04+05:30"},
                                           ZoneCase{"West", "EST+5", "2024-07-01T07:00:00.04-05:00"}),
                         halvec::testing::CaseName());

// The default time_point is 1970 on this clock but is written as year one, with Z rather than a
// local offset.
TEST(LocalTime, NeverSetIsYearOne) { EXPECT_EQ(FormatTime(system_clock::time_point{}), "0001-01-01T00:00:00Z"); }

// ---------------------------------------------------------------- JSON form

const std::string kFresh =
    R"({"Address":"","Memory":{"Total":0,"Free":0,"Used":0,"Usage":0},"CPUUsage":0,)"
    R"("HardDisk":{"Total":0,"Free":0,"Used":0,"Usage":0},"NetWork":null,"Rooms":null,"Children":null,)"
    R"("Process":{"CPUUsage":0,"Memory":0,"MemoryUsage":0}})";

TEST(SummaryJSON, FreshSummaryIsZerosAndNulls) { EXPECT_EQ(ToJSON(ServerSummary{}), kFresh); }

// Gives each list one entry and picks values that a careless writer would spoil:
// 18446744073709551615 is the largest 64-bit unsigned number, and 9007199254740993 is 2^53 + 1,
// which a double cannot hold.
ServerSummary richSummary() {
  ServerSummary s;
  s.Address = "10.0.0.2:50000";
  s.Memory = {7976, 5120, 2048, 25.678};
  s.CPUUsage = 12.5;
  s.HardDisk = {100, 40, 55, 57.89473684210526};
  s.NetWork = std::vector<NetWorkInfo>{{"lo", 1000, 2000, 10, 18446744073709551615ull}};
  RoomInfo r;
  r.StreamPath = "live/test";
  r.StartTime = at(2024, 3, 5, 6, 7, 8, 120000000);
  // The initializers follow the struct's declared order, drops first and ID fourth, which is not
  // the order of the JSON, where ID comes first.
  r.SubscriberInfo =
      std::vector<SubscriberInfo>{{3, 40, 7, "1.2.3.4:5", "FLV", at(2024, 3, 5, 6, 7, 9, 0), 123456789012ull}};
  r.Type = "RTMP";
  r.VideoInfo = {99, 7, {100, 31, 80, 45, 0, 0, 0, 8, 1280, 720}, 9007199254740993ull, "hvc1"};
  r.AudioInfo = {120, 10, 44100, 1, 1, 31337, "mp4a"};
  s.Rooms = std::vector<RoomInfo>{r};
  s.Children.emplace();
  (*s.Children)["edge"] = ServerSummary{};
  (*s.Children)["edge"].Address = "edge";
  s.Process = {3.25, 48, 0.6};
  return s;
}

TEST(SummaryJSON, EveryFieldInOrder) {
  ServerSummary s = richSummary();
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string got = ToJSON(s);
  unsetenv("TZ");
  tzset();
  const std::string want =
      R"({"Address":"10.0.0.2:50000","Memory":{"Total":7976,"Free":5120,"Used":2048,"Usage":25.678},)"
      R"("CPUUsage":12.5,"HardDisk":{"Total":100,"Free":40,"Used":55,"Usage":57.89473684210526},)"
      R"("NetWork":[{"Name":"lo","Receive":1000,"Sent":2000,"ReceiveSpeed":10,"SentSpeed":18446744073709551615}],)"
      R"("Rooms":[{"StreamPath":"live/test","StartTime":"2024-03-05T06:07:08.12Z","SubscriberInfo":[)"
      R"({"ID":"1.2.3.4:5","TotalDrop":3,"TotalPacket":40,"Type":"FLV","BufferLength":7,)"
      R"("SubscribeTime":"2024-03-05T06:07:09Z","TotalBytes":123456789012}],"Type":"RTMP",)"
      R"("VideoInfo":{"PacketCount":99,"CodecID":7,"SPSInfo":{"ProfileIdc":100,"LevelIdc":31,"MbWidth":80,)"
      R"("MbHeight":45,"CropLeft":0,"CropRight":0,"CropTop":0,"CropBottom":8,"Width":1280,"Height":720},)"
      R"("ByteCount":9007199254740993,"Codec":"hvc1"},)"
      R"("AudioInfo":{"PacketCount":120,"SoundFormat":10,"SoundRate":44100,"SoundSize":1,"SoundType":1,)"
      R"("ByteCount":31337,"Codec":"mp4a"}}],)"
      R"("Children":{"edge":{"Address":"edge","Memory":{"Total":0,"Free":0,"Used":0,"Usage":0},"CPUUsage":0,)"
      R"("HardDisk":{"Total":0,"Free":0,"Used":0,"Usage":0},"NetWork":null,"Rooms":null,"Children":null,)"
      R"("Process":{"CPUUsage":0,"Memory":0,"MemoryUsage":0}}},)"
      R"("Process":{"CPUUsage":3.25,"Memory":48,"MemoryUsage":0.6}})";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(nlohmann::json::accept(got)) << got;
}

TEST(SummaryJSON, EmptyListsAreArraysAndAbsentSubscribersNull) {
  ServerSummary s;
  // Set but empty, unlike the SubscriberInfo of r below, which stays unset and must come out as
  // null.
  s.NetWork.emplace();
  RoomInfo r;
  s.Rooms = std::vector<RoomInfo>{r};
  auto j = nlohmann::json::parse(ToJSON(s));
  EXPECT_TRUE(j["NetWork"].is_array() && j["NetWork"].empty());
  EXPECT_TRUE(j["Rooms"][0]["SubscriberInfo"].is_null());
  EXPECT_EQ(j["Rooms"][0]["StartTime"], "0001-01-01T00:00:00Z");
  s.Rooms->clear();
  EXPECT_TRUE(nlohmann::json::parse(ToJSON(s))["Rooms"].is_array());
}

TEST(SummaryJSON, ChildrenKeysInByteOrder) {
  ServerSummary s;
  s.Children.emplace();
  for (const char* a : {"10.0.0.9:1", "10.0.0.10:1", "b", "A", "10.0.0.1:1"}) (*s.Children)[a].Address = a;
  std::string got = ToJSON(s);
  std::vector<std::size_t> pos;
  // '0' sorts before ':', so "10.0.0.10:1" comes before "10.0.0.1:1".
  for (const char* a : {"\"10.0.0.10:1\":", "\"10.0.0.1:1\":", "\"10.0.0.9:1\":", "\"A\":", "\"b\":"}) {
    // The pattern ends in a quote and a colon, so it finds the key and not the child's Address,
    // which has the same text but is followed by a comma.
    pos.push_back(got.find(a));
    ASSERT_NE(pos.back(), std::string::npos) << a;
  }
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << got;
}

struct FloatCase {
  const char* name;
  double value;
  const char* text;
};

class FloatForm : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatForm, ShortestTextThatReadsBack) {
  ServerSummary s;
  s.CPUUsage = GetParam().value;
  std::string got = ToJSON(s);
  std::string key = "\"CPUUsage\":";
  // The first match is the machine's CPUUsage, as the one inside Process is written later; the
  // value runs to the next comma.
  auto b = got.find(key) + key.size();
  EXPECT_EQ(got.substr(b, got.find(',', b) - b), GetParam().text);
  EXPECT_EQ(nlohmann::json::parse(got)["CPUUsage"].get<double>(), GetParam().value);
}

// Whole values carry no decimal point. 0.1 + 0.2 is not the double nearest to 0.3, so it takes 17
// digits to read back as the same value.
INSTANTIATE_TEST_SUITE_P(Cases, FloatForm,
                         ::testing::Values(FloatCase{"Zero", 0, "0"}, FloatCase{"Whole", 100, "100"},
                                           FloatCase{"Half", 12.5, "12.5"},
                                           FloatCase{"NotExact", 0.1 + 0.2, "0.30000000000000004"},
                                           FloatCase{"Third", 100.0 / 3, "33.333333333333336"},
                                           FloatCase{"Tiny", 1e-7, "1e-07"}),
                         halvec::testing::CaseName());

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

class StringEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscape, KeepsTheDocumentValid) {
  ServerSummary s;
  s.Address = GetParam().in;
  std::string got = ToJSON(s);
  const std::string head = "{\"Address\":\"";
  ASSERT_EQ(got.rfind(head, 0), 0u);
  // Quotes inside the value are written with a backslash, so this pattern, the closing quote and
  // the next key, marks the true end of Address.
  auto end = got.find("\",\"Memory\"");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(head.size(), end - head.size()), GetParam().want);
  EXPECT_TRUE(nlohmann::json::accept(got)) << got;
}

// Quotes, backslashes and control bytes are escaped and valid UTF-8 passes through as it is. Each
// byte that is part of no valid sequence becomes its own U+FFFD (EF BF BD), so the two-byte
// overlong form gives two of them and the three-byte surrogate three. The StrayByte literals are
// split because \xFF directly before b would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringEscape,
    ::testing::Values(EscapeCase{"Quote", "live/\"q\"", "live/\\\"q\\\""}, EscapeCase{"Backslash", "a\\b", "a\\\\b"},
                      EscapeCase{"Controls", std::string("\x01\n\t\0", 4), "\\u0001\\n\\t\\u0000"},
                      EscapeCase{"ValidUtf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5",
                                 "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
                      EscapeCase{"StrayByte",
                                 "a\xFF"
                                 "b",
                                 "a\xEF\xBF\xBD"
                                 "b"},
                      EscapeCase{"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"Truncated", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
                      EscapeCase{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    halvec::testing::CaseName());

// Compares texts instead of records: whatever FromJSON lost or changed would show in the second
// text, provided the field is written at all.
TEST(SummaryFromJSON, ReadsBackWhatItWrote) {
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string text = ToJSON(richSummary());
  auto [back, err] = FromJSON(text);
  std::string again = ToJSON(back);
  // TZ is cleared before the first ASSERT, which would leave the function early on failure.
  unsetenv("TZ");
  tzset();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(again, text);

  auto [fresh, freshErr] = FromJSON(kFresh);
  ASSERT_FALSE(freshErr);
  EXPECT_EQ(ToJSON(fresh), kFresh);
}

TEST(SummaryFromJSON, TimesInAnyZoneAreTheSameInstant) {
  setenv("TZ", "IST-5:30", 1);
  tzset();
  std::string text = ToJSON(richSummary());
  // Reading happens with TZ cleared, so the instant can come just from the offset in the text, not
  // from a local zone that matches it.
  unsetenv("TZ");
  tzset();
  ASSERT_NE(text.find("+05:30"), std::string::npos);
  auto [back, err] = FromJSON(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ((*back.Rooms)[0].StartTime, (*richSummary().Rooms)[0].StartTime);
  EXPECT_EQ((*(*back.Rooms)[0].SubscriberInfo)[0].SubscribeTime, at(2024, 3, 5, 6, 7, 9, 0));
}

TEST(SummaryFromJSON, UnknownKeysIgnoredMissingOnesEmpty) {
  auto [s, err] = FromJSON(R"({"Extra":[1,2],"CPUUsage":2,"Memory":{"Total":5,"Swap":1},"Rooms":[]})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.CPUUsage, 2);
  EXPECT_EQ(s.Memory.Total, 5u);
  EXPECT_TRUE(s.Rooms && s.Rooms->empty());
  EXPECT_FALSE(s.NetWork);
  EXPECT_FALSE(s.Children);
}

// Wraps an empty object in Children from the inside out: nested(2) is
// {"Children":{"e":{"Children":{"e":{}}}}}, two levels deep.
std::string nested(int levels) {
  std::string s = "{}";
  for (int i = 0; i < levels; ++i) s = R"({"Children":{"e":)" + s + "}}";
  return s;
}

struct BadJSONCase {
  const char* name;
  std::string text;
  std::string error;
};

class SummaryFromJSONError : public ::testing::TestWithParam<BadJSONCase> {};

TEST_P(SummaryFromJSONError, GivesTheExactError) {
  auto [s, err] = FromJSON(GetParam().text);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err.Text()), GetParam().error);
}

// The paths in the messages are built on the way down, with an index for lists and a quoted name
// for Children. 256 is one above what a byte holds; nested(33) is one level above the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryFromJSONError,
    ::testing::Values(
        BadJSONCase{"NotJSON", "{\"Address\":", "json: invalid summary"},
        BadJSONCase{"TopLevelArray", "[1]", "json: cannot unmarshal array into ServerSummary of type object"},
        BadJSONCase{"NumberForText", R"({"Address":5})",
                    "json: cannot unmarshal number into ServerSummary.Address of type string"},
        BadJSONCase{"NegativeCount", R"({"Memory":{"Total":-1}})",
                    "json: cannot unmarshal number into ServerSummary.Memory.Total of type unsigned integer"},
        BadJSONCase{"FractionalCount", R"({"HardDisk":{"Used":1.5}})",
                    "json: cannot unmarshal number into ServerSummary.HardDisk.Used of type unsigned integer"},
        BadJSONCase{"ByteOutOfRange", R"({"Rooms":[{"AudioInfo":{"SoundFormat":256}}]})",
                    "json: cannot unmarshal number into ServerSummary.Rooms[0].AudioInfo.SoundFormat of type 8-bit "
                    "unsigned"},
        BadJSONCase{"BadTime", R"({"Rooms":[{"StartTime":"yesterday"}]})",
                    "json: ServerSummary.Rooms[0].StartTime: bad time \"yesterday\""},
        BadJSONCase{"ObjectForList", R"({"NetWork":{}})",
                    "json: cannot unmarshal object into ServerSummary.NetWork of type array"},
        BadJSONCase{"TextForFloat", R"({"CPUUsage":"12"})",
                    "json: cannot unmarshal string into ServerSummary.CPUUsage of type number"},
        BadJSONCase{"BadChild", R"({"Children":{"a":{"Address":true}}})",
                    "json: cannot unmarshal boolean into ServerSummary.Children[\"a\"].Address of type string"},
        BadJSONCase{"TooDeep", nested(33), "json: summary Children nested too deeply"}),
    halvec::testing::CaseName());

TEST(SummaryFromJSON, ThirtyTwoLevelsOfChildrenAreFine) {
  auto [s, err] = FromJSON(nested(32));
  // The other side of the limit: the innermost Children map is read at depth 31, just below the 32
  // that is refused.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(s.Children);
}

class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

TEST(SummaryJSON, RoomWithOneSubscriber) {
  asio::io_context ioc;
  const std::string path = "summary/json-room";
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  TestSubscriber sub("p1");
  sub.Start(ioc, path);
  // Runs the handlers that are ready and returns without waiting, which is enough for the
  // subscriber to join the room.
  ioc.poll();
  auto room = AllRoom().Find(path);
  ASSERT_TRUE(room);
  // A room's info has no subscriber list until RefreshSubscriberInfo builds one, hence the call
  // between the two reads.
  ASSERT_FALSE(room->Info().SubscriberInfo.has_value());
  room->RefreshSubscriberInfo();
  RoomInfo info = room->Info();
  ASSERT_TRUE(info.SubscriberInfo && info.SubscriberInfo->size() == 1);
  // Both times must be set by now: a default one would still match the text below, since
  // FormatTime gives year one on both sides.
  ASSERT_NE(info.StartTime, system_clock::time_point{});
  ASSERT_NE((*info.SubscriberInfo)[0].SubscribeTime, system_clock::time_point{});

  ServerSummary s;
  s.Rooms = std::vector<RoomInfo>{info};
  std::string got = ToJSON(s);
  const std::string want =
      R"({"Address":"","Memory":{"Total":0,"Free":0,"Used":0,"Usage":0},"CPUUsage":0,)"
      R"("HardDisk":{"Total":0,"Free":0,"Used":0,"Usage":0},"NetWork":null,)"
      R"("Rooms":[{"StreamPath":"summary/json-room","StartTime":")" +
      FormatTime(info.StartTime) +
      R"(","SubscriberInfo":[{"ID":"p1","TotalDrop":0,"TotalPacket":0,"Type":"Test","BufferLength":0,)"
      R"("SubscribeTime":")" +
      FormatTime((*info.SubscriberInfo)[0].SubscribeTime) +
      R"(","TotalBytes":0}],"Type":"Test","VideoInfo":{"PacketCount":0,"CodecID":0,"SPSInfo":{"ProfileIdc":0,"LevelIdc":0,)"
      R"("MbWidth":0,"MbHeight":0,"CropLeft":0,"CropRight":0,"CropTop":0,"CropBottom":0,"Width":0,"Height":0},)"
      R"("ByteCount":0,"Codec":""},)"
      R"("AudioInfo":{"PacketCount":0,"SoundFormat":0,"SoundRate":0,"SoundSize":0,"SoundType":0,"ByteCount":0,)"
      R"("Codec":""}}],)"
      R"("Children":null,"Process":{"CPUUsage":0,"Memory":0,"MemoryUsage":0}})";
  EXPECT_EQ(got, want);

  sub.out.Close();
  pub.Close();
  ioc.poll();
}

// ---------------------------------------------------------------- the task

asio::awaitable<void> sleepFor(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Events on the summary task, in the order they happen there.
struct Timeline {
  std::vector<std::string> events;
};

Timeline* hookTimeline = nullptr;  // where the summary hook writes; set by each test

// The hook list outlives a single test and a second hook would record each event twice, so the
// hook is added once per process. It captures nothing and writes through hookTimeline, which a
// test points at its own Timeline and clears again before that goes away.
void installHookOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  OnSummaryHooks.AddHook([](bool on) {
    if (hookTimeline) hookTimeline->events.push_back(on ? "start" : "stop");
  });
}

// Figures that change per collection, so that each snapshot tells which
// collection made it.
class FakeSource : public StatSource {
 public:
  explicit FakeSource(Timeline& t) : timeline(t) {}
  std::optional<MemStat> Memory() override {
    // The state the previous collection installed, taken as the next begins.
    if (task) snapshots.push_back(task->Snapshot());
    // The odd bytes check truncation: 8 GiB + 5 bytes is 8192 MiB and 5 GiB + 512 KiB is 5120. The
    // last three figures, 1, 0.5 and 1 GiB, are taken off the total to get the used memory.
    return MemStat{(8ull << 30) + 5, (5ull << 30) + (1 << 19), 1ull << 30, 1ull << 29, 1ull << 30};
  }
  std::optional<CPUTimes> CPU() override {
    ++cpuCalls;
    // 30 busy jiffies out of 120 over every window.
    return CPUTimes{30 * cpuCalls, 120 * cpuCalls};
  }
  // The 123 bytes vanish in whole GiB, giving 100. Used and free add up to 95, not 100, and the
  // usage is taken from that sum: 55 / 95.
  std::optional<DiskStat> Disk() override { return DiskStat{(100ull << 30) + 123, 40ull << 30, 55ull << 30}; }
  std::optional<std::vector<NetCounters>> Network() override {
    ++netCalls;
    timeline.events.push_back("net" + std::to_string(netCalls));
    // lo receives 1000 per call, so Receive / 1000 in a snapshot gives back the number of the
    // collection.
    return std::vector<NetCounters>{{"lo", 1000 * netCalls, 10 * netCalls}, {"eth0", Eth0(netCalls), 0}};
  }
  std::optional<ProcessUse> Process() override {
    ++processCalls;
    // 6 of the 120 jiffies of every window, 48 MiB resident.
    return ProcessUse{6 * processCalls, 48ull << 20};
  }
  // eth0's counter goes backwards at the third collection.
  static std::uint64_t Eth0(std::uint64_t k) { return k == 3 ? 10 : 500 * k; }

  // Held by reference: the Timeline has to outlive the task that owns this source, so tests
  // declare it first.
  Timeline& timeline;
  SummaryTask* task = nullptr;
  std::vector<ServerSummary> snapshots;
  std::uint64_t cpuCalls = 0;
  std::uint64_t netCalls = 0;
  std::uint64_t processCalls = 0;
};

// Runs body on ioc next to the task, then stops the task; returns when all is done.
template <typename Body>
void runWith(asio::io_context& ioc, SummaryTask& task, Body body) {
  task.Start();
  // The body's end, by return or exception, stops the task, which is what lets ioc.run come back.
  // An exception is thrown on out of ioc.run and fails the test. body itself stays alive until
  // then, as its coroutine uses the lambda's captures.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    task.Stop();
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

int countLines(const LogCapture& log, const std::string& text) {
  int n = 0;
  // The space before and the newline after tie the text to the end of the line, so a longer
  // message that merely contains it is not counted.
  for (auto& l : log.Lines()) n += l.find(" " + text + "\n") != std::string::npos;
  return n;
}

TEST(SummaryTask, WatchersStartAndStopReporting) {
  installHookOnce();
  Timeline timeline;
  hookTimeline = &timeline;
  LogCapture log;
  asio::io_context ioc;
  // No tick comes during the test: only the watcher count changes.
  SummaryTask task(ioc, std::make_unique<FakeSource>(timeline), {hours(1), milliseconds(1)});
  struct Step {
    bool running;
    int starts, stops;
  };
  std::vector<Step> steps;
  std::string jsonAfterAdd;
  auto note = [&] {
    steps.push_back({task.Running(), countLines(log, "start report summary"), countLines(log, "stop report summary")});
  };
  runWith(ioc, task, [&]() -> asio::awaitable<void> {
    note();
    co_await task.Add();
    jsonAfterAdd = task.JSON();
    note();
    co_await task.Add();
    note();
    co_await task.Done();
    note();
    co_await task.Done();
    note();
    // A Done without its Add must not push the count below zero.
    co_await task.Done();
    note();
    co_await task.Add();
    note();
    co_await task.Done();
    note();
  });
  hookTimeline = nullptr;
  // Running, starts and stops after each step. Only the first Add and the last Done of a watch
  // switch reporting; the extra Done at the sixth entry changes nothing, and the Add after it
  // starts at once, which it would not if the count had gone to -1.
  const std::vector<std::tuple<bool, int, int>> want = {{false, 0, 0}, {true, 1, 0},  {true, 1, 0}, {true, 1, 0},
                                                        {false, 1, 1}, {false, 1, 1}, {true, 2, 1}, {false, 2, 2}};
  ASSERT_EQ(steps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(steps[i].running, std::get<0>(want[i])) << "step " << i;
    EXPECT_EQ(steps[i].starts, std::get<1>(want[i])) << "step " << i;
    EXPECT_EQ(steps[i].stops, std::get<2>(want[i])) << "step " << i;
  }
  EXPECT_EQ(timeline.events, (std::vector<std::string>{"start", "stop", "start", "stop"}));
  // The first summary a new watcher gets shows the last collection: none yet.
  EXPECT_EQ(jsonAfterAdd, kFresh);
}

TEST(SummaryTask, CollectsWhileWatchedAndForgetsSpeedsBetweenWatches) {
  installHookOnce();
  Timeline timeline;
  hookTimeline = &timeline;
  asio::io_context ioc;
  auto owned = std::make_unique<FakeSource>(timeline);
  FakeSource* src = owned.get();
  SummaryTask task(ioc, std::move(owned), {milliseconds(20), milliseconds(5)});
  src->task = &task;
  std::uint64_t idleCollections = 0;
  runWith(ioc, task, [&]() -> asio::awaitable<void> {
    co_await sleepFor(milliseconds(60));
    idleCollections = src->netCalls;  // nobody watches: nothing is measured
    // Waiting for the fourth collection keeps the third, where eth0 runs backwards, inside this
    // period, with a collection before it to compare with.
    co_await task.Add();
    while (src->netCalls < 4) co_await sleepFor(milliseconds(1));
    // The count drops to zero and rises again at once, which still ends one period and opens
    // another: the speeds must restart from 0.
    co_await task.Done();
    co_await task.Add();
    std::uint64_t mark = src->netCalls;
    while (src->netCalls < mark + 3) co_await sleepFor(milliseconds(1));
    co_await task.Done();
  });
  hookTimeline = nullptr;
  // Memory saves the state left by the collection before it, so the last one has to be added by
  // hand.
  src->snapshots.push_back(task.Snapshot());
  EXPECT_EQ(idleCollections, 0u);

  // Which collections opened a watched period: the first "net" after a "start".
  std::set<std::uint64_t> firstOfPeriod;
  // The hook and Network write to the same list, so the order of the entries shows which
  // collection followed a start: "start" and then "net1" puts 1 in the set.
  bool afterStart = false;
  for (const auto& e : timeline.events) {
    if (e == "start") afterStart = true;
    if (e.rfind("net", 0) == 0 && afterStart) {
      firstOfPeriod.insert(std::stoull(e.substr(3)));
      afterStart = false;
    }
  }
  ASSERT_EQ(firstOfPeriod.size(), 2u);

  int checked = 0;
  bool sawWrap = false;
  for (const ServerSummary& s : src->snapshots) {
    if (!s.NetWork) {
      // Before the first collection the summary is all zeros and nulls.
      EXPECT_EQ(ToJSON(s), kFresh);
      continue;
    }
    ++checked;
    ASSERT_EQ(s.NetWork->size(), 2u);
    const NetWorkInfo& lo = (*s.NetWork)[0];
    const NetWorkInfo& eth0 = (*s.NetWork)[1];
    std::uint64_t k = lo.Receive / 1000;
    EXPECT_EQ(lo.Name, "lo");
    EXPECT_EQ(lo.Sent, 10 * k);
    EXPECT_EQ(eth0.Receive, FakeSource::Eth0(k));
    // A new period has no earlier counters to compare with, so its first speeds are 0 even though
    // the counters themselves are not.
    if (firstOfPeriod.contains(k)) {
      EXPECT_EQ(lo.ReceiveSpeed, 0u) << "collection " << k;
      EXPECT_EQ(lo.SentSpeed, 0u) << "collection " << k;
      EXPECT_EQ(eth0.ReceiveSpeed, 0u) << "collection " << k;
    } else {
      // Speed is the plain difference between two collections, not divided by the 20 ms between
      // them.
      EXPECT_EQ(lo.ReceiveSpeed, 1000u) << "collection " << k;
      EXPECT_EQ(lo.SentSpeed, 10u) << "collection " << k;
      // At k = 3 the counter falls from 1000 to 10, and the unsigned difference wraps to
      // 18446744073709550626; the test expects that same wrap.
      EXPECT_EQ(eth0.ReceiveSpeed, FakeSource::Eth0(k) - FakeSource::Eth0(k - 1)) << "collection " << k;
      if (k == 3) sawWrap = true;
    }
    EXPECT_EQ(s.Memory.Total, 8192u);
    EXPECT_EQ(s.Memory.Free, 5120u);
    EXPECT_EQ(s.Memory.Used, 8192u - 1024 - 512 - 1024);
    // Worked out from bytes, not from the truncated MiB: 5ull << 29 is 2.5 GiB, so about 5.5 of 8
    // GiB or 68.75 percent.
    EXPECT_DOUBLE_EQ(s.Memory.Usage, static_cast<double>((8ull << 30) + 5 - (5ull << 29)) / ((8ull << 30) + 5) * 100);
    EXPECT_DOUBLE_EQ(s.CPUUsage, 25);
    // The process's share over the same window, on the same scale.
    EXPECT_DOUBLE_EQ(s.Process.CPUUsage, 5);
    EXPECT_EQ(s.Process.Memory, 48u);
    EXPECT_DOUBLE_EQ(s.Process.MemoryUsage, static_cast<double>(48ull << 20) / ((8ull << 30) + 5) * 100);
    EXPECT_EQ(s.HardDisk.Total, 100u);
    EXPECT_EQ(s.HardDisk.Free, 40u);
    EXPECT_EQ(s.HardDisk.Used, 55u);
    EXPECT_DOUBLE_EQ(s.HardDisk.Usage, 55.0 / 95 * 100);
    EXPECT_TRUE(s.Rooms.has_value());
  }
  EXPECT_GE(checked, 6);
  EXPECT_TRUE(sawWrap) << "the backwards counter was not seen inside a watched period";
}

TEST(SummaryTask, ReportReplacesByAddress) {
  Timeline timeline;
  asio::io_context ioc;
  SummaryTask task(ioc, std::make_unique<FakeSource>(timeline), {hours(1), milliseconds(1)});
  std::string afterFirst;
  runWith(ioc, task, [&]() -> asio::awaitable<void> {
    ServerSummary a;
    a.Address = "10.0.0.9:5";
    a.CPUUsage = 1;
    co_await task.Report(a);
    afterFirst = task.JSON();
    ServerSummary b;
    b.Address = "10.0.0.10:5";
    b.CPUUsage = 2;
    co_await task.Report(b);
    // Same address, new figure: the entry is replaced, so there are still two children in the end
    // and the first shows 3.
    a.CPUUsage = 3;
    co_await task.Report(a);
  });
  auto j = nlohmann::json::parse(afterFirst);
  EXPECT_EQ(j["Children"].size(), 1u);
  ServerSummary s = task.Snapshot();
  ASSERT_TRUE(s.Children);
  ASSERT_EQ(s.Children->size(), 2u);
  EXPECT_EQ(s.Children->at("10.0.0.9:5").CPUUsage, 3);
  EXPECT_EQ(s.Children->at("10.0.0.10:5").CPUUsage, 2);
  EXPECT_EQ(s.Children->at("10.0.0.10:5").Address, "10.0.0.10:5");
  // A report is not a watcher, so nothing was collected and NetWork stays unset.
  EXPECT_FALSE(s.NetWork.has_value());
}

TEST(SummaryTask, ReadersOnOtherThreadsSeeWholeSummaries) {
  Timeline timeline;
  asio::io_context ioc;
  auto owned = std::make_unique<FakeSource>(timeline);
  FakeSource* src = owned.get();
  SummaryTask task(ioc, std::move(owned), {milliseconds(2), milliseconds(1)});
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::string j = task.JSON();
        ServerSummary s = task.Snapshot();
        bad += !nlohmann::json::accept(j);
        // A snapshot never mixes two collections: eth0 always belongs to lo's collection.
        if (s.NetWork && s.NetWork->size() == 2) {
          bad += (*s.NetWork)[1].Receive != FakeSource::Eth0((*s.NetWork)[0].Receive / 1000);
        }
        (void)task.Running();
        ++reads;
      }
    });
  }
  runWith(ioc, task, [&]() -> asio::awaitable<void> {
    co_await task.Add();
    while (src->netCalls < 20) co_await sleepFor(milliseconds(1));
    co_await task.Done();
  });
  // The readers use task, so they have to be stopped and joined before it is destroyed.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(SummaryTask, CallersWaitingWhenItStopsAreReleased) {
  Timeline timeline;
  asio::io_context ioc;
  SummaryTask task(ioc, std::make_unique<FakeSource>(timeline), {hours(1), milliseconds(1)});
  task.Stop();
  bool returned = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await task.Add();
        returned = true;
      },
      asio::detached);
  ioc.run();
  // Tells whether the coroutine got past Add, as run coming back does not by itself prove that.
  EXPECT_TRUE(returned);
  EXPECT_FALSE(task.Running());
}

}  // namespace
}  // namespace halvec
