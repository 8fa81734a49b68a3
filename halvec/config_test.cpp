/*
 * Runs TOML texts through Config::Parse and Config::Decode and compares the filled fields, the
 * presence of the section and the error text with what each table row expects. Decode and parse
 * failures use parameterised suites, while the smaller rules loop over a local table under
 * SCOPED_TRACE. Fields start from a known value, so a row also proves when a refused or missing
 * section left them alone. The later tests check the values themselves: listen and dial addresses,
 * the write interval, and how a setting is printed in an error.
 */
#include "halvec/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/testing/case_name.h"

namespace halvec {
namespace {

// A settings record with one text field and one list field, as plugins have.
struct Record {
  // No case writes "unset", so a field Decode skipped differs from one set to an empty value.
  // EmptyList relies on this: it expects {} and not {"unset"}.
  std::string ListenAddr = "unset";
  std::vector<std::string> Suffix = {"unset"};
  // The entries point into this record, so it must stay alive and in place while a Decode uses
  // them.
  std::vector<SettingField> Fields() { return {{"ListenAddr", &ListenAddr}, {"Suffix", &Suffix}}; }
};

// The flag has is independent of error: a section that is present but refused, as in
// NumberForText, expects has to be true together with an error.
struct DecodeCase {
  const char* name;
  const char* toml;
  const char* plugin;
  bool has;
  std::string listenAddr;
  std::vector<std::string> suffix;
  std::string error;  // exact decoder error, empty for none
};

// Serves the TEST_P below; the plain TESTs with the same suite name do not derive from it.
class ConfigDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecode, FillsFieldsByTheKeyRules) {
  const DecodeCase& c = GetParam();
  auto [config, parseErr] = Config::Parse(c.toml);
  // A parse failure ends the case here, so an error seen further down can only come from Decode.
  ASSERT_FALSE(parseErr) << parseErr.Text();
  EXPECT_EQ(config.Has(c.plugin), c.has);
  Record r;
  Error err = config.Decode(c.plugin, r.Fields());
  // The whole text is compared, which pins the line number, the key path with its spelling and
  // both type names.
  EXPECT_EQ(std::string(err.Text()), c.error);
  EXPECT_EQ(r.ListenAddr, c.listenAddr);
  EXPECT_EQ(r.Suffix, c.suffix);
}

// The player plugins' record: a number field beside the address.
TEST(ConfigDecode, PlayerWriteInterval) {
  struct Case {
    const char* toml;
    std::int64_t field;
    // Decode stores the number as written, and only Interval() limits it: -5 stays -5 in the field
    // but gives 0 ms, 9999999 gives 60000 ms, and 350 passes through unchanged.
    std::int64_t intervalMs;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"[Plugins.HDL]\nListenAddr = \":1\"\n", 0, 0, ""},
      {"[Plugins.HDL]\nWriteInterval = 100\n", 100, 100, ""},
      {"[Plugins.HDL]\nwriteinterval = 350\n", 350, 350, ""},
      {"[Plugins.HDL]\nWriteInterval = -5\n", -5, 0, ""},
      {"[Plugins.HDL]\nWriteInterval = 9999999\n", 9999999, 60000, ""},
      {"[Plugins.HDL]\nListenAddr = \":1\"\nWriteInterval = \"100\"\n", 0, 0,
       "toml: line 3 (last key \"Plugins.HDL.WriteInterval\"): incompatible types: TOML value has type string; "
       "destination has type integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto [config, parseErr] = Config::Parse(c.toml);
    ASSERT_FALSE(parseErr) << parseErr.Text();
    PlayerConfig r;
    Error err = config.Decode("HDL", r.Fields());
    EXPECT_EQ(std::string(err.Text()), c.error);
    EXPECT_EQ(r.WriteInterval, c.field);
    EXPECT_EQ(r.Interval().count(), c.intervalMs);
    // Limited to the failing row, because the first row rightly sets the address to ":1".
    if (*c.error) {
      EXPECT_EQ(r.ListenAddr, "");  // a bad section sets nothing
    }
  }
}

// A switch takes TOML's true and false, and nothing else.
TEST(ConfigDecode, BooleanField) {
  struct Case {
    const char* toml;
    bool want;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"[Plugins.X]\n", false, ""},
      {"[Plugins.X]\nFailOpen = true\n", true, ""},
      {"[Plugins.X]\nfailopen = false\n", false, ""},
      {"[Plugins.X]\nFailOpen = 1\n", false,
       "toml: line 2 (last key \"Plugins.X.FailOpen\"): incompatible types: TOML value has type integer; "
       "destination has type boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto [config, parseErr] = Config::Parse(c.toml);
    ASSERT_FALSE(parseErr) << parseErr.Text();
    // Starts false so that the refused integer 1 shows up if it were ever converted to true.
    bool on = false;
    Error err = config.Decode("X", {{"FailOpen", &on}});
    EXPECT_EQ(std::string(err.Text()), c.error);
    EXPECT_EQ(on, c.want);
  }
}

// Expected Suffix wherever the section has no such key or is refused; it must equal the initial
// value in Record.
const std::vector<std::string> kUnsetList = {"unset"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDecode,
    ::testing::Values(
        DecodeCase{"ExactKey", "[Plugins.RTMP]\nListenAddr = \":1935\"\n", "RTMP", true, ":1935", kUnsetList, ""},
        DecodeCase{"LowerCaseKey", "[Plugins.RTMP]\nlistenaddr = \":1935\"\n", "RTMP", true, ":1935", kUnsetList, ""},
        DecodeCase{"UpperCaseKey", "[Plugins.RTMP]\nLISTENADDR = \"h:1\"\n", "RTMP", true, "h:1", kUnsetList, ""},
        DecodeCase{"ExactKeyWinsOverFolded", "[Plugins.RTMP]\nListenAddr = \"exact\"\nLISTENADDR = \"folded\"\n",
                   "RTMP", true, "exact", kUnsetList, ""},
        DecodeCase{"UnknownKeyIgnored", "[Plugins.RTMP]\nListenAddr = \":1\"\nBacklog = 5\nListen = true\n", "RTMP",
                   true, ":1", kUnsetList, ""},
        DecodeCase{"EmptySectionEnablesWithFieldsUntouched", "[Plugins.HDL]\n", "HDL", true, "unset", kUnsetList, ""},
        DecodeCase{"MissingSection", "[Plugins.HDL]\nListenAddr = \":8080\"\n", "RTMP", false, "unset", kUnsetList, ""},
        DecodeCase{"PluginNameIsCaseSensitive", "[Plugins.rtmp]\nListenAddr = \":1935\"\n", "RTMP", false, "unset",
                   kUnsetList, ""},
        DecodeCase{"PluginsKeyIgnoresCase", "[plugins.RTMP]\nListenAddr = \":1935\"\n", "RTMP", true, ":1935",
                   kUnsetList, ""},
        DecodeCase{"PluginsKeyAllCaps", "[PLUGINS.RTMP]\nListenAddr = \":1935\"\n", "RTMP", true, ":1935", kUnsetList,
                   ""},
        DecodeCase{"NoPluginsTable", "Title = \"x\"\n[Other.RTMP]\nListenAddr = \":1\"\n", "RTMP", false, "unset",
                   kUnsetList, ""},
        DecodeCase{"StringList",
                   "[Plugins.QoS]\nSuffix = [\"_low\", \"_high\"]\n",
                   "QoS",
                   true,
                   "unset",
                   {"_low", "_high"},
                   ""},
        DecodeCase{"EmptyList", "[Plugins.QoS]\nsuffix = []\n", "QoS", true, "unset", {}, ""},
        DecodeCase{"NumberForText", "[Plugins.RTMP]\nListenAddr = 1935\n", "RTMP", true, "unset", kUnsetList,
                   "toml: line 2 (last key \"Plugins.RTMP.ListenAddr\"): incompatible types: TOML value has type "
                   "integer; destination has type string"},
        DecodeCase{"WrongKindLeavesEveryFieldAsItWas", "[Plugins.QoS]\nlistenaddr = \"good\"\nSuffix = \"_low\"\n",
                   "QoS", true, "unset", kUnsetList,
                   "toml: line 3 (last key \"Plugins.QoS.Suffix\"): incompatible types: TOML value has type string; "
                   "destination has type array of strings"},
        DecodeCase{"NumberInList", "[Plugins.QoS]\nSuffix = [\"_low\",\n  7]\n", "QoS", true, "unset", kUnsetList,
                   "toml: line 3 (last key \"Plugins.QoS.Suffix\"): incompatible types: TOML array element 1 has "
                   "type integer; destination has type string"},
        DecodeCase{"TableForText", "[Plugins.RTMP.ListenAddr]\nHost = \"x\"\n", "RTMP", true, "unset", kUnsetList,
                   "toml: line 1 (last key \"Plugins.RTMP.ListenAddr\"): incompatible types: TOML value has type "
                   "table; destination has type string"},
        DecodeCase{"SectionThatIsNoTable", "[Plugins]\nRTMP = \":1935\"\n", "RTMP", true, "unset", kUnsetList,
                   "toml: line 2 (last key \"Plugins.RTMP\"): incompatible types: TOML value has type string; "
                   "destination has type table"}),
    halvec::testing::CaseName());

// Only the start is compared, so the wording after the line number may change without breaking a
// case.
struct ParseErrorCase {
  const char* name;
  const char* toml;
  std::string prefix;  // the start of the error
};

class ConfigParseError : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ConfigParseError, IsOneLineNamingThePlace) {
  const ParseErrorCase& c = GetParam();
  auto [config, err] = Config::Parse(c.toml);
  ASSERT_TRUE(err);
  std::string text(err.Text());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with the prefix.
  EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // Even after a failed parse the returned config can be queried, and it reports no sections,
  // including in cases whose text names RTMP.
  EXPECT_FALSE(config.Has("RTMP"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParseError,
    ::testing::Values(ParseErrorCase{"UnclosedArray", "[Plugins.QoS]\nSuffix = [\"a\"\n", "toml: line 2"},
                      ParseErrorCase{"UnclosedString", "[Plugins.RTMP]\nListenAddr = \":1935\n", "toml: line 2"},
                      ParseErrorCase{"DuplicateTable", "[Plugins.RTMP]\n[Plugins.RTMP]\n", "toml: line 2"},
                      ParseErrorCase{"PluginsIsNoTable", "Plugins = 3\n",
                                     "toml: line 1 (last key \"Plugins\"): incompatible types: TOML value has type "
                                     "integer; destination has type table"}),
    halvec::testing::CaseName());

// Decoding an absent section is not an error; callers tell it from an empty one with Has.
TEST(Config, EmptyConfigHasNoSections) {
  Config c;
  EXPECT_FALSE(c.Has("RTMP"));
  Record r;
  EXPECT_FALSE(c.Decode("RTMP", r.Fields()));
  EXPECT_EQ(r.ListenAddr, "unset");
}

// ListenAdr matches no field, while listenaddr and suffix match without regard to case and so are
// not reported. Unknown plugin names such as HLD still appear in Sections, which returns the names
// sorted and not in the order of the text.
TEST(Config, UnknownKeysAndSectionsAreListed) {
  auto [c, err] = Config::Parse(
      "[Plugins.RTMP]\nListenAdr = \":1\"\nlistenaddr = \":2\"\nsuffix = []\n[Plugins.HLD]\n[Plugins.GateWay]\n");
  ASSERT_FALSE(err) << err.Text();
  Record r;
  EXPECT_EQ(c.UnknownKeys("RTMP", r.Fields()), std::vector<std::string>{"ListenAdr"});
  EXPECT_TRUE(c.UnknownKeys("GateWay", r.Fields()).empty());
  // An absent section yields an empty list, the same as a section without unknown keys.
  EXPECT_TRUE(c.UnknownKeys("Missing", r.Fields()).empty());
  EXPECT_EQ(c.Sections(), (std::vector<std::string>{"GateWay", "HLD", "RTMP"}));
}

struct ListenAddrCase {
  const char* addr;
  const char* error;  // empty: accepted
};

TEST(Config, ListenAddrNeedsAPortFromOneTo65535) {
  const ListenAddrCase cases[] = {
      {"127.0.0.1:1935", ""},
      {":8080", ""},
      {"[::1]:1", ""},
      {"host:65535", ""},
      {"0.0.0.0:68080", "port 68080 is not a number from 1 to 65535"},
      {":65536", "port 65536 is not a number from 1 to 65535"},
      {":0", "port 0 is not a number from 1 to 65535"},
      {":-1", "port -1 is not a number from 1 to 65535"},
      {":80x", "port 80x is not a number from 1 to 65535"},
      {":http", "port http is not a number from 1 to 65535"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "missing port in address"},
      {"::1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]:", "missing port in address"},
  };
  for (const auto& c : cases) {
    Error err = CheckListenAddr(c.addr);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.addr;
  }
}

}  // namespace
}  // namespace halvec

