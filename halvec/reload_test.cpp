/*
 * Checks how a reload is decided by running PlanReload over pairs of records that start out
 * identical, with one of them edited by each table row. The row then states the expected action
 * and which setting names land in which list. A separate test covers the two field operations
 * beneath this, SameValue and CopyValue, across text, number, list and switch fields. Both tests
 * reach the settings through Fields(), whose entries point into the record rather than holding
 * values.
 */
#include "halvec/reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "halvec/testing/case_name.h"

namespace halvec {
namespace {

// A record with a setting of each reload kind, as the plugins have them.
struct Record {
  std::string ListenAddr = "127.0.0.1:1935";
  std::string Key = "0123456789abcdef";
  std::int64_t WriteInterval = 0;
  std::vector<std::string> Peers = {"10.0.0.2"};
  std::string Master;
  bool MasterTLS = false;
  // The entries hold pointers to this record's members, so the record must outlive the vector and
  // later edits show through it. The order here is also the order of names in a plan's lists.
  // Master and MasterTLS give no reload kind; the cases below expect them under Restart.
  std::vector<SettingField> Fields() {
    return {{"ListenAddr", &ListenAddr, nullptr, SettingReload::Rebind},
            {"Key", &Key, nullptr, SettingReload::NextUse, true},
            {"WriteInterval", &WriteInterval, nullptr, SettingReload::NextUse},
            {"Peers", &Peers, nullptr, SettingReload::NextUse},
            {"Master", &Master},
            {"MasterTLS", &MasterTLS}};
  }
};

using Action = ReloadPlan::Action;

struct PlanCase {
  const char* name;
  bool running;
  bool configured;
  // Edits only the new record; null leaves it equal to the one in force.
  std::function<void(Record&)> change;
  Action what;
  // Compared as whole vectors, so the names must stand in Fields() order.
  std::vector<std::string> nextUse, rebind, restart;
};

class PlanReloadTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanReloadTest, DecidesFromTheSettingsThatDiffer) {
  const PlanCase& c = GetParam();
  Record inForce, next;
  // Calling an empty std::function throws, hence the check.
  if (c.change) c.change(next);
  ReloadPlan plan = PlanReload(c.running, c.configured, inForce.Fields(), next.Fields());
  EXPECT_EQ(plan.What, c.what);
  EXPECT_EQ(plan.NextUse, c.nextUse);
  EXPECT_EQ(plan.Rebind, c.rebind);
  EXPECT_EQ(plan.Restart, c.restart);
}

// Rows with running or configured false are settled before any field is compared, so their lists
// stay empty even where a setting differs.
const PlanCase kPlanCases[] = {
    {"OffStaysOff", false, false, nullptr, Action::Keep, {}, {}, {}},
    // Whatever the settings, a plugin that was off is started with them.
    {"SectionAdded", false, true, [](Record& r) { r.Master = "origin:1937"; }, Action::Start, {}, {}, {}},
    {"SectionRemoved", true, false, nullptr, Action::Stop, {}, {}, {}},
    {"NothingChanged", true, true, nullptr, Action::Keep, {}, {}, {}},
    {"SameValuesWrittenAgain", true, true, [](Record& r) { r.Peers = {"10.0.0.2"}; }, Action::Keep, {}, {}, {}},
    {"KeyChanged", true, true, [](Record& r) { r.Key = "fedcba9876543210"; }, Action::Update, {"Key"}, {}, {}},
    {"KeyRemoved", true, true, [](Record& r) { r.Key.clear(); }, Action::Update, {"Key"}, {}, {}},
    {"NumberChanged", true, true, [](Record& r) { r.WriteInterval = 500; }, Action::Update, {"WriteInterval"}, {}, {}},
    {"PeerAdded", true, true, [](Record& r) { r.Peers.push_back("10.0.0.3"); }, Action::Update, {"Peers"}, {}, {}},
    // A list is compared in order: the same peers in another order differ.
    {"PeersReordered",
     true,
     true,
     [](Record& r) {
       r.Peers = {"10.0.0.3", "10.0.0.2"};
     },
     Action::Update,
     {"Peers"},
     {},
     {}},
    {"AddressChanged",
     true,
     true,
     [](Record& r) { r.ListenAddr = "127.0.0.1:1936"; },
     Action::Update,
     {},
     {"ListenAddr"},
     {}},
    // An empty address is a role turned off: that takes a restart.
    {"AddressEmptied", true, true, [](Record& r) { r.ListenAddr.clear(); }, Action::Update, {}, {}, {"ListenAddr"}},
    {"StartOnlyTextChanged",
     true,
     true,
     [](Record& r) { r.Master = "origin:1937"; },
     Action::Update,
     {},
     {},
     {"Master"}},
    {"StartOnlySwitchChanged",
     true,
     true,
     [](Record& r) { r.MasterTLS = true; },
     Action::Update,
     {},
     {},
     {"MasterTLS"}},
    {"EveryKindAtOnce",
     true,
     true,
     [](Record& r) {
       r.MasterTLS = true;
       // Old and new addresses are both non-empty, so this remains a Rebind instead of becoming a
       // Restart.
       r.ListenAddr = ":1936";
       // Set before Key, yet listed after it: PlanReload walks the fields, not the edits.
       r.WriteInterval = 100;
       r.Key = "fedcba9876543210";
     },
     Action::Update,
     {"Key", "WriteInterval"},
     {"ListenAddr"},
     {"MasterTLS"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlanReloadTest, ::testing::ValuesIn(kPlanCases), testing::CaseName());

// The values a reload compares and copies back, by kind.
TEST(SettingValues, CompareAndCopyByKind) {
  Record a, b;
  b.ListenAddr = ":1";
  b.WriteInterval = 7;
  b.Peers = {};
  b.MasterTLS = true;
  auto fa = a.Fields(), fb = b.Fields();
  for (std::size_t i = 0; i < fa.size(); ++i) {
    // Key and Master are the two fields left alike in a and b.
    const bool differs = fa[i].Name != "Key" && fa[i].Name != "Master";
    EXPECT_EQ(SameValue(fa[i], fb[i]), !differs) << fa[i].Name;
    // Copies from the first field to the second: b takes a's values, so its WriteInterval goes
    // from 7 back to 0.
    CopyValue(fa[i], fb[i]);
    EXPECT_TRUE(SameValue(fa[i], fb[i])) << fa[i].Name;
  }
  EXPECT_EQ(b.ListenAddr, "127.0.0.1:1935");
  EXPECT_EQ(b.WriteInterval, 0);
  EXPECT_EQ(b.Peers, std::vector<std::string>{"10.0.0.2"});
  EXPECT_FALSE(b.MasterTLS);
  // Fields of different kinds never compare equal, and copying between them does nothing.
  EXPECT_FALSE(SameValue(fa[0], fa[2]));
  // A number offered to a text field: b keeps the address the loop gave it.
  CopyValue(fa[2], fb[0]);
  EXPECT_EQ(b.ListenAddr, "127.0.0.1:1935");
}

}  // namespace
}  // namespace halvec
