#include "plugins/record/flv.h"

#include "halvec/access.h"
#include "halvec/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
Published<std::string> recordPath{std::make_shared<const std::string>("/")};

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

// The disk half of SaveFlv for a recording in segments: its first segment,
// a new file named by the time now. In append mode the timestamps go on from
// the end of the newest segment there is. Segments the settings expire go
// first.
Opened openFirstSegment(Recording::Segmenting& seg, bool append, const std::array<std::uint8_t, 13>& header) {
  Opened o;
  makeDirectories(seg.Dir.substr(0, seg.Dir.size() - 1));
  auto existing = ListSegments(seg.Dir);
  if (append && !existing.empty()) {
    int fd = ::open((seg.Dir + existing.back().Name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      o.offsetTime = getDuration(fd);
      ::close(fd);
    }
  }
  seg.FirstStart = std::chrono::system_clock::now();
  for (int attempt = 0; attempt < 1000 && o.fd < 0; ++attempt, seg.FirstStart += std::chrono::milliseconds(1)) {
    seg.FirstName = SegmentName(seg.FirstStart) + ".flv";
    o.fd = ::open((seg.Dir + seg.FirstName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (o.fd < 0 && errno != EEXIST) break;
  }
  if (o.fd < 0) {
    o.err = SystemError("open", seg.Dir + seg.FirstName);
    return o;
  }
  if (Error err = writeAll(o.fd, header)) {
    ::close(o.fd);
    o.fd = -1;
    o.err = err;
    return o;
  }
  ExpireSegments(seg.Dir, seg.Settings, seg.FirstName);
  return o;
}

}  // namespace

std::string RecordPath() { return *recordPath.Get(); }

void SetRecordPath(std::string path) {
  if (!path.ends_with('/')) path += '/';
  recordPath.Set(std::make_shared<const std::string>(std::move(path)));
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
  if (readErr || !packet || packet->Payload.size() + kFLVTagHeaderSize != n) return 0;
  return packet->Timestamp;
}

int HeaderKind(std::uint8_t type, std::span<const std::uint8_t> p) {
  if (type == 18) return 0;
  if (p.size() < 2) return -1;
  if (type == 9) {
    const bool enhanced = p[0] & 0x80;
    const int codec = p[0] & 0x0F;
    return (enhanced ? codec == 0 : (codec == kVideoCodecAVC || codec == kVideoCodecHEVC) && p[1] == 0) ? 1 : -1;
  }
  if (type == 8) {
    const int format = p[0] >> 4;
    return (format == kSoundFormatAAC && p[1] == 0) || (format == kSoundFormatExHeader && (p[0] & 0x0F) == 0) ? 2 : -1;
  }
  return -1;
}

std::uint32_t FirstTimestamp(int fd) {
  off_t at = static_cast<off_t>(FLVHeader.size());
  // A file starts with its description and headers: a few tags at most.
  for (int i = 0; i < 8; ++i) {
    std::uint8_t h[kFLVTagHeaderSize + 2];
    if (::pread(fd, h, sizeof h, at) != static_cast<ssize_t>(sizeof h)) return 0;
    const off_t size = h[1] << 16 | h[2] << 8 | h[3];
    const auto body = std::span<const std::uint8_t>(h + kFLVTagHeaderSize, std::min<off_t>(size, 2));
    if ((h[0] == 8 || h[0] == 9) && HeaderKind(h[0], body) < 0) {
      return std::uint32_t{h[7]} << 24 | std::uint32_t{h[4]} << 16 | h[5] << 8 | h[6];
    }
    at += static_cast<off_t>(kFLVTagHeaderSize) + size + kFLVTagTrailerSize;
  }
  return 0;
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
  return FLVHeaderFor(room ? room->FLVHeaderFlags() : kFLVHeaderAudio | kFLVHeaderVideo);
}

// ---- Recording ----

namespace {
// The engine hands at most this many packets to one send.
constexpr std::size_t kMaxBatch = 64;
}  // namespace

Recording::Recording(std::string filePath, int fd, std::uint32_t offsetTime, IoStrand strand,
                     std::optional<Segmenting> seg)
    : filePath_(std::move(filePath)), fd_(fd), strand_(std::move(strand)) {
  if (seg) {
    seg_ = seg->Settings;
    segDir_ = std::move(seg->Dir);
    segPath_ = segDir_ + seg->FirstName;
    nextPath_ = segPath_;
    nextStart_ = seg->FirstStart;
    segStartSteady_ = std::chrono::steady_clock::now();
    framesFile_.reserve(FLVHeader.size());
    framesHeaders_.reserve(FLVGather<>::ScratchFor(headerBatch_.size()));
    framesRest_.reserve(FLVGather<>::ScratchFor(kMaxBatch));
  }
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
  // A cut adds a file header and up to three header tags to the batch.
  bufs_.reserve(2 * (kMaxBatch + headerBatch_.size()) + 3);
  iov_.resize(bufs_.capacity());
  shifted_.resize(kMaxBatch);
}

Recording::~Recording() {
  if (fd_ >= 0) ::close(fd_);
}

Error Recording::WriteError() const { return Running() ? Error() : writeErr_; }

void Recording::Start(std::string streamPath) {
  streamPath_ = streamPath;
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
  if (seg_) {
    // Older segments may have aged meanwhile; the last one stays, as it was
    // just announced. By reference: this lives on in keepAlive, and gcc 12
    // may destroy the captures of a co_await's temporary twice.
    co_await OnDisk(
        [this] { return ExpireSegments(segDir_, *seg_, std::string_view(segPath_).substr(segDir_.size())), 0; });
    running_.store(false, std::memory_order_release);
    OnRecordEndHooks.Trigger(RecordEnd{std::move(streamPath), segPath_, segBytes_, Since(segStartSteady_)});
    co_return;
  }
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
  std::size_t cut = batch.size();
  if (seg_) {
    noteHeaders(batch);
    cut = findCut(batch);
  }
  bufs_.clear();
  cut_ = false;
  Error err = flv_.AppendTags(batch.first(cut), frames_, bufs_);
  const std::size_t oldBufs = bufs_.size();
  if (!err && cut < batch.size()) err = layOutCut(batch.subspan(cut));
  if (err) {
    writeErr_ = err;
    done(err);
    return;
  }
  for (std::size_t i = 0; i < bufs_.size(); ++i) {
    iov_[i] = iovec{const_cast<void*>(bufs_[i].data()), bufs_[i].size()};
  }
  iovCount_ = static_cast<int>(bufs_.size());
  pendingBytes_ = 0;
  pendingNew_ = 0;
  for (std::size_t i = 0; i < bufs_.size(); ++i) {
    pendingBytes_ += bufs_[i].size();
    if (i >= oldBufs) pendingNew_ += bufs_[i].size();
  }
  // The bytes counted are the tags', as for a whole file, whose header is written before.
  if (cut_) {
    pendingBytes_ -= FLVHeader.size();
    pendingNew_ -= FLVHeader.size();
  }
  done_.emplace(std::move(done));
  asio::post(DiskPool(), asio::bind_allocator(HandlerAllocator<int>(&toDisk_), [this] { writeOnDisk(); }));
}

void Recording::writeOnDisk() {
  if (!cut_) {
    result_ = WriteGather(fd_, iov_.data(), iovCount_);
  } else {
    result_ = WriteGather(fd_, iov_.data(), splitIov_);
    if (!result_) result_ = nextSegment();
    if (!result_) result_ = WriteGather(fd_, iov_.data() + splitIov_, iovCount_ - splitIov_);
  }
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
    segBytes_ += pendingBytes_ - pendingNew_;
    if (cut_) segmentDone();
  }
  SendDone done = std::move(*done_);
  done_.reset();
  done(std::move(result));
}

// ---- segments ----

namespace {
bool isHeader(const AVPacket& p) { return p.IsAVCSequence || p.IsAACSequence || p.Type == 18; }
}  // namespace

void Recording::noteHeaders(std::span<const SendPacket> batch) {
  for (const SendPacket& sp : batch) {
    AVPacket* p = sp.Packet;
    if (p->Type == 18) {
      metaData_ = PacketRef::Share(p);
    } else if (p->Type == 9 && p->IsAVCSequence) {
      videoHeader_ = PacketRef::Share(p);
    } else if (p->Type == 8 && p->IsAACSequence) {
      audioHeader_ = PacketRef::Share(p);
    }
  }
}

std::size_t Recording::findCut(std::span<const SendPacket> batch) {
  const auto duration = static_cast<std::uint64_t>(seg_->Duration.count());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const AVPacket& p = *batch[i].Packet;
    if (isHeader(p)) continue;
    const std::uint32_t ts = batch[i].Timestamp;
    if (!segStarted_) {
      segStarted_ = true;
      segStartTs_ = ts;
      continue;
    }
    // A new segment starts with a key frame, so that it plays alone; a
    // stream without pictures may start one at any sound packet.
    const bool entry = videoHeader_ ? p.Type == 9 && p.IsKeyFrame() : p.Type == 8;
    // Only one cut per batch: its file names are laid out in place.
    if (entry && static_cast<std::uint32_t>(ts - segStartTs_) >= duration) return i;
  }
  return batch.size();
}