namespace halvec {
namespace {

// The rules of the settings that the start-up checks, and the line that names
// plugin, setting and value when one refuses.
TEST(CheckSettings, NamesPluginSettingAndValue) {
  struct Case {
    const char* name;
    std::string addr;    // a ListenerConfig's ListenAddr
    std::string master;  // an address to dial
    std::int64_t interval;
    std::string error;  // empty: accepted
  };
  // Each row breaks at most one rule, so the expected line does not depend on the order of the
  // checks. An empty Master is accepted because the address is optional, but an empty ListenAddr
  // is refused. A missing host is fine for listening (":1935" means every interface) and an error
  // for dialling (":2019").
  const Case cases[] = {
      {"all fit", "127.0.0.1:1935", "origin.example:2019", 100, ""},
      {"every interface", ":1935", "", 0, ""},
      {"largest interval", "[::1]:1", "[::1]:2019", kMaxWriteInterval.count(), ""},
      {"empty listen address", "", "", 0,
       "Plugins.Test: setting ListenAddr is empty: it needs a host:port to listen on"},
      {"port past 65535", "127.0.0.1:68080", "", 0,
       "Plugins.Test: setting ListenAddr \"127.0.0.1:68080\": port 68080 is not a number from 1 to 65535"},
      {"no port", "127.0.0.1", "", 0, "Plugins.Test: setting ListenAddr \"127.0.0.1\": missing port in address"},
      {"dial port past 65535", ":1", "127.0.0.1:99999", 0,
       "Plugins.Test: setting Master \"127.0.0.1:99999\": port 99999 is not a number from 1 to 65535"},
      {"dial without port", ":1", "origin.example", 0,
       "Plugins.Test: setting Master \"origin.example\": missing port in address"},
      {"dial without host", ":1", ":2019", 0, "Plugins.Test: setting Master \":2019\": missing host in address"},
      {"negative interval", ":1", "", -1,
       "Plugins.Test: setting WriteInterval -1: it must be a number of milliseconds from 0 to 60000"},
      {"interval past a minute", ":1", "", 60001,
       "Plugins.Test: setting WriteInterval 60001: it must be a number of milliseconds from 0 to 60000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerConfig player;
    player.ListenAddr = c.addr;
    player.WriteInterval = c.interval;
    // A copy, since the rows are const and a field holds a pointer that Decode can write through.
    std::string master = c.master;
    auto fields = player.Fields();
    // Adds a field with its own check beside those PlayerConfig declares. The check reads master
    // by reference when CheckSettings runs, so master must outlive fields.
    fields.push_back({"Master", &master, [&master] { return OptionalDialAddr(master); }});
    Error err = CheckSettings("Test", fields);
    EXPECT_EQ(std::string(err.Text()), c.error);
  }
}

// Each list element is quoted separately, so "y z" reads as one element and not two; numbers stay
// bare and an empty list prints as a pair of brackets.
TEST(SettingValueText, QuotesTextsAndListsTheirElements) {
  std::string text = "a b";
  std::int64_t number = -7;
  std::vector<std::string> list = {"x", "y z"}, none;
  EXPECT_EQ(SettingValueText({"T", &text}), "\"a b\"");
  EXPECT_EQ(SettingValueText({"N", &number}), "-7");
  EXPECT_EQ(SettingValueText({"L", &list}), "[\"x\", \"y z\"]");
  EXPECT_EQ(SettingValueText({"E", &none}), "[]");
}

}  // namespace
}  // namespace halvec
