/*
 * Tests the plugin registry, start-up, reload and PluginListener with fake plugins whose settings
 * and counters are globals. The start-up cases write a TOML file, call Run (or its two halves) and
 * then poll the io_context, because start-up merely posts the run functions. Reload runs a plugin
 * it starts before it returns, so no poll follows it. The reload case is one sequence: a block
 * begins with the settings and the running plugins that the block before it left. The listener
 * case opens no socket, as its bind function just records addresses.
 */
#include "halvec/index.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/testing/case_name.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

using testing::media::LogCapture;

// Named per process: ctest runs every case as a process of its own, in
// parallel, and a file shared between them may be read while another truncates it.
std::string writeTemp(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("halvec-index-test-" + std::to_string(::getpid()) + "-" + name);
  // Binary mode keeps the bytes as given, line ends included. The unnamed stream closes at the end
  // of this statement, so the file is complete before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  // Removes the files when the process exits, which also covers a case that stopped early. The
  // error_code overload does not throw, so a file that a case already removed, or a path listed
  // twice, does no harm.
  struct Cleanup {
    std::vector<std::filesystem::path> paths;
    ~Cleanup() {
      std::error_code ec;
      for (auto& p : paths) std::filesystem::remove(p, ec);
    }
  };
  static Cleanup cleanup;
  cleanup.paths.push_back(path);
  return path.string();
}

// Plugins made for this test: their names are unique so the registry's other
// entries do not matter.
struct FakePlugin {
  std::string ListenAddr;
  // Raised by the plugin's run function, so it stays 0 when the plugin was not started.
  int runs = 0;
};

// Globals because the registry keeps pointers to their ListenAddr for as long as the program runs.
FakePlugin enabled, idle, badKind, emptySection;

void registerFakes() {
  // Cases may run alone or together in one process, so each case that needs the fakes calls this,
  // and the flag turns later calls into nothing.
  static bool done = false;
  if (done) return;
  done = true;
  InstallPlugin({"TestEnabled", 1, {{"ListenAddr", &enabled.ListenAddr}}, [] { enabled.runs++; }});
  InstallPlugin({"TestIdle", 1, {{"ListenAddr", &idle.ListenAddr}}, [] { idle.runs++; }});
  InstallPlugin({"TestBadKind", 1, {{"ListenAddr", &badKind.ListenAddr}}, [] { badKind.runs++; }});
  InstallPlugin({"TestEmpty", 1, {{"ListenAddr", &emptySection.ListenAddr}}, [] { emptySection.runs++; }});
}

// A context that ran out of work counts as stopped, and poll would return without running
// anything, hence the restart. The handlers run on the calling thread, so the counters are up to
// date when this returns.
void runPosted() {
  // Run posts each run function to the io_context; the summary task keeps
  // it busy, so poll what is ready instead of running it.
  IoContext().restart();
  IoContext().poll();
}

TEST(InstallPlugin, LogsAndReplacesByName) {
  LogCapture log;
  int first = 0, second = 0;
  InstallPlugin({"TestReplaced", 2, {}, [&] { first++; }});
  InstallPlugin({"TestReplaced", 5, {}, [&] { second++; }});
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_NE(log.Lines()[0].find(" install plugin TestReplaced\n"), std::string::npos) << log.Lines()[0];
  auto& p = Plugins().at("TestReplaced");
  EXPECT_EQ(p.Type, 5);
  // Called directly, without the io_context: what matters is which of the two functions the entry
  // holds.
  p.Run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // The registered functions capture first and second by reference, so the entry must not outlive
  // this case.
  Plugins().erase("TestReplaced");
}

