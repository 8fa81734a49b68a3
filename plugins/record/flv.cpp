#include "plugins/record/flv.h"

#include "halvec/access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "halvec/access.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "plugins/record/disk.h"

namespace halvec::record {

namespace {

// Read per recording, list and replay; a reload may swap it.
std::atomic<std::shared_ptr<const std::string>> recordPath{std::make_shared<const std::string>("/")};

// The recordings by file path. Entries stay after their recording ends; a new
// recording of the same file replaces the entry.
struct Recordings {
  std::mutex mu;  // guards both members
  std::unordered_map<std::string, std::shared_ptr<Recording>> byFile;
  std::set<std::string> starting;  // between the check and the entry
};

Recordings& recordings() {
  static auto* r = new Recordings;  // recordings may still end while the process exits
  return *r;
}

bool isDrivePrefix(std::string_view segment) {
  return segment.size() >= 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

// A source over an open file from a given offset, without moving the file's own position.
class PositionedReader {
 public:
  PositionedReader(int fd, off_t at) : fd_(fd), at_(at) {}
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) {
    if (dst.empty()) return {0, Error()};
    for (;;) {
      ssize_t n = ::pread(fd_, dst.data(), dst.size(), at_);
      if (n > 0) {
        at_ += n;
        return {static_cast<std::size_t>(n), Error()};
      }
      if (n == 0) return {0, ErrEOF};
      if (errno != EINTR) return {0, Error::New(std::strerror(errno))};
    }
  }

 private:
  int fd_;
  off_t at_;
};

Error writeAll(int fd, std::span<const std::uint8_t> bytes) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return WriteGather(fd, &iov, 1);
}

// Creates every missing directory of dir; failures show when the file is opened.
void makeDirectories(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0777);
  }
}

struct Opened {
  int fd = -1;
  std::uint32_t offsetTime = 0;
  Error err;
};

// The disk half of SaveFlv.
Opened openRecording(const std::string& filePath, bool append, const std::array<std::uint8_t, 13>& header) {
  Opened o;
  std::size_t slash = filePath.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirectories(filePath.substr(0, slash));
  // A fresh recording never overwrites an earlier one: that file is moved
  // aside first, and the new one must then be created, not found.
  if (!append) {
    if (Error err = MoveAside(filePath)) {
      o.err = err;
      return o;
    }
  }
  int flags = append ? (O_RDWR | O_CREAT | O_APPEND) : (O_WRONLY | O_CREAT | O_EXCL);
  o.fd = ::open(filePath.c_str(), flags | O_CLOEXEC, 0666);
  if (o.fd < 0) {
    o.err = SystemError("open", filePath);
    return o;
  }
  bool writeHeader = !append;
  if (append) {
    o.offsetTime = getDuration(o.fd);
    off_t end = ::lseek(o.fd, 0, SEEK_END);
    // A file with nothing in it yet gets its header, so that it is a valid FLV file.
    writeHeader = end == 0;
  }
  if (writeHeader) {
    if (Error err = writeAll(o.fd, header)) {
      ::close(o.fd);
      o.fd = -1;
      o.err = err;
    }
  }
  return o;
}

}  // namespace

std::string RecordPath() { return *recordPath.load(std::memory_order_acquire); }

void SetRecordPath(std::string path) {
  if (!path.ends_with('/')) path += '/';
  recordPath.store(std::make_shared<const std::string>(std::move(path)), std::memory_order_release);
}

Error CheckStreamPath(std::string_view streamPath) {
  // Each element is a directory the recorder makes.
  if (!StreamPathWithinLimits(streamPath)) return ErrBadStreamPath;
  for (unsigned char c : streamPath) {
    if (c < 0x20 || c == 0x7F || c == '\\') return ErrBadStreamPath;
  }
  if (isDrivePrefix(streamPath)) return ErrBadStreamPath;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = streamPath.find('/', start);
    std::string_view segment = streamPath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return ErrBadStreamPath;
    if (slash == std::string_view::npos) return Error();
    start = slash + 1;
  }
}

