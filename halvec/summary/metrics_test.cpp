/*
 * Tests the metrics code from escaping and parsing up to the full text of MetricsText. Pure
 * functions run through tables of cases, the merge functions and WriteStreamMetrics get rooms
 * filled in by hand, and the remaining tests publish through TestPublisher and check what the room
 * counted. Viewer sources and build info belong to the whole process and are not reset between
 * tests, so each source registered here has a type of its own and page checks search for single
 * lines instead of comparing the whole text.
 */
#include "halvec/summary/metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "halvec/net/conn_counters.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using testing::media::Audio;
using testing::media::TestPublisher;
using testing::media::TestSubscriber;
using testing::media::UniquePath;
using testing::media::Video;

TEST(Metrics, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"live/a", "live/a", "live/a"}, {R"(a"b)", R"(a\"b)", R"(a"b)"},     {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)", R"(a\nb)"}, {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"}, {"", "", ""},
  };
  // Both escapes run on the same input, so the quote cases show the difference: a"b gains a
  // backslash as a label value and stays as it is in a help text.
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

// Compares the exact text. The line feed in the help text has to come out as a backslash and an n,
// or the HELP comment would break into two lines.
TEST(Metrics, WritesFamiliesAndSamples) {
  PromText w;
  w.Family("x_total", "counter", "Things.\nCounted.");
  w.Sample("x_total", 3);
  w.Sample("x_total", {{"stream", "a\"b"}, {"track", "video"}}, 2.5);
  // A large whole number has to be written out in full, without an exponent or a decimal point.
  w.Sample("x_total", {{"k", "v"}}, 12345678901.0);
  EXPECT_EQ(w.Text(),
            "# HELP x_total Things.\\nCounted.\n"
            "# TYPE x_total counter\n"
            "x_total 3\n"
            "x_total{stream=\"a\\\"b\",track=\"video\"} 2.5\n"
            "x_total{k=\"v\"} 12345678901\n");
}

