#include "plugins/record/disk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvec/base/logger.h"

namespace halvec::record {

namespace {

Error systemError(std::string_view op, std::string_view path) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// At most this many recordings of one path moved aside within one second of
// modification time; past it the new recording is refused, nothing is lost.
constexpr int kAsideAttempts = 100;

// rename without replacing: RENAME_NOREPLACE where the file system has it, a
// hard link and an unlink (which fails on an existing name too) where not.
int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  return ::unlink(from);
}

}  // namespace

asio::thread_pool& DiskPool() {
  // Never destroyed: a write may still complete while the process exits.
  static auto* pool = new asio::thread_pool(kDiskThreads);
  return *pool;
}

Error MakeRecordDirectory(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return systemError("mkdir", prefix);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemError("stat", path);
  if (!S_ISDIR(st.st_mode)) return Error::New("it is not a directory");
  return Error();
}

std::string AsideName(const std::string& filePath, std::time_t modified, int attempt) {
  std::tm utc{};
  ::gmtime_r(&modified, &utc);
  std::string_view stem = filePath;
  if (stem.ends_with(".flv")) stem.remove_suffix(4);
  std::string name = fmt::format("{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z", stem, utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (attempt > 1) name += fmt::format("-{}", attempt);
  return name + ".flv";
}

Error MoveAside(const std::string& filePath) {
  struct stat st;
  // Nothing that can be examined is nothing to keep; opening the new file then says what is wrong.
  if (::lstat(filePath.c_str(), &st) != 0) return Error();
  for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
    std::string aside = AsideName(filePath, st.st_mtime, attempt);
    if (renameNoReplace(filePath.c_str(), aside.c_str()) == 0) {
      Log("record {}: the earlier recording is kept as {}", filePath, aside);
      return Error();
    }
    if (errno != EEXIST) return systemError("rename", filePath);
  }
  return Error::New(fmt::format("rename {}: every name to keep the earlier recording under is taken", filePath));
}

}  // namespace halvec::record