std::string FilePathOf(std::string_view streamPath) {
  std::string p = RecordPath();
  p.append(streamPath);
  p += ".flv";
  return p;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error SystemError(std::string_view op, std::string_view path) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

std::uint32_t getDuration(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 4) return 0;
  PositionedReader last(fd, end - 4);
  auto [n, err] = ReadByteToUint32(last, true);
  if (err || static_cast<off_t>(n) + 4 > end) return 0;
  PositionedReader tag(fd, end - 4 - static_cast<off_t>(n));
  auto [packet, readErr] = ReadFLVTag(tag);
  // A tag that does not end where the previous-tag size says was not the last tag.
  if (readErr || !packet || packet->Payload.size() + FLVTagHeaderSize != n) return 0;
  return packet->Timestamp;
}

Error WriteGather(int fd, const iovec* iov, int count) {
  // The caller's list stays as it is; a short write continues from a copy of the entry it ended in.
  iovec partial{};
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count > IOV_MAX ? IOV_MAX : count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0 && left > 0) {
      partial.iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      partial.iov_len = iov->iov_len - left;
      if (Error err = WriteGather(fd, &partial, 1)) return err;
      ++iov;
      --count;
    }
  }
  return Error();
}

std::array<std::uint8_t, 13> RecordingHeader(std::string_view streamPath) {
  // The players' rule: the tracks the stream has shown it carries, both while it has not told.
  auto room = AllRoom().Find(std::string(streamPath));
  return FLVHeaderFor(room ? room->FLVHeaderFlags() : FLVHeaderAudio | FLVHeaderVideo);
}

// ---- Recording ----

namespace {
// The engine hands at most this many packets to one send.
constexpr std::size_t kMaxBatch = 64;
}  // namespace

Recording::Recording(std::string filePath, int fd, std::uint32_t offsetTime, IoStrand strand)
    : filePath_(std::move(filePath)), fd_(fd), strand_(std::move(strand)) {
  sub_.SubscriberInfo.ID = filePath_;
  sub_.SubscriberInfo.Type = "FlvRecord";
  sub_.WantsMetaData = true;
  // The offset goes onto every tag as it is written (send), not into the
  // subscriber's OffsetTime: the engine adds that to live video only, so the
  // first pictures from the room's cache and every audio tag would restart
  // near 0 in the middle of the file.
  offset_ = offsetTime;
  sub_.SendHandler = [this](std::span<const SendPacket> batch, SendDone done) { send(batch, std::move(done)); };
  // Room for the largest batch from the start, so that no write grows them.
  frames_.reserve(FLVGather<>::ScratchFor(kMaxBatch));
  bufs_.reserve(2 * kMaxBatch + 1);
  iov_.resize(2 * kMaxBatch + 1);
  shifted_.resize(kMaxBatch);
}

Recording::~Recording() {
  if (fd_ >= 0) ::close(fd_);
}

Error Recording::WriteError() const { return Running() ? Error() : writeErr_; }

void Recording::Start(std::string streamPath) {
  asio::co_spawn(strand_, run(shared_from_this(), std::move(streamPath)), asio::detached);
}

void Recording::Stop() {
  // On the strand, where Play attached the subscriber to its room: Start's
  // task was queued there first.
  asio::post(strand_, [self = shared_from_this()] { self->sub_.Close(); });
}

asio::awaitable<void> Recording::run(std::shared_ptr<Recording> /*keepAlive*/, std::string streamPath) {
  const auto start = std::chrono::steady_clock::now();
  co_await sub_.Play(streamPath);
  if (writeErr_) Log("record {} failed: {}", filePath_, writeErr_.Text());
  int fd = std::exchange(fd_, -1);
  co_await OnDisk([fd] { return ::close(fd); });
  running_.store(false, std::memory_order_release);
  OnRecordEndHooks.Trigger(RecordEnd{std::move(streamPath), filePath_, bytesWritten_, Since(start)});
}

