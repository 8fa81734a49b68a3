/*
 * Answers the recording API over HTTP and builds the list of recorded files. A handler reads its
 * query parameters, refuses an empty stream path, hands the work to the recorder, the replay or
 * the disk, and sends back a short text or a JSON body. Where a stream path is turned into a file
 * path here, CheckStreamPath comes first. Failures travel as Error values: reply() writes an empty
 * one as "success", and ListBody() puts a set one into an error object. The list comes from
 * tree(), which calls itself for each directory entry and reads all it needs about an entry
 * through one descriptor.
 */
#include "plugins/record/routes.h"

#include <dirent.h>
#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <exception>
#include <nlohmann/json.hpp>

#include "halvec/summary/rfc3339.h"
#include "plugins/record/disk.h"
#include "plugins/record/download.h"
#include "plugins/record/flv.h"
#include "plugins/record/publisher.h"
#include "plugins/record/segments.h"

namespace halvec::record {

namespace {

using http::Request;
using http::Response;

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Names in a directory, in the order the listing gives them, without "." and "..".
std::pair<std::vector<std::string>, Error> listDirectory(int fd, const std::string& path) {
  // closedir() closes the descriptor it was given, and the caller still owns fd and closes it too,
  // so the directory stream gets a duplicate.
  int own = ::dup(fd);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    // Built before close(), which may overwrite errno.
    Error err = SystemError("readdir", path);
    if (own >= 0) ::close(own);
    return {{}, err};
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure. Only errno tells them apart, so it is
  // zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Taken before closedir(), which can change errno.
  Error err = errno ? SystemError("readdir", path) : Error();
  ::closedir(d);
  if (err) return {{}, err};
  return {std::move(names), Error()};
}

asio::awaitable<void> reply(Response& w, std::string_view text) { co_await w.Write(text); }

asio::awaitable<void> reply(Response& w, const Error& err) {
  co_await w.Write(err ? err.Text() : std::string_view("success"));
}

}  // namespace

std::pair<std::vector<FlvFileInfo>, Error> tree(const std::string& dstPath, int level) {
  // Non-blocking, so that a FIFO in the directory cannot hold the walk up.
  // Links below the recording directory are not followed: a link to a
  // directory above it would make the walk endless.
  int fd = ::open(dstPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (level > 0 ? O_NOFOLLOW : 0));
  // With O_NOFOLLOW, open() fails with ELOOP on a link. That counts as nothing found, since an
  // error would end the whole walk. At level 0 the link is followed, so the recording directory
  // may itself be a link.
  if (fd < 0 && level > 0 && errno == ELOOP) return {};
  if (fd < 0) return {{}, SystemError("open", dstPath)};
  // Closes fd on every return below. It stays open while the entries are walked, so a walk holds
  // one descriptor for each level it is deep.
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return {{}, SystemError("stat", dstPath)};
  if (!S_ISDIR(st.st_mode)) {
    if (!dstPath.ends_with(".flv")) return {};
    std::string_view rel = dstPath;
    if (const std::string root = RecordPath(); rel.starts_with(root)) rel.remove_prefix(root.size());
    // The root ends with a slash and the walk adds another: "resource//live/a.flv" loses
    // "resource/", then this slash, and "live/a.flv" is left.
    if (rel.starts_with('/')) rel.remove_prefix(1);
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    FlvFileInfo info{std::string(rel), static_cast<std::int64_t>(st.st_size), getDuration(fd), std::nullopt, changed};
    const std::size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) {
      // "live/test/20270102T101500.123Z.flv" gives the stream path "live/test". A file directly in
      // the recording directory has no such part and is listed as a plain file, whatever its name.
      if (auto start = ParseSegmentName(rel.substr(slash + 1))) {
        info.Segment = SegmentInfo{std::string(rel.substr(0, slash)), *start, FirstTimestamp(fd)};
      }
    }
    return {{std::move(info)}, Error()};
  }
  auto [names, err] = listDirectory(fd, dstPath);
  if (err) return {{}, err};
  std::vector<FlvFileInfo> all;
  for (const auto& name : names) {
    auto [files, subErr] = tree(dstPath + "/" + name, level + 1);
    if (subErr) return {std::move(all), subErr};
    all.insert(all.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  return {std::move(all), Error()};
}

std::string ListBody(const std::vector<FlvFileInfo>& files, const Error& err) {
  using nlohmann::ordered_json;
  // The error object must stay valid JSON whatever bytes the text holds.
  auto errObject = [](std::string_view text) {
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
    // would throw.
    return ordered_json{{"err", std::string(text)}}.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  // An error wins over entries found before it: a partial list is not sent.
  if (err) return errObject(err.Text());
  if (files.empty()) return "null";
  // ordered_json keeps the order of insertion, which makes the field order part of the reply.
  // Plain json would sort the keys.
  ordered_json list = ordered_json::array();
  for (const auto& f : files) {
    ordered_json entry = {{"Path", f.Path}, {"Size", f.Size}, {"Duration", f.Duration}};
    if (f.Segment) {
      entry["StreamPath"] = f.Segment->StreamPath;
      entry["StartTime"] = FormatRFC3339(f.Segment->StartTime, 0);
      entry["FirstTimestamp"] = f.Segment->FirstTimestamp;
    }
    // Last, so that readers of the fields above read on unchanged.
    entry["ModTime"] = FormatRFC3339(f.ModTime, 0);
    list.push_back(std::move(entry));
  }
  try {
    // Throws when a string is not UTF-8, such as a path with the byte 0xFF. One such name replaces
    // the whole list with the error object.
    return list.dump();
  } catch (const std::exception& e) {
    return errObject(e.what());
  }
}

asio::awaitable<void> ListRoute(Response& w, Request&) {
  auto [files, err] = co_await OnDisk([] { return tree(RecordPath(), 0); });
  co_await reply(w, ListBody(files, err));
}

asio::awaitable<void> StartRoute(Response& w, Request& r) {
  std::string streamPath = r.Query("streamPath");
  if (streamPath.empty()) co_return co_await reply(w, "no streamPath");
  // Any value that is not empty turns appending on, "0" and "false" included.
  bool append = !r.Query("append").empty();
  co_await reply(w, co_await SaveFlv(std::move(streamPath), append));
}

asio::awaitable<void> StopRoute(Response& w, Request& r) {
  std::string streamPath = r.Query("streamPath");
  if (streamPath.empty()) co_return co_await reply(w, "no query stream");
  // Must come before FilePathOf(): "../x" would name a file outside the recording directory.
  if (Error err = CheckStreamPath(streamPath)) co_return co_await reply(w, err);
  auto rec = FindRecording(FilePathOf(streamPath));
  if (!rec) co_return co_await reply(w, "no such stream");
  rec->Stop();
  co_await reply(w, Error());
}

asio::awaitable<void> PlayRoute(Response& w, Request& r) {
  std::string streamPath = r.Query("streamPath");
  if (streamPath.empty()) co_return co_await reply(w, "no streamPath");
  // The reply waits for the replay to return, so the request stays open until then.
  co_await reply(w, co_await PublishFlvFile(std::move(streamPath)));
}

asio::awaitable<void> DeleteRoute(Response& w, Request& r) {
  std::string streamPath = r.Query("streamPath");
  if (streamPath.empty()) co_return co_await reply(w, "no streamPath");
  if (Error err = CheckStreamPath(streamPath)) co_return co_await reply(w, err);
  co_await reply(w, co_await RemoveRecording(FilePathOf(streamPath)));
}

namespace {

constexpr std::string_view kRoutes[] = {"/api/record/flv/list", "/api/record/flv", "/api/record/flv/stop",
                                        "/api/record/flv/play", "/api/record/flv/delete"};

}  // namespace

void RemoveRoutes() {
  for (auto path : kRoutes) http::RemoveRoute(std::string(path));
}

void RegisterRoutes() {
  http::HandleFunc("/api/record/flv/list", ListRoute);
  // The others change something: the management server keeps other sites' pages from them.
  http::HandleAction("/api/record/flv", StartRoute);
  http::HandleAction("/api/record/flv/stop", StopRoute);
  http::HandleAction("/api/record/flv/play", PlayRoute);
  http::HandleAction("/api/record/flv/delete", DeleteRoute);
  // Reads only: behind the token like the list, and no other site may read it.
  http::HandleFunc("/api/record/flv/download", DownloadRoute);
}

}  // namespace halvec::record
