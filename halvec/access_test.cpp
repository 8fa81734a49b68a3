#include "halvec/access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using testing::media::LogCapture;
using testing::media::TestSubscriber;

Error admit(const AccessRequest& req) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, Admit(req), asio::use_future);
  ioc.run();
  return f.get();
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    AuthHooks.Clear();
    PublishAuthHooks.Clear();
    AccessDeciders.Clear();
  }
};

TEST(AccessQuery, SplitAndDecode) {
  EXPECT_EQ(SplitQuery("test?sign=ab&x=1"), (std::pair<std::string_view, std::string_view>{"test", "sign=ab&x=1"}));
  EXPECT_EQ(SplitQuery("test"), (std::pair<std::string_view, std::string_view>{"test", ""}));
  EXPECT_EQ(SplitQuery("a?b?c").second, "b?c");

  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    Params want;
  } cases[] = {
      {"", {}},
      {"sign=ab12&x=1", {{"sign", "ab12"}, {"x", "1"}}},
      {"a%20b=c+d&&flag", {{"a b", "c d"}, {"flag", ""}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},  // a pair that does not decode is left out
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParams(c.query), c.want) << c.query;
  EXPECT_EQ(QueryValue("x=1&sign=a%2Bb&sign=c", "sign"), "a+b");  // the first value
  EXPECT_EQ(QueryValue("x=1", "sign"), "");
  // What QueryEscape makes decodes back to the same bytes.
  const std::string odd = "a b&c=d%e,\xff";
  EXPECT_EQ(QueryValue("sign=" + QueryEscape(odd), "sign"), odd);
  EXPECT_EQ(QueryEscape("Az09-._~"), "Az09-._~");
}

// The signs decide first, publishers' and players' by their own lists; the
// deciders are asked only when the signs pass, in order, and the first
// refusal is the answer. A refusal is one line without the sign.
TEST_F(AccessTest, SignsThenDecidersAndOneLinePerRefusal) {
  std::vector<std::string> asked;
  PublishAuthHooks.AddHook(
      [](const std::string& s) { return s == "pubsign" ? Error() : Error::New("publish sign bad"); });
  AuthHooks.AddHook(
      [](const std::string& s) { return s == "playsign" ? Error() : Error::New("sign is not hex format " + s); });
  AccessDeciders.AddHook([&](const AccessRequest& r) -> asio::awaitable<Error> {
    asked.push_back(std::string(ActionName(r.Action)) + " " + r.StreamPath);
    co_return r.StreamPath == "live/closed" ? Error::New("hook refused (403)") : Error();
  });
  AccessDeciders.AddHook([&](const AccessRequest& r) -> asio::awaitable<Error> {
    asked.push_back("second " + r.StreamPath);
    co_return Error();
  });

  struct Case {
    const char* name;
    AccessAction action;
    const char* path;
    const char* sign;
    const char* want;  // the refusal's text, "" when admitted
    std::vector<std::string> asked;
  } cases[] = {
      {"publish, good sign", AccessAction::Publish, "live/a", "pubsign", "", {"publish live/a", "second live/a"}},
      {"publish, player's sign", AccessAction::Publish, "live/a", "playsign", "publish sign bad", {}},
      {"play, good sign", AccessAction::Play, "live/a", "playsign", "", {"play live/a", "second live/a"}},
      {"play, publisher's sign", AccessAction::Play, "live/a", "pubsign", "sign is not hex format pubsign", {}},
      {"play, refused by a decider",
       AccessAction::Play,
       "live/closed",
       "playsign",
       "hook refused (403)",
       {"play live/closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    LogCapture log;
    AccessRequest req;
    req.Action = c.action;
    req.StreamPath = c.path;
    req.Protocol = "rtmp";
    req.ClientAddr = "10.1.2.3:4567";
    req.Sign = c.sign;
    Error err = admit(req);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(asked, c.asked);
    auto lines = log.Lines();
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(std::string(ActionName(c.action)) + " " + c.path + " from 10.1.2.3:4567 over rtmp refused: "),
        std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(c.sign), std::string::npos) << lines[0];
  }
}

TEST_F(AccessTest, NothingInstalledAdmitsEveryone) {
  AccessRequest req;
  req.Action = AccessAction::Publish;
  EXPECT_FALSE(admit(req));
  req.Action = AccessAction::Play;
  EXPECT_FALSE(admit(req));
}

TEST_F(AccessTest, EdgePlayersNameTheEdge) {
  AuthHooks.AddHook([](const std::string&) { return Error::New("sign has been overdue"); });
  LogCapture log;
  AccessRequest req;
  req.StreamPath = "live/e";
  req.Protocol = "edge";
  req.ClientAddr = "1.2.3.4:5|65";
  req.Via = "10.0.0.2:40000";
  EXPECT_TRUE(admit(req));
  EXPECT_TRUE(
      log.Contains("play live/e from 1.2.3.4:5|65 via 10.0.0.2:40000 over edge refused: sign has been overdue"));
}

class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

std::shared_ptr<const AccessRequest> playOf(std::string who) {
  auto r = std::make_shared<AccessRequest>();
  r->StreamPath = "access/waiting";
  r->Protocol = "http-flv";
  r->ClientAddr = "10.0.0.9:1";
  r->Query = "who=" + who;
  return r;
}

// When the publisher arrives, the deciders are asked again for the players
// that waited and said how they were admitted: those refused now are closed
// with the refusal line, the others and those without an admission play on.
TEST_F(AccessTest, WaitingPlayersAreAskedAgainAtPublish) {
  std::vector<std::string> asked;
  AccessDeciders.AddHook([&](const AccessRequest& r) -> asio::awaitable<Error> {
    asked.push_back(r.Query);
    co_return r.Query == "who=late-refused" ? Error::New("hook answered 403") : Error();
  });
  LogCapture log;
  asio::io_context ioc;
  TestSubscriber kept("kept"), refused("refused"), internal("internal"), hls("HLS 10.0.0.9:2");
  kept.out.Access = playOf("kept");
  refused.out.Access = playOf("late-refused");
  // A segmenter started by a viewer the hook now refuses serves the others:
  // each of their requests is decided on its own.
  hls.out.Access = playOf("late-refused");
  hls.out.SubscriberInfo.Type = "HLS";
  for (auto* s : {&kept, &refused, &internal, &hls}) s->Start(ioc, "access/waiting");
  ioc.poll();
  auto room = AllRoom().Find("access/waiting");
  ASSERT_TRUE(room);
  ASSERT_EQ(room->SubscriberCount(), 4u);

  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("access/waiting"));
  RecheckWaiting(*room);
  IoContext().restart();
  IoContext().poll();  // the questions run on the io threads
  ioc.restart();
  ioc.poll();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"who=kept", "who=late-refused"}));
  EXPECT_TRUE(refused.finished);
  EXPECT_FALSE(kept.finished);
  EXPECT_FALSE(internal.finished);
  EXPECT_FALSE(hls.finished);
  EXPECT_TRUE(log.Contains("play access/waiting from 10.0.0.9:1 over http-flv refused: hook answered 403"));
  pub.Close();
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(kept.finished);
}

}  // namespace
}  // namespace halvec