TEST(Run, StartsConfiguredPlugins) {
  registerFakes();
  // The comment and the CRLF line ends show that ConfigRaw keeps the bytes and does not rebuild
  // them from parsed values. The lower-case listenaddr has to find the setting ListenAddr. A
  // section without settings still starts its plugin, one that no plugin registered is logged, and
  // TestIdle, which has no section, stays off.
  const std::string text =
      "# a comment stays in the raw bytes\r\n"
      "[Plugins.TestEnabled]\r\n"
      "listenaddr = \":7001\"\r\n"
      "[Plugins.TestEmpty]\r\n"
      "[Plugins.NobodyRegisteredThis]\r\n"
      "ListenAddr = \":7003\"\r\n";
  std::string path = writeTemp("run.toml", text);
  LogCapture log;
  Error err = halvec::Run(path);
  runPosted();

  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ConfigRaw(), text);
  EXPECT_EQ(enabled.ListenAddr, ":7001");
  EXPECT_EQ(enabled.runs, 1);
  EXPECT_EQ(emptySection.runs, 1);
  EXPECT_EQ(idle.runs, 0);
  EXPECT_TRUE(log.Contains(" unknown plugin NobodyRegisteredThis in Plugins\n"));
  std::remove(path.c_str());
  // Back to the initial state, since other cases in the same process share these records.
  enabled = {};
  emptySection = {};
}