Error Recording::layOutCut(std::span<const SendPacket> rest) {
  const std::uint32_t at = rest.front().Timestamp;
  splitIov_ = static_cast<int>(bufs_.size());
  const auto& room = sub_.Room();
  flv_.AppendFileHeader(room ? room->FLVHeaderFlags() : kFLVHeaderAudio | kFLVHeaderVideo, framesFile_, bufs_);
  // The description at 0, where readers take it as the stream's; the
  // sequence headers where the segment starts, on the recording's timeline.
  std::size_t n = 0;
  if (metaData_) headerBatch_[n++] = SendPacket{0, metaData_.get()};
  if (videoHeader_) headerBatch_[n++] = SendPacket{at, videoHeader_.get()};
  if (audioHeader_) headerBatch_[n++] = SendPacket{at, audioHeader_.get()};
  if (Error err = flv_.AppendTags(std::span<const SendPacket>(headerBatch_.data(), n), framesHeaders_, bufs_)) {
    return err;
  }
  if (Error err = flv_.AppendTags(rest, framesRest_, bufs_)) return err;
  segStartTs_ = at;
  nextStart_ = std::chrono::system_clock::now();
  WriteSegmentName(nextStart_, nextPath_.data() + segDir_.size());
  cut_ = true;
  return Error();
}

