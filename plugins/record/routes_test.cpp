/*
 * Tests the rules for stream paths, the recording directory setting, the directory walk and the
 * JSON list reply. The walk tests build a small tree in a temporary directory, point the
 * process-wide record path at it and call tree() as the list route does. The ListBody tests need
 * no files: they pass entries or an error in and compare or parse the text that comes out.
 */
#include "plugins/record/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "halvec/testing/flv_files.h"
#include "plugins/record/flv.h"

namespace halvec::record {
namespace {

using testing::records::FlvFile;
using testing::records::TempDir;

struct PathCase {
  const char* path;
  bool ok;
};

// Aliases are refused as well as escapes: "a//b" and "a/./b" would name the same file as "a/b",
// and two stream paths would then share one recording.
TEST(CheckStreamPath, RefusesPathsThatLeaveOrAliasTheDirectory) {
  // clang-format off: one case a line (clang-format 14 packs this table and
  // unpacks it again on the next pass)
  const PathCase cases[] = {
      {"live/test", true},
      {"a", true},
      {"live/a.b/c-d_e", true},
      {"live/..x", true},  // a name that merely
                           // starts with dots
      {"live/x..", true},
      {"c/d:e", true},     // a colon past the first segment names no drive
      {"ünï/cödé", true},  // bytes above 0x7F are ordinary names
      {"../x", false},
      {"..", false},
      {"a/../../x", false},
      {"a/..", false},
      {"a//b", false},
      {"/etc/passwd", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {".", false},
      {"a\\b", false},
      {"..\\x", false},
      {"C:x", false},
      {"c:/x", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\x01", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckStreamPath(c.path), c.ok ? Error() : ErrBadStreamPath);
  }
  // The length is given because a plain C string would end at the NUL and test "a", which is a
  // good path.
  std::string nul("a\0b", 3);
  EXPECT_EQ(CheckStreamPath(nul), ErrBadStreamPath);
}

TEST(SetRecordPath, EndsTheDirectoryWithASlash) {
  SetRecordPath("resource");
  EXPECT_EQ(RecordPath(), "resource/");
  EXPECT_EQ(FilePathOf("live/test"), "resource/live/test.flv");
  SetRecordPath("rec/");
  EXPECT_EQ(RecordPath(), "rec/");
  // An empty setting gets the slash like any other, which makes it the root of the file system.
  SetRecordPath("");
  EXPECT_EQ(RecordPath(), "/");
}

// Sorted, because a directory listing comes in no set order.
std::vector<std::string> paths(const std::vector<FlvFileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Tree, ListsOnlyFlvFilesAtAnyDepthWithSizeAndDuration) {
  TempDir dir;
  // The last tag's timestamp, 2040, is the duration expected below.
  auto a = FlvFile({{9, 0, {0x17, 0}}, {9, 2040, {0x17, 1, 0, 0, 0}}});
  dir.Write("live/a.flv", a);
  dir.Write("live/b.txt", {1, 2, 3});
  // No tags at all: the file is the 9-byte FLV header and the 4-byte size field after it, hence
  // the 13 bytes and the duration 0 below.
  dir.Write("x/y/z.flv", FlvFile({}));
  dir.Write("x/A.FLV", a);
  dir.Write("x/y/notflv.flv.bak", a);
  std::filesystem::create_directories(dir.path / "empty/dir");
  SetRecordPath(dir.path.string());

  auto [files, err] = tree(RecordPath(), 0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"live/a.flv", "x/y/z.flv"}));
  for (const auto& f : files) {
    if (f.Path == "live/a.flv") {
      EXPECT_EQ(f.Size, static_cast<std::int64_t>(a.size()));
      EXPECT_EQ(f.Duration, 2040u);
    } else {
      EXPECT_EQ(f.Size, 13);
      EXPECT_EQ(f.Duration, 0u);
    }
    // The file's own time of change, not the time of the walk.
    std::filesystem::file_time_type changed = std::filesystem::last_write_time(dir.path / f.Path);
    // last_write_time() counts on the file clock, whose epoch may differ from the system clock's,
    // so it is converted before comparing.
    EXPECT_EQ(f.ModTime, std::chrono::file_clock::to_sys(changed));
  }
}

TEST(Tree, LinksInsideAreNotFollowed) {
  // A link back up would make the walk endless; a link to a file is passed over too.
  TempDir dir;
  dir.Write("live/a.flv", FlvFile({}));
  std::filesystem::create_directory_symlink(dir.path, dir.path / "live/loop");
  // Its name ends in ".flv", so only the refusal to open links keeps it out of the result.
  std::filesystem::create_symlink(dir.path / "live/a.flv", dir.path / "live/b.flv");
  SetRecordPath(dir.path.string());
  auto [files, err] = tree(RecordPath(), 0);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"live/a.flv"}));
}

TEST(Tree, AMissingDirectoryIsAnError) {
  TempDir dir;
  SetRecordPath((dir.path / "missing").string());
  auto [files, err] = tree(RecordPath(), 0);
  EXPECT_TRUE(files.empty());
  // The text names the call that failed and the path as given, with the slash that SetRecordPath
  // added.
  EXPECT_EQ(err.String(), "open " + RecordPath() + ": No such file or directory");
  EXPECT_EQ(ListBody(files, err), nlohmann::json({{"err", err.String()}}).dump());
}

TEST(ListBody, NullForNoneAnArrayInFieldOrder) {
  EXPECT_EQ(ListBody({}, Error()), "null");
  using namespace std::chrono;
  // The 250 ms must appear as ".25": the fraction is written without trailing zeros.
  const system_clock::time_point at = sys_days(year(2027) / 1 / 2) + hours(10) + minutes(5) + milliseconds(250);
  // Compared as text, not parsed, so that the order of the fields is tested too. The empty Segment
  // leaves its three fields out.
  EXPECT_EQ(ListBody({{"live/a.flv", 120, 4000, {}, at}, {"b.flv", 13, 0, {}, at + seconds(1)}}, Error()),
            R"([{"Path":"live/a.flv","Size":120,"Duration":4000,"ModTime":"2027-01-02T10:05:00.25Z"},)"
            R"({"Path":"b.flv","Size":13,"Duration":0,"ModTime":"2027-01-02T10:05:01.25Z"}])");
}

TEST(ListBody, TheErrorObjectIsValidJsonForAnyText) {
  // The explicit length, 10, keeps the NUL and what follows it in the last text.
  const std::string texts[] = {"plain",       "a \"quoted\" name",  "back\\slash",
                               "line\nbreak", "bad \xff\xfe bytes", std::string("nul\0inside", 10)};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the test can
    // report with the body.
    std::string body = ListBody({}, Error::New(t));
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_TRUE(parsed["err"].is_string());
  }
  EXPECT_EQ(nlohmann::json::parse(ListBody({}, Error::New("a \"q\" \\")))["err"], "a \"q\" \\");
}

TEST(ListBody, AFileNameThatIsNotUtf8GivesTheErrorObject) {
  // The byte 0xFF cannot occur in UTF-8, so writing the list throws and ListBody falls back to the
  // error object.
  std::string body = ListBody({{"bad\xff.flv", 13, 0, {}}}, Error());
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << body;
  EXPECT_TRUE(parsed.contains("err"));
}

}  // namespace
}  // namespace halvec::record