// A plugin whose setting is refused, by its kind or by its check, starts
// nothing at all: not itself, and not the plugins whose sections fitted.
TEST(Run, ASettingThatDoesNotFitStartsNoPlugin) {
  registerFakes();
  // Static because the registered field and its check refer to it after this case has ended.
  static std::int64_t interval = 0;
  static bool checkedOnce = false;
  if (!checkedOnce) {
    checkedOnce = true;
    InstallPlugin(
        {"TestChecked", 1, {{"WriteInterval", &interval, [] { return MillisecondsUpTo(interval, 1000); }}}, [] {
           FAIL() << "TestChecked must not run";
         }});
  }
  struct Case {
    const char* name;
    std::string toml;
    std::string error;
    // Empty for the cases that fail without a decoder line; the check on the log is then skipped.
    std::string decoderLine;  // logged before, when the kind is wrong
  };
  const Case cases[] = {
      {"number for text", "[Plugins.TestBadKind]\nListenAddr = 7002\n",
       "Plugins.TestBadKind: setting ListenAddr 7002: it must be a text",
       " toml: line 4 (last key \"Plugins.TestBadKind.ListenAddr\"): incompatible types: TOML value has type "
       "integer; destination has type string\n"},
      {"list for text", "[Plugins.TestBadKind]\nlistenaddr = [\":1\"]\n",
       "Plugins.TestBadKind: setting listenaddr [ ':1' ]: it must be a text",
       " toml: line 4 (last key \"Plugins.TestBadKind.listenaddr\"): incompatible types: TOML value has type "
       "array; destination has type string\n"},
      {"section is no table", "[Plugins]\nTestBadKind = \"x\"\n",
       "Plugins.TestBadKind \"x\": it must be a table of settings", ""},
      {"refused by its check", "[Plugins.TestChecked]\nWriteInterval = -1\n",
       "Plugins.TestChecked: setting WriteInterval -1: it must be a number of milliseconds from 0 to 1000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TestEnabled sorts before both: it is decoded first and still must not run.
    std::string path = writeTemp("refused.toml", "[Plugins.TestEnabled]\nListenAddr = \":7001\"\n" + c.toml);
    LogCapture log;
    // Compared as before and after, not with 0, because earlier cases in the process may have
    // started these plugins.
    int enabledBefore = enabled.runs, badBefore = badKind.runs;
    Error err = halvec::Run(path);
    runPosted();
    EXPECT_EQ(std::string(err.Text()), c.error);
    EXPECT_EQ(enabled.runs, enabledBefore);
    EXPECT_EQ(badKind.runs, badBefore);
    if (!c.decoderLine.empty()) {
      EXPECT_TRUE(log.Contains(c.decoderLine)) << c.decoderLine;
    }
    std::remove(path.c_str());
  }
  // TestEnabled was decoded before the refusal, so its address was filled in although it did not
  // run.
  enabled = {};
}

struct FileErrorCase {
  const char* name;
  std::string path;
  std::string error;  // the start of the error text
};

class RunFileError : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(RunFileError, ReturnsTheErrorAndStartsNothing) {
  registerFakes();
  const FileErrorCase& c = GetParam();
  int enabledBefore = enabled.runs, emptyBefore = emptySection.runs;
  Error err = halvec::Run(c.path);
  runPosted();
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start of the text, so this is a prefix test; a
  // failure prints the whole text.
  EXPECT_EQ(std::string(err.Text()).rfind(c.error, 0), 0u) << err.Text();
  // The malformed file has sections for both of these plugins, so this also shows that a parse
  // error starts neither.
  EXPECT_EQ(enabled.runs, enabledBefore);
  EXPECT_EQ(emptySection.runs, emptyBefore);
}

// A directory can be opened for reading and fails at the first read, hence "read /" and not "open
// /". In the malformed file "ListenAddr = " takes 13 characters, so the missing value is reported
// at column 14. That file is written while the parameters are made, before any case runs.
INSTANTIATE_TEST_SUITE_P(Cases, RunFileError,
                         ::testing::Values(FileErrorCase{"Missing", "/nonexistent/halvec.toml",
                                                         "open /nonexistent/halvec.toml: No such file or directory"},
                                           FileErrorCase{"Directory", "/", "read /: Is a directory"},
                                           FileErrorCase{
                                               "NotToml",
                                               writeTemp("bad.toml",
                                                         "[Plugins.TestEnabled]\nListenAddr = \n[Plugins.TestEmpty]\n"),
                                               "toml: line 2 (column 14): "}),
                         halvec::testing::CaseName());

// A plugin with a setting of each reload kind, and a hook of its own.
// What a file that CertFile names would hold: broken, its check fails.
bool probeFileBroken = false;

struct ProbeConfig {
  std::string ListenAddr;
  std::string Key;
  std::int64_t WriteInterval = 0;
  std::string Master;
  std::string CertFile;
  // The pointers and most of the checks are bound to this very object, so a list must not be used
  // after its record is gone. The settings cover the ways a reload treats a change: Rebind moves a
  // listener, NextUse takes effect for later connections, Restart waits. Master names no kind, and
  // the reload case expects it to wait too.
  std::vector<SettingField> Fields() {
    return {{"ListenAddr", &ListenAddr, [this] { return NeedListenAddr(ListenAddr); }, SettingReload::Rebind},
            {"Key", &Key,
             [this] { return Key.empty() || Key.size() == 16 ? Error() : Error::New("it must be exactly 16 bytes"); },
             SettingReload::NextUse, true},
            {"WriteInterval", &WriteInterval, [this] { return MillisecondsUpTo(WriteInterval, 1000); },
             SettingReload::NextUse},
            {"Master", &Master},
            {"CertFile", &CertFile, [] { return probeFileBroken ? Error::New("no PEM certificate in it") : Error(); },
             SettingReload::Restart, false, true}};
  }
};

struct Probe {
  LiveSettings<ProbeConfig> settings;
  int runs = 0;
  int stops = 0;
  // One entry for each call of the plugin's Reloaded function, holding the names it was given.
  std::vector<std::vector<std::string>> reloads;
};

// Built at first use and then kept at one address, which the pointers in the registered fields
// rely on.
Probe& probe() {
  static Probe p;
  return p;
}

// A plugin that reads its settings at start only (no Draft, no Stop).
std::string startOnlyAddr;

void registerProbe() {
  static bool done = false;
  if (done) return;
  done = true;
  InstallPlugin({"TestStartOnly", 1, {{"ListenAddr", &startOnlyAddr}}, [] {}});
  // After the run function come Draft, Reloaded and Stop, in that order. Having Draft lets a
  // reload compare setting by setting, and having Stop lets it end the plugin when its section
  // goes.
  InstallPlugin({"TestReload", 1, probe().settings.Fields(),
                 [] {
                   probe().runs++;
                   // The hook does nothing; it is there to be counted. It is added while the run
                   // function runs under the plugin's HookOwner, which is how a later stop finds
                   // it.
                   OnSummaryHooks.AddHook([](bool) {});
                 },
                 [] { return probe().settings.Draft(); },
                 [](const std::vector<std::string>& changed) { probe().reloads.push_back(changed); },
                 [] { probe().stops++; }});
}

std::size_t allSummaryHooks() {
  // The snapshot may be null, which counts as no hooks.
  auto hooks = OnSummaryHooks.Snapshot();
  return hooks ? hooks->size() : 0;
}

// The summary hooks added since the program started: the engine's own (the
// rooms') are there before any plugin runs.
std::size_t summaryHooks() {
  // Fixed by the first call, which therefore has to come before a plugin adds its hook; otherwise
  // that hook would be part of the baseline and the count would be one short.
  static const std::size_t engine = allSummaryHooks();
  return allSummaryHooks() - engine;
}

std::vector<std::string> faultTexts(const std::vector<Error>& faults) {
  std::vector<std::string> out;
  for (const auto& f : faults) out.emplace_back(f.Text());
  return out;
}

// One process-wide registry: the steps of one reload after another, in order.
TEST(Reload, RefusesFaultsAppliesChangesStartsAndStops) {
  summaryHooks();  // before any plugin adds one
  registerProbe();
  // Both are exactly 16 bytes, the one length besides empty that the check on Key accepts.
  const std::string key1 = "first-key-000001", key2 = "second-key-00002";
  const std::string startOnly = "[Plugins.TestStartOnly]\nListenAddr = \":1\"\n";
  const std::string start = "[Plugins.TestReload]\nListenAddr = \"127.0.0.1:1\"\nKey = \"" + key1 +
                            "\"\nWriteInterval = 10\nMaster = \"origin:1\"\n" + startOnly;
  const std::string path = writeTemp("reload.toml", start);
  // Reload takes no path and reads the one LoadConfig remembered, so each step overwrites the same
  // file. The stream closes within the statement, before the reload reads.
  auto rewrite = [&path](const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; };
  ASSERT_FALSE(LoadConfig(path));
  ASSERT_FALSE(StartPlugins());
  // Start-up has only posted the run function; without this poll runs would still be 0.
  runPosted();
  ASSERT_EQ(probe().runs, 1);
  ASSERT_EQ(summaryHooks(), 1u);
  // Held to the end of the case, both to tell whether the record was replaced and to see that an
  // old record keeps its values.
  const auto first = probe().settings.Get();
  EXPECT_EQ(first->Key, key1);

  {
    // Every fault is a line of its own; nothing changes, and no key shows.
    SCOPED_TRACE("faults");
    // Three settings are wrong at once: port 99999 is out of range, the key has 12 bytes, and 5000
    // is above the limit of 1000. The faults come back in the order of Fields(). The changed
    // TestStartOnly section is valid, but must not be reported because nothing is applied.
    rewrite(
        "[Plugins.TestReload]\nListenAddr = \"127.0.0.1:99999\"\nKey = \"short-secret\"\nWriteInterval = 5000\n"
        "[Plugins.TestStartOnly]\nListenAddr = \":2\"\n");
    LogCapture log;
    auto faults = faultTexts(Reload());
    ASSERT_EQ(faults.size(), 3u) << ::testing::PrintToString(faults);
    EXPECT_EQ(faults[0].rfind("Plugins.TestReload: setting ListenAddr \"127.0.0.1:99999\": ", 0), 0u) << faults[0];
    EXPECT_EQ(faults[1], "Plugins.TestReload: setting Key is 12 bytes long: it must be exactly 16 bytes");
    EXPECT_EQ(faults[2].rfind("Plugins.TestReload: setting WriteInterval 5000: ", 0), 0u) << faults[2];
    for (const auto& f : faults) EXPECT_TRUE(log.Contains(f + "\n")) << f;
    EXPECT_TRUE(log.Contains("is not applied (3 faults); the server goes on as it was"));
    EXPECT_FALSE(log.Contains("short-secret"));
    EXPECT_FALSE(log.Contains("TestStartOnly")) << "a refused reload tells of no change";
    // The same record as before, not just an equal one: the draft was dropped without being
    // applied.
    EXPECT_EQ(probe().settings.Get(), first);
    EXPECT_EQ(ConfigRaw(), start);
    EXPECT_TRUE(probe().reloads.empty());
  }
  {
    SCOPED_TRACE("not TOML");
    // The header is not closed, so parsing fails before any section is looked at and there is a
    // single fault.
    rewrite("[Plugins.TestReload\n");
    LogCapture log;
    auto faults = faultTexts(Reload());
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].rfind("toml: line 1", 0), 0u) << faults[0];
    EXPECT_EQ(probe().settings.Get(), first);
  }
  {
    // The key and the interval are put in force; the origin waits for a
    // restart and the record keeps the one in force.
    SCOPED_TRACE("changes");
    // Key, WriteInterval (10 to 20) and Master (origin:1 to origin:2) differ from what is in
    // force; the address and the TestStartOnly section stay the same.
    const std::string next = "[Plugins.TestReload]\nListenAddr = \"127.0.0.1:1\"\nKey = \"" + key2 +
                             "\"\nWriteInterval = 20\nMaster = \"origin:2\"\n" + startOnly;
    rewrite(next);
    LogCapture log;
    EXPECT_TRUE(Reload().empty());
    auto now = probe().settings.Get();
    EXPECT_EQ(now->Key, key2);
    EXPECT_EQ(now->WriteInterval, 20);
    // Before the draft is applied, the value in force is copied over a changed setting that is
    // read at start only.
    EXPECT_EQ(now->Master, "origin:1");
    EXPECT_EQ(first->Key, key1) << "a connection that took the old record keeps it";
    ASSERT_EQ(probe().reloads.size(), 1u);
    // Master is missing from the list, since Reloaded is told just of the settings that were put
    // in force.
    EXPECT_EQ(probe().reloads[0], (std::vector<std::string>{"Key", "WriteInterval"}));
    EXPECT_TRUE(log.Contains("reload: TestReload.Key, TestReload.WriteInterval changed; the next connection"));
    EXPECT_TRUE(log.Contains("reload: TestReload.Master changed; read at start only"));
    EXPECT_FALSE(log.Contains(key2));
    EXPECT_FALSE(log.Contains(key1));
    EXPECT_EQ(ConfigRaw(), next);
    EXPECT_EQ(probe().runs, 1);

    // The same file again changes nothing; the origin still waits.
    LogCapture again;
    // Master still differs, origin:1 in force against origin:2 in the file, so its line is logged
    // again. With no other change the step ends before Apply, so the record is not replaced and
    // Reloaded is not called.
    EXPECT_TRUE(Reload().empty());
    EXPECT_EQ(probe().settings.Get(), now);
    EXPECT_EQ(probe().reloads.size(), 1u);
    EXPECT_TRUE(again.Contains("reload: TestReload.Master changed; read at start only"));
  }
  {
    // A file that broke meanwhile stops no other setting while its name stays;
    // a new name is checked.
    SCOPED_TRACE("files checked when changed");
    probeFileBroken = true;
    const std::string base = "[Plugins.TestReload]\nListenAddr = \"127.0.0.1:1\"\nKey = \"" + key2 +
                             "\"\nWriteInterval = 30\nMaster = \"origin:1\"\n" + startOnly;
    // CertFile is absent here as it was before, so its check, which would now fail, does not hold
    // back the new interval of 30.
    rewrite(base);
    EXPECT_TRUE(Reload().empty());
    EXPECT_EQ(probe().settings.Get()->WriteInterval, 30);
    // Naming a file is a change, so the check runs and refuses the whole reload; the interval
    // stays 30 and not 40. The missing key and the missing TestStartOnly section are no faults.
    rewrite("[Plugins.TestReload]\nListenAddr = \"127.0.0.1:1\"\nCertFile = \"new.pem\"\nWriteInterval = 40\n");
    auto faults = faultTexts(Reload());
    EXPECT_EQ(faults,
              std::vector<std::string>{"Plugins.TestReload: setting CertFile \"new.pem\": no PEM certificate in it"});
    EXPECT_EQ(probe().settings.Get()->WriteInterval, 30);
    probeFileBroken = false;
  }
  {
    SCOPED_TRACE("section removed");
    // Two things at once: the section of TestReload is gone, which stops it, and TestStartOnly has
    // a new address that it cannot take up while running.
    rewrite("[Plugins.TestStartOnly]\nListenAddr = \":2\"\n");
    LogCapture log;
    EXPECT_TRUE(Reload().empty());
    EXPECT_TRUE(log.Contains("reload: Plugins.TestStartOnly changed; read at start only"));
    // For a running plugin without Draft the reload compares the sections and does not decode the
    // new one, so the record keeps what the start read.
    EXPECT_EQ(startOnlyAddr, ":1");
    EXPECT_EQ(probe().stops, 1);
    EXPECT_EQ(summaryHooks(), 0u) << "the plugin's hooks leave with it";
    EXPECT_TRUE(log.Contains("reload: plugin TestReload stopped\n"));
  }
  {
    SCOPED_TRACE("section added");
    // TestReload was taken off the running plugins when it stopped, so its section now counts as a
    // start. TestStartOnly has no Stop function and goes on without a section.
    rewrite("[Plugins.TestReload]\nListenAddr = \"127.0.0.1:3\"\n");
    LogCapture log;
    EXPECT_TRUE(Reload().empty());
    EXPECT_TRUE(log.Contains("reload: the section of plugin TestStartOnly is gone; it stops at the next start"));
    // There is no poll before this: the reload calls the run function on its own thread and
    // returns after it.
    EXPECT_EQ(probe().runs, 2);
    EXPECT_EQ(summaryHooks(), 1u);
    EXPECT_EQ(probe().settings.Get()->ListenAddr, "127.0.0.1:3");
    EXPECT_EQ(probe().settings.Get()->Key, "") << "a key left out of the file is empty, not the old one";
    EXPECT_TRUE(log.Contains("reload: plugin TestReload started\n"));
  }
}

