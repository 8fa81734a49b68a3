/*
 * Tests the path rules on strings alone, then reading against real files in a temporary directory.
 * The fixture builds a fresh tree before each of its tests and removes it afterwards, so files
 * that one test adds never reach another. DashboardDir names that fixture here and hides the
 * function of the same name, which these tests do not call.
 */
#include "plugins/gateway/dashboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvec::gateway {
namespace {

namespace fs = std::filesystem;

// url is a std::string so that it can hold a NUL; a want of nullopt means refused or unreadable.
struct PathCase {
  std::string url;
  std::optional<std::string> want;
};

TEST(DashboardFile, Rules) {
  // The explicit length 4 keeps the NUL and the "b"; a plain literal would shrink to "/a", which
  // is accepted.
  const PathCase cases[] = {
      {"/", "/index.html"},         {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/"},         {"/index.html", "/index.html"},
      {"/js/app.js", "/js/app.js"}, {"/api/summary/", "/api/summary/"},
      {"/a..b/c..", "/a..b/c.."},   {"/..", std::nullopt},
      {"/../secret", std::nullopt}, {"/a/../../secret", std::nullopt},
      {"/a/..", std::nullopt},      {"", std::nullopt},
      {"index.html", std::nullopt}, {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DashboardFile(c.url), c.want) << c.url;
  }
}

// secret lies beside dist, not in it, so "/../secret" names a file that exists and only the path
// rules keep it from being read.
class DashboardDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, hence a writable array.
    char tmpl[] = "/tmp/halvec-dashboard-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dist_ = root_ / "dist";
    fs::create_directories(dist_ / "docs");
    fs::create_directories(dist_ / "js");
    put(dist_ / "index.html", "<html>home</html>");
    put(dist_ / "docs" / "index.html", "docs page");
    put(dist_ / "js" / "app.js", "console.log(1)");
    put(root_ / "secret", "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the bytes are written before a
  // test reads them.
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  fs::path root_;
  fs::path dist_;
};

TEST_F(DashboardDir, Reads) {
  const PathCase cases[] = {
      {"/", "<html>home</html>"},
      {"/index.html", "<html>home</html>"},
      {"/docs", "docs page"},
      {"/js/app.js", "console.log(1)"},
      {"/docs/", std::nullopt},  // a directory, not rewritten
      {"/js", std::nullopt},     // a directory
      {"/missing.html", std::nullopt},
      {"/../secret", std::nullopt},  // the file exists, but outside
      {"/js/../../secret", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadDashboardFile(dist_.string(), c.url), c.want) << c.url;
  }
}

TEST_F(DashboardDir, EmptyFileIsServed) {
  put(dist_ / "empty.txt", "");
  // The first read returns 0, which gives an empty string, not nullopt.
  EXPECT_EQ(ReadDashboardFile(dist_.string(), "/empty.txt"), std::string());
}

// Nothing ever opens the pipe for writing, so a blocking open would hang this test.
TEST_F(DashboardDir, FifoIsNoFile) {
  ASSERT_EQ(mkfifo((dist_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(ReadDashboardFile(dist_.string(), "/pipe"), std::nullopt);
}

// These paths all pass the path rules; it is the open that fails.
TEST_F(DashboardDir, MissingDirectoryReadsNothing) {
  std::string gone = (root_ / "no-such-dir").string();
  for (const char* url : {"/", "/index.html", "/docs"}) {
    EXPECT_EQ(ReadDashboardFile(gone, url), std::nullopt) << url;
  }
}

}  // namespace
}  // namespace halvec::gateway
