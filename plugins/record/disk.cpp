#include "plugins/record/disk.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace halvec::record {

namespace {

Error systemError(std::string_view op, std::string_view path) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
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

}  // namespace halvec::record