// The new address listens before the old one stops; an address that cannot
// be had leaves the old listener as it was.
TEST(PluginListener, MovesOnlyOnceTheNewAddressListens) {
  // Addresses in the order in which they were bound and in which their closers were called.
  std::vector<std::string> bound, closed;
  PluginListener l("TestListener");
  // Stands in for a real bind: one address fails with a system-like text, any other succeeds. The
  // closer copies addr because the listener keeps it long after this call.
  auto bind = [&](const std::string& addr) -> std::pair<std::function<void()>, Error> {
    if (addr == "127.0.0.1:busy")
      return {nullptr, Error::New("listen tcp 127.0.0.1:busy: bind: Address already in use")};
    bound.push_back(addr);
    return {[&closed, addr] { closed.push_back(addr); }, Error()};
  };
  // The first address has to be one that binds, since a failure here, outside a reload, ends the
  // process.
  l.Start("127.0.0.1:1", bind);
  EXPECT_EQ(l.Addr(), "127.0.0.1:1");
  EXPECT_TRUE(l.Move("127.0.0.1:1"));  // there already: nothing bound again
  EXPECT_EQ(bound, std::vector<std::string>{"127.0.0.1:1"});

  LogCapture log;
  EXPECT_FALSE(l.Move("127.0.0.1:busy"));
  EXPECT_EQ(l.Addr(), "127.0.0.1:1");
  // The failed bind came before any close, so the old listener was left alone.
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(
      log.Contains("TestListener cannot listen on 127.0.0.1:busy: listen tcp 127.0.0.1:busy: bind: Address "
                   "already in use; it goes on listening on 127.0.0.1:1\n"));

  EXPECT_TRUE(l.Move("127.0.0.1:2"));
  // The busy address and the repeated one are not in the list: one failed, and the other was
  // recognised as the current address.
  EXPECT_EQ(bound, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  EXPECT_EQ(closed, std::vector<std::string>{"127.0.0.1:1"});
  EXPECT_EQ(l.Addr(), "127.0.0.1:2");
  EXPECT_TRUE(log.Contains("TestListener listens on 127.0.0.1:2; 127.0.0.1:1 no longer accepts\n"));

  // Stop runs the current closer and clears the address, so Addr is empty afterwards and a second
  // call finds no closer to run.
  l.Stop();
  EXPECT_EQ(closed, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  EXPECT_EQ(l.Addr(), "");
  l.Stop();  // twice does nothing
  EXPECT_EQ(closed.size(), 2u);
}

}  // namespace
}  // namespace halvec
