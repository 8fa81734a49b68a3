/*
 * Turns a URL path into a file below the dashboard directory, reads that file whole, and chooses
 * the directory. ReadDashboardFile puts each path through DashboardFile, which judges the text
 * alone, before it opens anything. A refused path and an unreadable file both come back as
 * nullopt, so a caller cannot tell them apart.
 */
#include "plugins/gateway/dashboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvec::gateway {

std::optional<std::string> DashboardFile(std::string_view urlPath) {
  if (urlPath.empty() || urlPath.front() != '/') return std::nullopt;
  // c_str() later ends at the first NUL: "/a\0b" would open "/a".
  if (urlPath.find('\0') != std::string_view::npos) return std::nullopt;
  if (urlPath == "/") return std::string("/index.html");
  if (urlPath == "/docs") return std::string("/docs/index.html");
  // "/" is the only separator this file system honours, so a ".." element is
  // the only way out of the directory.
  std::string_view rest = urlPath;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    // Whole elements are compared: "/a/../b" splits into "", "a" and "..", and is refused, while
    // "/a..b" passes.
    if (element == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(urlPath);
}

std::optional<std::string> ReadDashboardFile(const std::string& dir, std::string_view urlPath) {
  std::optional<std::string> file = DashboardFile(urlPath);
  if (!file || dir.empty()) return std::nullopt;
  std::string path = dir + *file;
  // Without O_NONBLOCK, opening a pipe that has no writer would block here, before fstat can
  // reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> body;
  struct stat st {};
  // Only regular files: a directory, a pipe or a device is no dashboard file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    // The size is only a hint; the loop reads until end of file.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // Set only at end of file, so a read error yields none instead of a truncated body.
        body = std::move(bytes);
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return body;
}

std::string DashboardDir(const std::string& exe, const std::string& builtIn) {
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return builtIn;
  // "/usr/bin/halvec" gives "/usr/bin/../share/halvec/dashboard", which counts as installed only
  // if it holds index.html.
  std::string installed = exe.substr(0, slash) + "/../share/halvec/dashboard";
  struct stat st {};
  if (::stat((installed + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return installed;
  return builtIn;
}

}  // namespace halvec::gateway
