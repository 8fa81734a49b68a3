#include "plugins/record/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "halvec/access.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"

namespace halvec::record {
namespace {

constexpr std::string_view kFlvEnding = ".flv";
// Bytes read from the file per write of the response.
constexpr std::size_t kDownloadPiece = 256 << 10;

// Opens name in the directory dirFd without following a link: a link gives
// ErrNoSuchFile, like a missing name.
std::pair<int, Error> openBeneath(int dirFd, const std::string& name, int flags) {
  int fd = ::openat(dirFd, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return {fd, Error()};
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {-1, ErrNoSuchFile};
  return {-1, SystemError("open", name)};
}

}  // namespace

std::pair<int, Error> OpenRecordingFile(const std::string& dir, std::string_view rel) {
  if (!rel.ends_with(kFlvEnding) || rel.size() == kFlvEnding.size()) return {-1, ErrBadStreamPath};
  if (Error err = CheckStreamPath(rel.substr(0, rel.size() - kFlvEnding.size()))) return {-1, err};
  // The recording directory itself may be a link: it is the operator's setting.
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return {-1, SystemError("open", dir)};
  std::string_view rest = rel;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    std::string name(last ? rest : rest.substr(0, slash));
    // Not blocking on open, so that a FIFO by that name cannot hold a disk thread.
    auto [fd, err] = openBeneath(at, name, last ? O_NONBLOCK : O_DIRECTORY);
    ::close(at);
    if (err) return {-1, err};
    if (last) {
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, ErrNoSuchFile};
      }
      return {fd, Error()};
    }
    at = fd;
    rest.remove_prefix(slash + 1);
  }
}

std::string AttachmentHeader(std::string_view name) {
  // The bytes QueryEscape leaves as they are are the ones a quoted filename
  // can hold as they are.
  std::string ascii;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    ascii.push_back(plain ? static_cast<char>(c) : '_');
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + QueryEscape(name);
}

boost::asio::awaitable<void> DownloadRoute(http::Response& w, http::Request& r) {
  const std::string rel = r.Query("path");
  struct Opened {
    int fd = -1;
    std::uint64_t size = 0;
    Error err;
  };
  Opened f = co_await OnDisk([&rel] {
    auto [fd, err] = OpenRecordingFile(RecordPath(), rel);
    struct stat st {};
    if (!err && ::fstat(fd, &st) != 0) err = SystemError("stat", rel);
    return Opened{fd, static_cast<std::uint64_t>(st.st_size), err};
  });
  if (f.err) {
    if (f.fd >= 0) ::close(f.fd);
    w.WriteHeader(rel.empty() || f.err == ErrBadStreamPath ? 400 : 404);
    co_await w.Write(rel.empty() ? std::string_view("no path") : f.err.Text());
    co_return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{f.fd};
  w.Set("Content-Type", "video/x-flv");
  w.Set("Content-Disposition", AttachmentHeader(rel.substr(rel.rfind('/') + 1)));
  // The size when asked: a recording still being written is served as far
  // as it had come.
  w.Set("Content-Length", std::to_string(f.size));
  std::vector<char> piece(kDownloadPiece);
  for (std::uint64_t at = 0; at < f.size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), f.size - at));
    const ssize_t n = co_await OnDisk([&] { return ::pread(f.fd, piece.data(), want, static_cast<off_t>(at)); });
    // A file that shrank meanwhile ends the body short: the connection's
    // close tells the client that it is incomplete.
    if (n <= 0) break;
    if (co_await w.Write(std::string_view(piece.data(), static_cast<std::size_t>(n)))) break;
    at += static_cast<std::uint64_t>(n);
  }
}

}  // namespace halvec::record
