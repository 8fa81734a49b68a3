#include "plugins/record/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "halvec/testing/flv_files.h"
#include "plugins/record/flv.h"

namespace halvec::record {
namespace {

using testing::records::TempDir;

// Only regular files below the recording directory, reached without a link:
// the names a stranger would try to leave it by are refused before anything
// is opened, and links (to files or directories, in or out) are not followed.
TEST(OpenRecordingFile, OnlyFilesInsideTheDirectory) {
  TempDir top;
  const auto rec = top.path / "rec";
  top.Write("rec/live/a.flv", {'F', 'L', 'V'});
  top.Write("rec/deep/er/b.flv", {'B'});
  top.Write("secret.flv", {'S'});
  top.Write("outside/x.flv", {'X'});
  std::filesystem::create_symlink(top.path / "secret.flv", rec / "live/out.flv");
  std::filesystem::create_symlink(rec / "live/a.flv", rec / "live/alias.flv");
  std::filesystem::create_directory_symlink(top.path / "outside", rec / "linkdir");
  std::filesystem::create_directories(rec / "live/dir.flv");
  ASSERT_EQ(::mkfifo((rec / "live/fifo.flv").c_str(), 0600), 0);
  const std::string secret = (top.path / "secret.flv").string();

  struct Case {
    std::string rel;
    Error want;
    std::string bytes;  // read when opened
  };
  const Case cases[] = {
      {"live/a.flv", Error(), "FLV"},
      {"deep/er/b.flv", Error(), "B"},
      {"../secret.flv", ErrBadStreamPath, ""},
      {"live/../../secret.flv", ErrBadStreamPath, ""},
      {"live/../a.flv", ErrBadStreamPath, ""},
      {"./live/a.flv", ErrBadStreamPath, ""},
      {"live//a.flv", ErrBadStreamPath, ""},
      {"/live/a.flv", ErrBadStreamPath, ""},
      {secret, ErrBadStreamPath, ""},  // absolute
      {"..\\secret.flv", ErrBadStreamPath, ""},
      {"live/a.flv/", ErrBadStreamPath, ""},
      {"live/a", ErrBadStreamPath, ""},
      {"live/a.FLV", ErrBadStreamPath, ""},
      {".flv", ErrBadStreamPath, ""},
      {"", ErrBadStreamPath, ""},
      {std::string("live/a\0.flv", 11), ErrBadStreamPath, ""},
      {"%2e%2e/secret.flv", ErrNoSuchFile, ""},  // decoded once by the request: this is a name
      {"live/out.flv", ErrNoSuchFile, ""},       // a link out
      {"live/alias.flv", ErrNoSuchFile, ""},     // a link in: no second name for a file
      {"linkdir/x.flv", ErrNoSuchFile, ""},      // a directory link out
      {"live/dir.flv", ErrNoSuchFile, ""},
      {"live/fifo.flv", ErrNoSuchFile, ""},
      {"live/missing.flv", ErrNoSuchFile, ""},
      {"missing/a.flv", ErrNoSuchFile, ""},
      {"live/a.flv/b.flv", ErrNoSuchFile, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto [fd, err] = OpenRecordingFile(rec.string(), c.rel);
    EXPECT_EQ(err, c.want) << err.Text();
    EXPECT_EQ(fd >= 0, !c.want);
    if (fd < 0) continue;
    std::string got(16, '\0');
    got.resize(static_cast<std::size_t>(::read(fd, got.data(), got.size())));
    EXPECT_EQ(got, c.bytes);
    ::close(fd);
  }
  // The directory setting itself may be a link.
  std::filesystem::create_directory_symlink(rec, top.path / "reclink");
  auto [fd, err] = OpenRecordingFile((top.path / "reclink").string(), "live/a.flv");
  EXPECT_FALSE(err) << err.Text();
  if (fd >= 0) ::close(fd);
}

TEST(AttachmentHeader, AsciiStandInAndTheNameItself) {
  EXPECT_EQ(AttachmentHeader("test.flv"), "attachment; filename=\"test.flv\"; filename*=UTF-8''test.flv");
  EXPECT_EQ(AttachmentHeader("a \"b\"\\ü.flv"),
            "attachment; filename=\"a__b____.flv\"; filename*=UTF-8''a%20%22b%22%5C%C3%BC.flv");
}

}  // namespace
}  // namespace halvec::record