TEST(Metrics, ParsesSelfStat) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ticks;
  };
  // Fields 14 and 15 (utime, stime) are 7 and 5 here.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 7 5 0 0 20 0 1 0\n";
  // The good cases give 7 + 5 = 12. The others have too few fields, no parenthesis to end the
  // name, a utime that is not a number, or no text at all.
  const std::vector<Case> cases = {
      {"42 (halvec)" + tail, 12},
      {"42 (a b) (c))" + tail, 12},  // a name with spaces and parentheses
      {"42 (halvec) S 1 2 3", std::nullopt},
      {"42 halvec" + tail, std::nullopt},
      {"42 (halvec) S 1 2 3 4 5 6 7 8 9 10 x 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSelfStatTicks(c.text), c.ticks) << c.text;
  EXPECT_EQ(ParseStatmResidentPages("1000 250 30 1 0 200 0\n"), 250u);
  // One field is too few, and a second field that is not a number is refused rather than read as
  // 0.
  EXPECT_EQ(ParseStatmResidentPages("1000"), std::nullopt);
  EXPECT_EQ(ParseStatmResidentPages("1000 x"), std::nullopt);
}

TEST(Metrics, ReadsOwnProcess) {
  ProcessStat p = ReadProcessStat();
  // A figure that cannot be read stays 0, so a value above 0 shows that statm was read and parsed.
  EXPECT_GT(p.ResidentBytes, 0u);
  EXPECT_GE(p.OpenFDs, 3u);  // at least the standard three
  EXPECT_GE(p.CPUSeconds, 0.0);
}

// Follows five packets from one publisher to two players and checks the counts in, the bytes out
// and the rates. Time points are passed in by hand, so the rates come out exact without any
// waiting.
TEST(Metrics, RoomCountsTrafficPlayersAndRates) {
  asio::io_context ioc;
  const std::string path = UniquePath("metrics");
  TestSubscriber a("a"), b("b");
  a.Start(ioc, path);
  b.Start(ioc, path);
  // Gives the two players different types, so that Players has two entries to tell apart.
  b.out.SubscriberInfo.Type = "FLV";
  ioc.poll();
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  room->SetUseTimestamp(true);
  const auto t0 = std::chrono::steady_clock::now();
  // Sets the starting point of the rate window before any packet; all three video packets below
  // fall inside it.
  room->SampleRates(t0);
  pub.PushAudio(Audio({0xAF, 0x00, 0x12, 0x10}, 0));  // header: counted in, not forwarded
  pub.PushAudio(Audio({0xAF, 0x01, 1, 2, 3, 4}, 20));
  pub.PushVideo(Video(1, true, 0, 20));  // header: counted in, first screen
  pub.PushVideo(Video(1, false, 40, 100));
  pub.PushVideo(Video(2, false, 80, 50));
  ioc.poll();

  // Asks for the figures as of two seconds after the sample, which makes the divisor of both rates
  // 2.
  const RoomMetrics m = room->Metrics(t0 + std::chrono::seconds(2));
  EXPECT_EQ(m.StreamPath, path);
  EXPECT_TRUE(m.Published);
  EXPECT_EQ(m.Type, "Test");
  EXPECT_EQ(m.Traffic.AudioPackets, 2u);
  // Headers count as well: 4 + 6 bytes of audio, and 20 + 100 + 50 = 170 of video below.
  EXPECT_EQ(m.Traffic.AudioBytes, 10u);
  EXPECT_EQ(m.Traffic.VideoPackets, 3u);
  EXPECT_EQ(m.Traffic.VideoBytes, 170u);
  EXPECT_EQ(m.Traffic.Drops, 0u);
  // Bytes out: the payloads queued to each player, summed over both.
  auto payloadOf = [](const testing::media::Sent& s) -> std::uint64_t {
    // Maps each packet a player received back to the size pushed above: audio is type 8, with 4
    // bytes for the header and 6 for the frame; video is 20 for the header, 100 for the frame at
    // 40 ms and 50 for the one at 80 ms.
    if (s.type == 8) return s.aacSequence ? 4 : 6;
    if (s.avcSequence) return 20;
    return s.roomTs == 40 ? 100 : 50;
  };
  // The expected total is built from what the players really got, so it holds for headers sent on
  // joining as well as for forwarded packets.
  std::uint64_t queued = 0;
  for (const auto* sub : {&a, &b}) {
    for (const auto& s : sub->got) queued += payloadOf(s);
  }
  EXPECT_EQ(a.got.size(), 5u);
  EXPECT_EQ(b.got.size(), 5u);
  EXPECT_EQ(m.Traffic.BytesOut, queued);
  const std::vector<std::pair<std::string, std::size_t>> players = {{"FLV", 1}, {"Test", 1}};
  // The entries are compared in order, FLV before Test.
  EXPECT_EQ(m.Players, players);
  // Three video packets of 170 bytes in the 2 s since the sample.
  EXPECT_DOUBLE_EQ(m.VideoFrameRate, 1.5);
  // Bits, not bytes: 8 * 170 / 2 is 680 per second.
  EXPECT_DOUBLE_EQ(m.VideoBitRate, 8 * 170 / 2.0);
  // Younger than a second: no rate yet.
  EXPECT_EQ(room->Metrics(t0 + std::chrono::milliseconds(500)).VideoFrameRate, 0);

  pub.Close();
  ioc.poll();
}

// Checks that old samples leave the window, so that the rates describe the recent seconds and not
// the whole life of the stream.
TEST(Metrics, RateWindowKeepsTheLastSeconds) {
  const std::string path = UniquePath("window");
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  auto room = pub.Room();
  const auto t0 = std::chrono::steady_clock::now();
  // The header is pushed before the first sample, so it falls outside the measured span.
  pub.PushVideo(Video(1, true, 0, 10));
  // Ten seconds: 100 bytes in each of the first five, 10 in each of the last five.
  for (int s = 0; s < 10; ++s) {
    // The sample of a second is taken before that second's packet, so the packet counts as coming
    // after it. From the sample of second 4 on, these are the 100 bytes of second 4 and five times
    // 10, 150 bytes in six packets.
    room->SampleRates(t0 + std::chrono::seconds(s));
    pub.PushVideo(Video(2, false, 40 * s + 40, s < 5 ? 100 : 10));
  }
  const RoomMetrics m = room->Metrics(t0 + std::chrono::seconds(10));
  // The oldest sample kept is that of second 4: one packet of 100 and five of 10 since.
  const double seconds = 6;
  // Six packets in six seconds are 1 per second, and 8 * 150 / 6 is 200 bits per second. Counting
  // from second 0 would give 1 packet per second too, so it is the bit rate that shows the window
  // moved.
  EXPECT_DOUBLE_EQ(m.VideoFrameRate, 6 / seconds);
  EXPECT_DOUBLE_EQ(m.VideoBitRate, 8 * 150 / seconds);
  pub.Close();
}

TEST(Metrics, PageNamesStreamsAndConnections) {
  // The quote in the path makes the page escape it, which is why the searches below pass the path
  // through EscapeLabelValue.
  const std::string path = UniquePath("page") + "/a\"b";
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  pub.PushVideo(Video(1, true, 0, 10));
  {
    // Counts as an open connection while it is in scope. The protocol name is used by this test
    // alone, so the figures are exactly 1 here, and the open count is back to 0 after the block.
    OpenConn c(&Connections("metrics_test"));
    const std::string text = MetricsText();
    EXPECT_NE(
        text.find("halvec_stream_received_bytes_total{stream=\"" + EscapeLabelValue(path) + "\",track=\"video\"} 10\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("halvec_stream_publisher{stream=\"" + EscapeLabelValue(path) + "\",type=\"Test\"} 1\n"),
              std::string::npos);
    // The video header was AVC; no audio came, so no audio codec.
    EXPECT_NE(
        text.find("halvec_stream_codec{stream=\"" + EscapeLabelValue(path) + "\",track=\"video\",codec=\"avc1\"} 1\n"),
        std::string::npos)
        << text;
    // The search stops before the codec label, so an audio line with an empty codec would be
    // caught too.
    EXPECT_EQ(text.find("halvec_stream_codec{stream=\"" + EscapeLabelValue(path) + "\",track=\"audio\""),
              std::string::npos);
    EXPECT_NE(text.find("halvec_connections_open{protocol=\"metrics_test\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("halvec_connections_accepted_total{protocol=\"metrics_test\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
    // Leaves out the value, since the number of free buffers depends on what else the process
    // holds.
    EXPECT_NE(text.find("halvec_pool_buffers{size=\"65536\",state=\"free\"}"), std::string::npos);
  }
  EXPECT_NE(MetricsText().find("halvec_connections_open{protocol=\"metrics_test\"} 0\n"), std::string::npos);
  pub.Close();
}

// Covers a count that replaces a shared subscriber, one that is added where there was none, and
// one for a path without a room.
TEST(Metrics, ViewerSourcesStandInForTheirSubscriber) {
  std::vector<RoomMetrics> rooms(2);
  rooms[0].StreamPath = "live/a";
  rooms[0].Players = {{"FLV", 2}, {"SharedTest", 1}};
  rooms[1].StreamPath = "live/b";
  rooms[1].Players = {{"RTMP", 1}};
  AddViewerSource(
      {"SharedTest",
       [] {
         return std::vector<std::pair<std::string, std::size_t>>{{"live/a", 40}, {"live/b", 3}, {"live/none", 9}};
       },
       [] { return std::uint64_t{1234}; },
       {}});
  MergeViewers(rooms);
  // The 1 of the shared subscriber gives way to 40 and is not added to it.
  EXPECT_EQ(rooms[0].Players, (std::vector<std::pair<std::string, std::size_t>>{{"FLV", 2}, {"SharedTest", 40}}));
  // This room had no SharedTest entry, so one is put in, in order of type.
  EXPECT_EQ(rooms[1].Players, (std::vector<std::pair<std::string, std::size_t>>{{"RTMP", 1}, {"SharedTest", 3}}));
  const std::string text = MetricsText();
  EXPECT_NE(text.find("halvec_viewer_requests_total{protocol=\"sharedtest\"} 1234\n"), std::string::npos);
  // Three, not two: the figure counts what the source lists, and live/none is among it although it
  // has no room.
  EXPECT_NE(text.find("halvec_viewer_streams{protocol=\"sharedtest\"} 3\n"), std::string::npos);
}

// SomeNew stands for a type missing from the table and is lowercased; an empty type stays empty.
TEST(Metrics, OneProtocolVocabulary) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RTMP", "rtmp"}, {"FLV", "http_flv"}, {"VistrelFlv", "websocket_flv"}, {"Vistrel", "websocket_flv"},
      {"HLS", "hls"},   {"Bare", "cluster"}, {"SomeNew", "somenew"},          {"", ""},
  };
  for (const auto& [type, protocol] : cases) EXPECT_EQ(PlayerProtocol(type), protocol) << type;
}

TEST(Metrics, EveryStreamListsEveryProtocolAndItsRecordings) {
  std::vector<RoomMetrics> rooms(2);
  rooms[0].StreamPath = "live/none";
  rooms[1].StreamPath = "live/some";
  rooms[1].Players = {{"FLV", 2}, {"FlvRecord", 1}, {"Vistrel", 1}, {"VistrelFlv", 3}};
  PromText w;
  WriteStreamMetrics(w, rooms, std::chrono::system_clock::now());
  const std::string& text = w.Text();
  struct Case {
    std::string stream, protocol;
    int players;
  };
  // The room without players still has a line with 0 for each protocol, and websocket_flv is 4
  // because one Vistrel and three VistrelFlv share the label. Other protocols are not ruled out,
  // since sources registered by other tests may add theirs.
  const std::vector<Case> cases = {
      {"live/none", "rtmp", 0}, {"live/none", "http_flv", 0}, {"live/none", "websocket_flv", 0},
      {"live/some", "rtmp", 0}, {"live/some", "http_flv", 2}, {"live/some", "websocket_flv", 4},
  };
  for (const auto& c : cases) {
    const std::string line = "halvec_stream_players{stream=\"" + c.stream + "\",protocol=\"" + c.protocol + "\"} " +
                             std::to_string(c.players) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A recording is no player.
  EXPECT_EQ(text.find("protocol=\"flvrecord\""), std::string::npos) << text;
  EXPECT_NE(text.find("halvec_stream_recordings{stream=\"live/some\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("halvec_stream_recordings{stream=\"live/none\"} 0\n"), std::string::npos) << text;
  // The room's frame and bit rates are not put on the page; it offers totals from which rates can
  // be worked out.
  EXPECT_EQ(text.find("_per_second"), std::string::npos) << text;
}

TEST(Metrics, PageShowsBuildAndProcessLimits) {
  // The quote in the commit checks that the build labels are escaped like others.
  SetBuildInfo("1.2.3", "abc\"def");
  const std::string text = MetricsText();
  EXPECT_NE(text.find("halvec_build_info{version=\"1.2.3\",commit=\"abc\\\"def\"} 1\n"), std::string::npos) << text;
  const ProcessStat p = ReadProcessStat();
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  // An unlimited number of descriptors is reported as 0, so the expectation has to make the same
  // exception.
  EXPECT_EQ(p.MaxFDs, fds.rlim_cur == RLIM_INFINITY ? 0 : fds.rlim_cur);
  EXPECT_NE(text.find("process_max_fds " + std::to_string(p.MaxFDs) + "\n"), std::string::npos) << text;
  // Started before now, and not long before (this test binary started it).
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(p.StartTime, now);
  // Ten minutes is a loose bound that leaves room for a slow run but catches a wrong epoch or
  // unit.
  EXPECT_GT(p.StartTime, now - 600);
  EXPECT_NE(text.find("# TYPE process_start_time_seconds gauge\n"), std::string::npos);
}

// The source sets neither Viewers nor Requests, so it adds nothing to the pages other tests read,
// and MergeViewers passes over it.
TEST(Metrics, ViewerSubscribersReplaceTheSharedOneInTheSummary) {
  std::vector<RoomInfo> rooms(2);
  rooms[0].StreamPath = "live/sa";
  rooms[0].SubscriberInfo = std::vector<SubscriberInfo>(2);
  (*rooms[0].SubscriberInfo)[0].Type = "FLV";
  (*rooms[0].SubscriberInfo)[1].Type = "SharedSummaryTest";
  rooms[1].StreamPath = "live/sb";  // no list built yet: left alone
  AddViewerSource(
      {"SharedSummaryTest", {}, {}, [] {
         SubscriberInfo v;
         v.ID = "10.0.0.7";
         v.Type = "SharedSummaryTest";
         return std::vector<std::pair<std::string, std::vector<SubscriberInfo>>>{{"live/sa", {v, v}}, {"live/sb", {v}}};
       }});
  MergeViewerSubscribers(rooms);
  ASSERT_TRUE(rooms[0].SubscriberInfo);
  // The FLV subscriber stays first, the shared one is gone and its two viewers follow.
  ASSERT_EQ(rooms[0].SubscriberInfo->size(), 3u);
  EXPECT_EQ((*rooms[0].SubscriberInfo)[0].Type, "FLV");
  EXPECT_EQ((*rooms[0].SubscriberInfo)[1].ID, "10.0.0.7");
  EXPECT_EQ((*rooms[0].SubscriberInfo)[2].ID, "10.0.0.7");
  // The source has a viewer for live/sb, yet no list may appear where the summary had built none.
  EXPECT_FALSE(rooms[1].SubscriberInfo);
}

}  // namespace
}  // namespace halvec
