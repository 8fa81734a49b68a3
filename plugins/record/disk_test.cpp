/*
 * Checks against a temporary directory that an earlier recording is renamed with its bytes intact,
 * and that a recording directory is made or refused with an exact message. The naming is checked
 * alone from fixed times; the move test then gives its files such a time, so that it can expect
 * the same names.
 */
#include "plugins/record/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "halvec/testing/flv_files.h"

namespace halvec::record {
namespace {

using testing::records::Bytes;
using testing::records::TempDir;
namespace fs = std::filesystem;

TEST(AsideName, CarriesTheUtcTimeBeforeTheEnding) {
  const std::time_t t = 1798873689;  // 2027-01-02 07:08:09 UTC
  EXPECT_EQ(AsideName("rec/live/test.flv", t, 1), "rec/live/test-20270102T070809Z.flv");
  EXPECT_EQ(AsideName("rec/live/test.flv", t, 2), "rec/live/test-20270102T070809Z-2.flv");
  // Only the final ending is cut off, so the dot in "a.b" and the doubled slash stay.
  EXPECT_EQ(AsideName("rec//a.b.flv", 0, 1), "rec//a.b-19700101T000000Z.flv");
}

TEST(MoveAside, KeepsEveryEarlierFileByteForByte) {
  TempDir dir;
  const std::string file = (dir.path / "live" / "test.flv").string();
  EXPECT_FALSE(MoveAside(file));  // nothing there: nothing to do
  dir.Write("live/test.flv", {1, 2, 3});
  const std::time_t when = 1798873689;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  // The aside name comes from the file's modification time, so the time the write left must be
  // replaced before the move.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_FALSE(MoveAside(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(dir.Read("live/test-20270102T070809Z.flv"), (Bytes{1, 2, 3}));

  // A second file of the same second takes the next name; the first stays.
  dir.Write("live/test.flv", {4, 5});
  // With the same second again, the first name meets EEXIST and attempt 2 adds "-2".
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_FALSE(MoveAside(file));
  EXPECT_EQ(dir.Read("live/test-20270102T070809Z.flv"), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Read("live/test-20270102T070809Z-2.flv"), (Bytes{4, 5}));
}

TEST(MakeRecordDirectory, CreatesItOrSaysWhyNot) {
  TempDir dir;
  dir.Write("file", {1});
  struct Case {
    std::string path;
    std::string error;  // empty: a directory afterwards
  };
  const std::string base = dir.path.string();
  // Order matters: the second case finds what the first made. For "file", mkdir's EEXIST is passed
  // over and the stat check refuses it.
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
