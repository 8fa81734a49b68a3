#pragma once
// Recording live streams into FLV files: the recording directory and the
// stream paths that may name files in it, the duration probe, and the recorder,
// an ordinary subscriber whose writes run on the disk threads.

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/flv_gather.h"
#include "halvec/base/error.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"
#include "plugins/record/segments.h"

namespace halvec::record {

namespace asio = boost::asio;

// A stream path that would name a file outside the recording directory, or
// another name for a file inside it.
inline const Error ErrBadStreamPath = Error::New("bad streamPath");
// The file is being written by a recording that still runs.
inline const Error ErrAlreadyRecording = Error::New("already recording");

// The recording directory, normalised to end in "/" (an empty one becomes
// "/"). Set once by the run function before the hook and the routes exist.
std::string RecordPath();
void SetRecordPath(std::string path);

// No error when streamPath is a relative path of plain names: no empty, "."
// or ".." segment (so no leading or doubled "/"), no backslash, no drive
// prefix, no NUL or other control byte, within kMaxStreamPathBytes and
// kMaxStreamPathDepth. ErrBadStreamPath otherwise.
Error CheckStreamPath(std::string_view streamPath);

// RecordPath() + streamPath + ".flv".
std::string FilePathOf(std::string_view streamPath);

// True when the file system can report on path.
bool PathExists(const std::string& path);

// The timestamp of the last tag of the open FLV file fd, found through the
// file's last previous-tag size; 0 when there is no such tag or it does not
// end where that size says.
std::uint32_t getDuration(int fd);

// 0 for onMetaData (a script tag), 1 for a video sequence header (AVC or
// HEVC, or an enhanced header's sequence start), 2 for an audio one (AAC, or
// enhanced); -1 for anything else. Needs the body's first two bytes.
int HeaderKind(std::uint8_t type, std::span<const std::uint8_t> body);

// The timestamp of the first audio or video tag of the open FLV file fd that
// is no sequence header (the description and headers before it are passed
// over); 0 when there is none.
std::uint32_t FirstTimestamp(int fd);

// The text of the last system error for an operation on path.
Error SystemError(std::string_view op, std::string_view path);

// Writes every byte of the gather list to fd, again after a short write.
Error WriteGather(int fd, const iovec* iov, int count);

// The FLV file header a recording of streamPath starts with: its flags name
// the tracks the stream has, by the same rule as the players' headers.
std::array<std::uint8_t, 13> RecordingHeader(std::string_view streamPath);

// One recording: the subscriber "FlvRecord" of its stream, appending each
// packet to its file as one FLV tag. The send handler hands each batch to a
// disk thread and completes when the write has ended, so a slow disk fills
// this subscriber's queue (and drops its packets) instead of holding up an io
// thread; a failed write ends the recording.
class Recording : public std::enable_shared_from_this<Recording> {
 public:
  using IoStrand = asio::strand<asio::io_context::executor_type>;

  // How a recording in segments goes on: its settings, its directory, and
  // the first segment, open as the recording's fd.
  struct Segmenting {
    SegmentSettings Settings;
    std::string Dir;        // ends in "/"
    std::string FirstName;  // kSegmentNameSize characters and ".flv"
    std::chrono::system_clock::time_point FirstStart;
  };

  // Takes over fd, open for writing where the next tag belongs; every tag's
  // timestamp is moved on by offsetTime (the end of the file appended to).
  // filePath names the recording (its key, FilePathOf of the stream path);
  // with seg, fd is its first segment and the recording goes on in new ones.
  Recording(std::string filePath, int fd, std::uint32_t offsetTime, IoStrand strand,
            std::optional<Segmenting> seg = std::nullopt);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Plays streamPath on the strand until the subscription ends, then closes
  // the file; a write error is logged once.
  void Start(std::string streamPath);

  // Closes the subscription (from any thread); the file is closed after it.
  void Stop();

  const std::string& FilePath() const { return filePath_; }
  OutputStream& Stream() { return sub_; }
  bool Segmented() const { return seg_.has_value(); }
  // Until the file has been closed after the subscription ended.
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // The error that ended the recording, or none (stopped, or its room closed).
  Error WriteError() const;