Error Recording::nextSegment() {
  ::close(std::exchange(fd_, -1));
  // The name is the time the segment begins; one taken (by a recording of the
  // path before this one, in the same millisecond) moves it on by a millisecond.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fd_ = ::open(nextPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return Error();
    if (errno != EEXIST) break;
    nextStart_ += std::chrono::milliseconds(1);
    WriteSegmentName(nextStart_, nextPath_.data() + segDir_.size());
  }
  return SystemError("open", nextPath_);
}

void Recording::segmentDone() {
  // nextPath_ keeps the finished segment's name until the next cut writes over it.
  std::swap(segPath_, nextPath_);
  const auto now = std::chrono::steady_clock::now();
  OnRecordEndHooks.Trigger(RecordEnd{streamPath_, nextPath_, segBytes_, Since(segStartSteady_)});
  segStartSteady_ = now;
  segBytes_ = pendingNew_;
  std::string_view current(segPath_);
  current.remove_prefix(segDir_.size());
  asio::post(DiskPool(), [dir = segDir_, s = *seg_, name = std::string(current)] { ExpireSegments(dir, s, name); });
}

// ---- SaveFlv and the map ----

asio::awaitable<Error> SaveFlv(std::string streamPath, bool append) {
  co_return co_await SaveFlv(std::move(streamPath), append, CurrentSegmentSettings());
}

asio::awaitable<Error> SaveFlv(std::string streamPath, bool append, SegmentSettings seg) {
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
  std::optional<Recording::Segmenting> segmenting;
  if (seg.On()) segmenting = Recording::Segmenting{seg, SegmentDirOf(streamPath), {}, {}};
  Opened o = co_await OnDisk([&filePath, append, header, &segmenting] {
    return segmenting ? openFirstSegment(*segmenting, append, header) : openRecording(filePath, append, header);
  });
  std::shared_ptr<Recording> rec;
  if (!o.err) rec = std::make_shared<Recording>(filePath, o.fd, o.offsetTime, NewStrand(), std::move(segmenting));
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

namespace {
// Whether filePath is the segment a running recording writes now: the newest
// segment of a directory whose stream path records in segments.
bool isCurrentSegment(const std::string& filePath) {
  const std::size_t slash = filePath.rfind('/');
  if (slash == std::string::npos || slash == 0 || !ParseSegmentName(std::string_view(filePath).substr(slash + 1))) {
    return false;
  }
  const std::string dir = filePath.substr(0, slash + 1);
  auto rec = FindRecording(filePath.substr(0, slash) + ".flv");
  if (!rec || !rec->Running() || !rec->Segmented()) return false;
  auto segments = ListSegments(dir);
  return !segments.empty() && dir + segments.back().Name == filePath;
}
}  // namespace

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
    // Its writer would go on filling a file nobody can see, as for a whole file.
    if (isCurrentSegment(filePath)) return ErrAlreadyRecording;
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
