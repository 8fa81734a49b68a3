#include "plugins/auth/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "halvec/access.h"
#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"
#include "halvec/testing/signs.h"
#include "plugins/auth/sign.h"

namespace halvec::auth {
namespace {

using namespace std::chrono;
using testing::media::LogCapture;
using testing::media::TestSubscriber;
using testing::media::Video;
using testing::signs::MakeSign;
using testing::signs::SignAgo;
using testing::signs::UtcText;

const std::string kKey = "halvec-test-key!";

class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

const PluginConfig& plugin() { return Plugins().at("Auth"); }

// Fills the plugin's settings from a section, as the start-up does.
void configure(const std::string& section) {
  auto [config, err] = Config::Parse("[Plugins.Auth]\n" + section);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(config.Decode("Auth", plugin().Config));
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearHooks();
    configure("Key = \"" + kKey + "\"\nPublishKey = \"\"\n");
  }
  void TearDown() override { clearHooks(); }
  static void clearHooks() {
    AuthHooks.Clear();
    OnPublishHooks.Clear();
    PublishAuthHooks.Clear();
    PlayerSignMakers.Clear();
  }
};

TEST_F(AuthTest, Registers) {
  const PluginConfig& p = plugin();
  EXPECT_EQ(p.Name, "Auth");
  EXPECT_EQ(p.Type, 4);
  ASSERT_EQ(p.Config.size(), 2u);
  EXPECT_EQ(p.Config[0].Name, "Key");
  EXPECT_EQ(p.Config[1].Name, "PublishKey");
  ASSERT_TRUE(p.Run);
}

// The hook checks with the configured key against the clock.
TEST_F(AuthTest, CheckSignUsesTheConfiguredKey) {
  EXPECT_EQ(CheckSign(SignAgo(kKey, 1min)), Error());
  EXPECT_EQ(CheckSign(SignAgo(kKey, 2h)), ErrOverdue);
  // Made with the key, but from a text that begins otherwise.
  EXPECT_EQ(CheckSign(MakeSign(kKey, "another-key-0000" + UtcText(system_clock::now()))), ErrNotPrefix);
}

TEST_F(AuthTest, RunInstallsTheCheckIntoAuthHooks) {
  EXPECT_FALSE(AuthHooks.Trigger(""));  // nothing installed yet: everyone passes
  plugin().Run();
  ASSERT_TRUE(AuthHooks.Snapshot());
  EXPECT_EQ(AuthHooks.Snapshot()->size(), 1u);
  ASSERT_TRUE(OnPublishHooks.Snapshot());
  EXPECT_EQ(OnPublishHooks.Snapshot()->size(), 1u);

  struct Case {
    const char* name;
    std::string sign;
    Error want;
  };
  const Case cases[] = {
      {"now", SignAgo(kKey, 0s), Error()},
      {"59 minutes ago", SignAgo(kKey, 59min), Error()},
      {"one day ahead", SignAgo(kKey, -24h), Error()},
      {"61 minutes ago", SignAgo(kKey, 61min), ErrOverdue},
      {"no sign", "", ErrUndecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = AuthHooks.Trigger(c.sign);
    EXPECT_EQ(got, c.want) << got.Text();
  }
  EXPECT_EQ(AuthHooks.Trigger("xyz").Text(), "sign is not hex format xyz");
}

// The dashboard's players get signs that the players' check passes; with
// only a PublishKey players need none, and none is made.
TEST_F(AuthTest, MakesSignsThatPlayersPass) {
  EXPECT_EQ(PlayerSignMakers.Trigger(), "");  // nothing installed yet
  plugin().Run();
  std::string sign = PlayerSignMakers.Trigger();
  EXPECT_EQ(AuthHooks.Trigger(sign), Error());
  EXPECT_EQ(auth::CheckSign(sign, kKey, system_clock::now() + 59min), Error());
  EXPECT_EQ(auth::CheckSign(sign, kKey, system_clock::now() + 61min), ErrOverdue);

  clearHooks();
  configure("Key = \"\"\nPublishKey = \"publish-key-16by\"\n");
  plugin().Run();
  EXPECT_EQ(PlayerSignMakers.Trigger(), "");
}

// Publishers' signs are made with PublishKey and players' with Key: neither
// key's sign passes the other's check, unless both settings hold one key. A
// section with only a PublishKey leaves players free.
TEST_F(AuthTest, PublishKeyGuardsPublishersApart) {
  const std::string kPublishKey = "publish-key-16by";
  struct Case {
    const char* name;
    std::string key;           // Key
    std::string publishKey;    // PublishKey
    bool publishKeyPublishes;  // a sign made with kPublishKey
    bool playerKeyPublishes;   // a sign made with kKey
    bool publishKeyPlays;
    bool playerKeyPlays;
  };
  const Case cases[] = {
      {"only Key", kKey, "", true, true, false, true},
      {"both keys", kKey, kPublishKey, true, false, false, true},
      {"one key in both", kKey, kKey, false, true, false, true},
      {"only PublishKey", "", kPublishKey, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearHooks();
    configure("Key = \"" + c.key + "\"\nPublishKey = \"" + c.publishKey + "\"\n");
    ASSERT_FALSE(CheckSettings("Auth", plugin().Config));
    plugin().Run();
    const std::string publishKeySign = SignAgo(kPublishKey, 1min);
    const std::string playerKeySign = SignAgo(kKey, 1min);
    EXPECT_EQ(!PublishAuthHooks.Trigger(publishKeySign), c.publishKeyPublishes);
    EXPECT_EQ(!PublishAuthHooks.Trigger(playerKeySign), c.playerKeyPublishes);
    EXPECT_EQ(!AuthHooks.Trigger(publishKeySign), c.publishKeyPlays);
    EXPECT_EQ(!AuthHooks.Trigger(playerKeySign), c.playerKeyPlays);
  }
  // The publish check answers exactly as the players' does.
  clearHooks();
  configure("Key = \"" + kKey + "\"\nPublishKey = \"" + kPublishKey + "\"\n");
  plugin().Run();
  EXPECT_EQ(PublishAuthHooks.Trigger(SignAgo(kPublishKey, 61min)), ErrOverdue);
  EXPECT_EQ(PublishAuthHooks.Trigger(""), ErrUndecryptable);
  EXPECT_TRUE(PublishAuthHooks.Trigger(SignAgo(kKey, 1min)));  // another key: refused, whichever way
}

TEST(AuthSettings, PublishKeyOfAnotherLengthEndsTheStartUp) {
  configure("Key = \"" + kKey + "\"\nPublishKey = \"publish-15bytes\"\n");
  Error err = CheckSettings("Auth", plugin().Config);
  EXPECT_EQ(std::string(err.Text()),
            "Plugins.Auth: setting PublishKey is 15 bytes long: it must be exactly 16 bytes (AES-128)");
  configure("Key = \"\"\nPublishKey = \"\"\n");
  EXPECT_EQ(std::string(CheckSettings("Auth", plugin().Config).Text()),
            "Plugins.Auth: setting Key is 0 bytes long: it must be exactly 16 bytes (AES-128)");
  // Only a PublishKey: the players are free, and an empty Key is right.
  configure("Key = \"\"\nPublishKey = \"" + kKey + "\"\n");
  EXPECT_FALSE(CheckSettings("Auth", plugin().Config));
}

TEST_F(AuthTest, KeyLetterCaseOfTheSettingName) {
  configure("key = \"0123456789abcdef\"\n");
  plugin().Run();
  EXPECT_FALSE(AuthHooks.Trigger(SignAgo("0123456789abcdef", 0s)));
  EXPECT_TRUE(AuthHooks.Trigger(SignAgo(kKey, 0s)));
}

// A key that cannot be the cipher's initialisation vector ends the start-up
// (and is a fault of a reload) with a line that names the setting and its
// length, never its value.
TEST(AuthSettings, KeyOfAnotherLengthIsRefused) {
  struct Case {
    std::string key;
    std::string length;
  };
  const Case cases[] = {
      {"secret-key-15by", "15 bytes"},
      {"secret-key-17byte", "17 bytes"},
      {"s\xc3\xa9"
       "cret-key-16by",
       "16 bytes"},  // 15 letters, 16 bytes: passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    configure("Key = \"" + c.key + "\"\nPublishKey = \"\"\n");
    Error err = CheckSettings("Auth", plugin().Config);
    if (c.key.size() == kKeySize) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(std::string(err.Text()),
              "Plugins.Auth: setting Key is " + c.length + " long: it must be exactly 16 bytes (AES-128)");
  }
}

// Players waiting before the publisher are checked again when it publishes:
// a sign that expired meanwhile, and a missing sign, end the subscription; a
// valid one plays on.
TEST_F(AuthTest, PublishClosesWaitingSubscribersWhoseSignsFail) {
  plugin().Run();
  LogCapture log;
  asio::io_context ioc;
  const std::string path = "auth/waiting";
  TestSubscriber valid("valid"), expired("expired"), noSign("unsigned"), notHex("nothex"), edge("10.0.0.2:5000"),
      hls("HLS 10.0.0.3:6000");
  valid.out.Sign = SignAgo(kKey, 30min);
  expired.out.Sign = SignAgo(kKey, 61min);
  notHex.out.Sign = "not hex";
  edge.out.SubscriberInfo.Type = "Bare";  // an edge's pull link: its players' signs come one by one
  // A stream's HLS segmenter keeps the sign of the viewer that started it;
  // each of its viewers' requests is checked on its own.
  hls.out.SubscriberInfo.Type = "HLS";
  hls.out.Sign = SignAgo(kKey, 61min);
  for (auto* s : {&valid, &expired, &noSign, &notHex, &edge, &hls}) s->Start(ioc, path);
  ioc.poll();
  auto room = AllRoom().Find(path);
  ASSERT_TRUE(room);
  ASSERT_EQ(room->SubscriberCount(), 6u);

  TestPublisher pub;
  ASSERT_TRUE(pub.Publish(path));
  ioc.poll();
  EXPECT_TRUE(expired.finished);
  EXPECT_TRUE(noSign.finished);
  EXPECT_TRUE(notHex.finished);
  EXPECT_FALSE(valid.finished);
  EXPECT_FALSE(edge.finished);
  EXPECT_FALSE(hls.finished);
  EXPECT_EQ(room->SubscriberCount(), 3u);
  EXPECT_TRUE(log.Contains("expired in room auth/waiting:sign has been overdue"));
  EXPECT_TRUE(log.Contains("unsigned in room auth/waiting:sign cannot be decrypted"));
  EXPECT_TRUE(log.Contains("nothex in room auth/waiting:sign is not hex format not hex"));
  EXPECT_FALSE(log.Contains("valid in room"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;

  room->SetUseTimestamp(true);
  pub.PushVideo(Video(1, true, 0));
  pub.PushVideo(Video(1, false, 40));
  ioc.poll();
  EXPECT_EQ(valid.got.size(), 2u);
  EXPECT_TRUE(expired.got.empty());
  pub.Close();
  ioc.poll();
  EXPECT_TRUE(valid.finished);
  EXPECT_TRUE(edge.finished);
}

// Subscribers that arrive after the publisher were checked on arrival; the
// hook runs once, at publish, and leaves a room without subscribers alone.
TEST_F(AuthTest, PublishWithoutWaitingSubscribers) {
  plugin().Run();
  LogCapture log;
  asio::io_context ioc;
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("auth/empty"));
  TestSubscriber late("late");
  late.Start(ioc, "auth/empty");
  ioc.poll();
  EXPECT_FALSE(late.finished);
  EXPECT_FALSE(log.Contains("in room auth/empty"));
  pub.Close();
  ioc.poll();
  EXPECT_TRUE(late.finished);
}

}  // namespace
}  // namespace halvec::auth