 private:
  asio::awaitable<void> run(std::shared_ptr<Recording> self, std::string streamPath);
  void send(std::span<const SendPacket> batch, SendDone done);
  void writeOnDisk();
  void written();
  // Segments: keeps the headers a new segment starts with, and finds where
  // the batch is cut (its size when it is not).
  void noteHeaders(std::span<const SendPacket> batch);
  std::size_t findCut(std::span<const SendPacket> batch);
  // Lays out the new segment's file header and headers, then `rest`.
  Error layOutCut(std::span<const SendPacket> rest);
  // On the disk thread: closes the segment and opens the next.
  Error nextSegment();
  void segmentDone();

  const std::string filePath_;
  int fd_;
  IoStrand strand_;
  OutputStream sub_;
  std::atomic<bool> running_{true};

  // The batch in flight (one at a time): laid out on the strand, written by a
  // disk thread, completed on the strand again; the posts between them order
  // every access.
  FLVGather<> flv_;
  std::vector<std::uint8_t> frames_;      // tag headers and trailers
  std::vector<asio::const_buffer> bufs_;  // the builder's gather list
  std::vector<iovec> iov_;                // the same list for writev
  std::uint32_t offset_ = 0;              // added to every timestamp: where an appended file ended
  std::vector<SendPacket> shifted_;       // the batch with offset_ added (no shares of its own)
  int iovCount_ = 0;
  std::uint64_t pendingBytes_ = 0;  // of the write in flight
  std::uint64_t bytesWritten_ = 0;  // tag bytes this recording has written
  Error result_;
  std::optional<SendDone> done_;
  HandlerMemory toDisk_;
  HandlerMemory back_;
  HandlerMemory enter_;
  Error writeErr_;  // the strand's; read after Play has returned

  // Segments: the strand's, but for what the batch in flight hands to the
  // disk thread (nextPath_, splitIov_, fd_), ordered by the posts.
  std::string streamPath_;
  std::optional<SegmentSettings> seg_;
  std::string segDir_;
  std::string segPath_;   // the segment being written
  std::string nextPath_;  // the next one's name is written into it in place: no allocation at a cut
  std::chrono::system_clock::time_point nextStart_{};
  bool segStarted_ = false;  // the segment has its first media packet
  std::uint32_t segStartTs_ = 0;
  std::chrono::steady_clock::time_point segStartSteady_{};
  std::uint64_t segBytes_ = 0;
  bool cut_ = false;  // the batch in flight starts a new segment at splitIov_
  int splitIov_ = 0;
  std::uint64_t pendingNew_ = 0;  // of pendingBytes_, those for the new segment
  PacketRef videoHeader_, audioHeader_, metaData_;
  std::array<SendPacket, 3> headerBatch_{};
  std::vector<std::uint8_t> framesFile_;     // a new segment's file header
  std::vector<std::uint8_t> framesHeaders_;  // its header tags
  std::vector<std::uint8_t> framesRest_;     // the batch's tags after the cut
};

// Starts recording streamPath into FilePathOf(streamPath): a new file with a
// fresh header (an earlier file of that name is moved aside, MoveAside), or
// in append mode continued from its last timestamp (a
// missing or empty file gets its header first). Returns once the recording
// runs, or the error that kept it from starting. The disk work runs on the
// disk threads.
asio::awaitable<Error> SaveFlv(std::string streamPath, bool append);
// The same with the given segment settings instead of the plugin's: with a
// SegmentDuration, the recording goes into segments (segments.h); append then
// continues the timeline of the newest segment there is.
asio::awaitable<Error> SaveFlv(std::string streamPath, bool append, SegmentSettings seg);

// The recording of a file path, running or finished; none if never started.
std::shared_ptr<Recording> FindRecording(const std::string& filePath);
// Whether a recording of the file path runs (or is starting) now.
bool IsRecording(const std::string& filePath);

// Removes the file of a recording: ErrAlreadyRecording while one of it runs
// or is starting, or while it is the segment a recording writes now (its writer would go on filling a file nobody can
// see), and no recording can start while the file is removed. "no such file" when there is none. Runs on the disk
// threads.
asio::awaitable<Error> RemoveRecording(std::string filePath);

}  // namespace halvec::record
