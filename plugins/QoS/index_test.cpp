/*
 * Checks the plugin through the registry it enters during static initialisation: the tests look it
 * up by name, decode a section into its settings and call its run function. Settings and hooks
 * belong to the whole process and are not reset between tests.
 */
#include "plugins/QoS/index.h"

#include <gtest/gtest.h>

#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/subscriber.h"

namespace halvec::qos {
namespace {

TEST(QoS, RegistersWithItsSuffixList) {
  auto& plugins = Plugins();
  auto it = plugins.find("QoS");
  ASSERT_NE(it, plugins.end());
  const PluginConfig& p = it->second;
  EXPECT_EQ(p.Name, "QoS");
  EXPECT_EQ(p.Type, 4);
  ASSERT_EQ(p.Config.size(), 1u);
  EXPECT_EQ(p.Config[0].Name, "Suffix");
  auto* target = std::get_if<std::vector<std::string>*>(&p.Config[0].Target);
  ASSERT_NE(target, nullptr);
  // Comparing addresses shows that decoding writes into the very record Settings() returns.
  EXPECT_EQ(*target, &Settings().Suffix);

  // The lower-case "suffix" must still fill the field registered as "Suffix".
  auto [config, err] = Config::Parse("[Plugins.QoS]\nsuffix = [\"_low\", \"_medium\", \"_high\"]\n");
  ASSERT_FALSE(err);
  ASSERT_FALSE(config.Decode("QoS", p.Config));
  EXPECT_EQ(Settings().Suffix, (std::vector<std::string>{"_low", "_medium", "_high"}));
}

TEST(QoS, RunInstallsADropHookThatChangesNothing) {
  const PluginConfig& p = Plugins().at("QoS");
  auto before = OnDropHooks.Snapshot();
  // The snapshot can be null while no hook is installed. Counting from n keeps the test valid
  // whatever was added earlier.
  std::size_t n = before ? before->size() : 0;
  p.Run();
  auto after = OnDropHooks.Snapshot();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), n + 1);
  OutputStream out;
  out.SubscriberInfo.ID = "drop-test";
  out.SubscriberInfo.TotalDrop = 5;
  OnDropHooks.Trigger(out);
  EXPECT_EQ(out.SubscriberInfo.ID, "drop-test");
  EXPECT_EQ(out.SubscriberInfo.TotalDrop, 5);
  EXPECT_FALSE(out.IsClosed());
}

TEST(QoS, PreferenceOrder) {
  const auto& m = SelectMap();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("low"), (std::array<std::string, 3>{"low", "medium", "high"}));
  // From the middle level the lighter variant is tried before the heavier one.
  EXPECT_EQ(m.at("medium"), (std::array<std::string, 3>{"medium", "low", "high"}));
  EXPECT_EQ(m.at("high"), (std::array<std::string, 3>{"high", "medium", "low"}));
}

}  // namespace
}  // namespace halvec::qos
