#include "plugins/record/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "halvec/testing/flv_files.h"

namespace halvec::record {
namespace {

using testing::records::TempDir;
namespace fs = std::filesystem;

TEST(MakeRecordDirectory, CreatesItOrSaysWhyNot) {
  TempDir dir;
  dir.Write("file", {1});
  struct Case {
    std::string path;
    std::string error;  // empty: a directory afterwards
  };
  const std::string base = dir.path.string();
  const Case cases[] = {
      {base + "/new/nested/rec", ""},
      {base + "/new/nested/rec/", ""},  // already there
      {base + "/file", "it is not a directory"},
      {base + "/file/rec", "mkdir " + base + "/file/rec: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = MakeRecordDirectory(c.path);
    EXPECT_EQ(std::string(err.Text()), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
}

}  // namespace
}  // namespace halvec::record
