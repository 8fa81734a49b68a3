#include "halvec/index.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  std::ofstream(path, std::ios::binary) << content;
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
  int runs = 0;
};

FakePlugin enabled, idle, badKind, emptySection;

void registerFakes() {
  static bool done = false;
  if (done) return;
  done = true;
  InstallPlugin({"TestEnabled", 1, {{"ListenAddr", &enabled.ListenAddr}}, [] { enabled.runs++; }});
  InstallPlugin({"TestIdle", 1, {{"ListenAddr", &idle.ListenAddr}}, [] { idle.runs++; }});
  InstallPlugin({"TestBadKind", 1, {{"ListenAddr", &badKind.ListenAddr}}, [] { badKind.runs++; }});
  InstallPlugin({"TestEmpty", 1, {{"ListenAddr", &emptySection.ListenAddr}}, [] { emptySection.runs++; }});
}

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
  p.Run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  Plugins().erase("TestReplaced");
}

TEST(Run, StartsConfiguredPlugins) {
  registerFakes();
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
  enabled = {};
  emptySection = {};
}

// A plugin whose setting is refused, by its kind or by its check, starts
// nothing at all: not itself, and not the plugins whose sections fitted.
TEST(Run, ASettingThatDoesNotFitStartsNoPlugin) {
  registerFakes();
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
  EXPECT_EQ(std::string(err.Text()).rfind(c.error, 0), 0u) << err.Text();
  EXPECT_EQ(enabled.runs, enabledBefore);
  EXPECT_EQ(emptySection.runs, emptyBefore);
}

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

}  // namespace
}  // namespace halvec