void Recording::send(std::span<const SendPacket> batch, SendDone done) {
  if (batch.size() > shifted_.size()) {
    // Never with the engine's batches; written all the same.
    iov_.resize(2 * batch.size() + 1);
    shifted_.resize(batch.size());
  }
  if (offset_ != 0) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      shifted_[i] = batch[i];
      shifted_[i].Timestamp += offset_;
    }
    batch = std::span<const SendPacket>(shifted_.data(), batch.size());
  }
  bufs_.clear();
  if (Error err = flv_.AppendTags(batch, frames_, bufs_)) {
    writeErr_ = err;
    done(err);
    return;
  }
  for (std::size_t i = 0; i < bufs_.size(); ++i) {
    iov_[i] = iovec{const_cast<void*>(bufs_[i].data()), bufs_[i].size()};
  }
  iovCount_ = static_cast<int>(bufs_.size());
  pendingBytes_ = 0;
  for (const auto& b : bufs_) pendingBytes_ += b.size();
  done_.emplace(std::move(done));
  asio::post(DiskPool(), asio::bind_allocator(HandlerAllocator<int>(&toDisk_), [this] { writeOnDisk(); }));
}

void Recording::writeOnDisk() {
  result_ = WriteGather(fd_, iov_.data(), iovCount_);
  // Back through an io thread: entering the strand from there runs at once
  // when it is free, where a post from this thread would queue an invoker
  // that no recycled memory holds.
  asio::post(strand_.get_inner_executor(), asio::bind_allocator(HandlerAllocator<int>(&back_), [this] {
               asio::dispatch(strand_, asio::bind_allocator(HandlerAllocator<int>(&enter_), [this] { written(); }));
             }));
}

void Recording::written() {
  // Taken first: done may hand the next batch to a disk thread before it returns.
  Error result = std::exchange(result_, Error());
  if (result) {
    writeErr_ = result;
  } else {
    bytesWritten_ += pendingBytes_;
  }
  SendDone done = std::move(*done_);
  done_.reset();
  done(std::move(result));
}

// ---- SaveFlv and the map ----

asio::awaitable<Error> SaveFlv(std::string streamPath, bool append) {
  if (Error err = CheckStreamPath(streamPath)) co_return err;
  std::string filePath = FilePathOf(streamPath);
  auto& all = recordings();
  {
    std::lock_guard lk(all.mu);
    auto it = all.byFile.find(filePath);
    if (all.starting.contains(filePath) || (it != all.byFile.end() && it->second->Running())) {
      co_return ErrAlreadyRecording;
    }
    all.starting.insert(filePath);
  }
  auto header = RecordingHeader(streamPath);
  Opened o = co_await OnDisk([&filePath, append, header] { return openRecording(filePath, append, header); });
  std::shared_ptr<Recording> rec;
  if (!o.err) rec = std::make_shared<Recording>(filePath, o.fd, o.offsetTime, NewStrand());
  {
    std::lock_guard lk(all.mu);
    all.starting.erase(filePath);
    if (rec) all.byFile[filePath] = rec;
  }
  if (o.err) co_return o.err;
  rec->Start(std::move(streamPath));
  co_return Error();
}

std::shared_ptr<Recording> FindRecording(const std::string& filePath) {
  auto& all = recordings();
  std::lock_guard lk(all.mu);
  auto it = all.byFile.find(filePath);
  return it == all.byFile.end() ? nullptr : it->second;
}

bool IsRecording(const std::string& filePath) {
  auto& all = recordings();
  std::lock_guard lk(all.mu);
  auto it = all.byFile.find(filePath);
  return all.starting.contains(filePath) || (it != all.byFile.end() && it->second->Running());
}

asio::awaitable<Error> RemoveRecording(std::string filePath) {
  auto& all = recordings();
  {
    std::lock_guard lk(all.mu);
    auto it = all.byFile.find(filePath);
    if (all.starting.contains(filePath) || (it != all.byFile.end() && it->second->Running())) {
      co_return ErrAlreadyRecording;
    }
    all.starting.insert(filePath);  // a recording asked for meanwhile is refused until the file is gone
  }
  Error err = co_await OnDisk([&filePath]() -> Error {
    if (!PathExists(filePath)) return Error::New("no such file");
    if (::unlink(filePath.c_str()) != 0) return SystemError("remove", filePath);
    return Error();
  });
  {
    std::lock_guard lk(all.mu);
    all.starting.erase(filePath);
  }
  co_return err;
}

}  // namespace halvec::record
