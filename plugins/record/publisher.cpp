#include "plugins/record/publisher.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "halvec/base/context.h"
#include "halvec/room.h"
#include "halvec/util/byte_io.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"
#include "plugins/record/segments.h"

namespace halvec::record {

namespace {

class RoomSink : public ReplaySink {
 public:
  explicit RoomSink(FlvFile& pub) : pub_(pub) {}
  bool Running() const override { return pub_.Running(); }
  void Audio(PacketRef tag) override { pub_.PushAudio(tag.release()); }
  void Video(PacketRef tag) override { pub_.PushVideo(tag.release()); }
  void MetaData(PacketRef tag) override { pub_.PushMetaData(tag.release()); }

 private:
  FlvFile& pub_;
};

// Waits on a timer of the replay's executor, against a running schedule so
// that the time spent reading and pushing does not add up; the room's closing
// ends a wait at once.
class SteadyClock : public ReplayClock {
 public:
  SteadyClock(const asio::any_io_executor& ex, const Context& room)
      : room_(room), timer_(std::make_shared<asio::steady_timer>(ex)), wake_(room, [weak = std::weak_ptr(timer_), ex] {
          asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
          });
        }) {}

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) override {
    auto now = std::chrono::steady_clock::now();
    // After a stall of more than a second the schedule starts again from now
    // rather than pushing everything it missed in one burst.
    if (next_ == std::chrono::steady_clock::time_point{} || next_ + std::chrono::seconds(1) < now) next_ = now;
    next_ += d;
    if (room_.Done()) co_return;
    timer_->expires_at(next_);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Context room_;
  std::shared_ptr<asio::steady_timer> timer_;
  DoneCallback wake_;
  std::chrono::steady_clock::time_point next_{};
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Read-ahead buffer of a replayed file: a few batches of tags.
constexpr std::size_t kReadBuffer = 256 * 1024;

// The files of one replay, read one after the other as one stream: the
// segments of a recording carry on each other's timeline. Touched only on the
// disk threads, one read at a time.
struct ReplayFiles {
  std::vector<std::string> paths;
  std::size_t next = 0;
  FilePtr current;
  // The last description and sequence headers passed on, by kind.
  std::array<std::vector<std::uint8_t>, 3> lastHeader;

  // Opens the next file, past its file header and first previous-tag size,
  // which are skipped unread.
  Error OpenNext() {
    const std::string& path = paths[next++];
    current.reset(std::fopen(path.c_str(), "rbe"));
    if (!current) return SystemError("open", path);
    std::setvbuf(current.get(), nullptr, _IOFBF, kReadBuffer);
    if (std::fseek(current.get(), static_cast<long>(FLVHeader.size()), SEEK_SET) != 0) {
      return Error::New(std::strerror(errno));
    }
    return Error();
  }

  // The next tags. The end of a segment, even one cut short, goes on with the
  // next one (one that has gone meanwhile is passed over); the end of the
  // last is the replay's end, with its error.
  void Read(TagBatch& b) {
    for (;;) {
      b.count = b.next = 0;
      if (!current) {
        b.err = ErrEOF;
        return;
      }
      FileReader r(current.get());
      ReadTags(r, b);
      DropRepeatedHeaders(b);
      if (!b.err || next == paths.size()) return;
      b.err = Error();
      current.reset();
      while (!current && next < paths.size()) {
        if (Error err = OpenNext()) current.reset();
      }
      if (b.count > 0) return;
    }
  }

  // Each segment starts with the stream's description and sequence headers;
  // players get them again only when they change, as from a live publisher.
  void DropRepeatedHeaders(TagBatch& b) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < b.count; ++i) {
      PacketRef& tag = b.tags[i];
      if (int kind = HeaderKind(tag->Type, tag->Payload.Span()); kind >= 0) {
        auto body = tag->Payload.Span();
        auto& last = lastHeader[static_cast<std::size_t>(kind)];
        if (std::equal(body.begin(), body.end(), last.begin(), last.end())) continue;
        last.assign(body.begin(), body.end());
      }
      if (kept != i) b.tags[kept] = std::move(tag);
      ++kept;
    }
    for (std::size_t i = kept; i < b.count; ++i) b.tags[i].reset();
    b.count = kept;
  }
};

}  // namespace

asio::awaitable<Error> Replay(ReplaySink& sink, TagReadFunc read, ReplayClock& clock) {
  TagBatch b;
  std::uint32_t lastTime = 0;
  for (;;) {
    if (!sink.Running()) co_return Error();
    if (b.next == b.count) {
      if (b.err) co_return b.err;
      co_await read(b);
      if (b.count == 0 && !b.err) b.err = ErrEOF;
      continue;
    }
    PacketRef tag = std::move(b.tags[b.next++]);
    if (tag->Payload.empty()) continue;
    if (tag->Type == 8) {
      sink.Audio(std::move(tag));
    } else if (tag->Type == 9) {
      std::uint32_t t = tag->Timestamp;
      sink.Video(std::move(tag));
      if (lastTime == 0) lastTime = t;
      if (t > lastTime) co_await clock.Sleep(std::chrono::milliseconds(t - lastTime));
      lastTime = t;
    } else if (tag->Type == 18) {
      sink.MetaData(std::move(tag));
    }
  }
}

asio::awaitable<Error> PublishFlvFile(std::string streamPath) {
  if (Error err = CheckStreamPath(streamPath)) co_return err;
  std::string filePath = FilePathOf(streamPath);
  // Its recording would write the replayed tags back into the file being read.
  if (IsRecording(filePath)) co_return ErrAlreadyRecording;
  // The stream's segments in order when it has any, else its one file. The
  // first is opened here, so that a missing recording is refused before the
  // room is taken.
  // Lambdas handed to OnDisk take the files by pointer: gcc 12 may destroy a
  // temporary of a co_await expression twice, which a copied shared_ptr
  // would not survive.
  auto files = std::make_shared<ReplayFiles>();
  auto opened = co_await OnDisk([files = files.get(), &filePath, &streamPath]() -> Error {
    std::string dir = SegmentDirOf(streamPath);
    for (const auto& seg : ListSegments(dir)) files->paths.push_back(dir + seg.Name);
    if (files->paths.empty()) files->paths.push_back(filePath);
    return files->OpenNext();
  });
  if (opened) co_return opened;

  FlvFile pub;
  if (!pub.Publish(streamPath)) {
    co_await OnDisk([f = files.get()] { return f->current.reset(), 0; });
    co_return ErrBadName;
  }
  pub.Room()->SetUseTimestamp(true);
  // Players joining a replay start at once, at the group's key frame and with
  // its sound, as in a live room.
  pub.Room()->EnableFirstScreen();

  TagReadFunc read = [files](TagBatch& b) -> asio::awaitable<void> {
    co_await OnDisk([&b, f = files.get()] { return f->Read(b), 0; });
  };
  SteadyClock clock(co_await asio::this_coro::executor, pub.Room()->Context());
  RoomSink sink(pub);
  Error err = co_await Replay(sink, std::move(read), clock);
  pub.Close();
  co_await OnDisk([f = files.get()] { return f->current.reset(), 0; });
  co_return err;
}

}  // namespace halvec::record
