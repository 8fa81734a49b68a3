#include "plugins/record/publisher.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "halvec/base/context.h"
#include "halvec/room.h"
#include "halvec/util/byte_io.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"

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
  // A pair, not a structured binding: clang 14 cannot capture bindings in lambdas.
  auto opened = co_await OnDisk([&filePath]() -> std::pair<std::shared_ptr<std::FILE>, Error> {
    std::FILE* f = std::fopen(filePath.c_str(), "rbe");
    if (!f) return {nullptr, SystemError("open", filePath)};
    std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);
    return {std::shared_ptr<std::FILE>(f, FileCloser()), Error()};
  });
  if (opened.second) co_return opened.second;
  std::shared_ptr<std::FILE> file = std::move(opened.first);

  FlvFile pub;
  if (!pub.Publish(streamPath)) {
    co_await OnDisk([f = std::move(file)]() mutable { return f.reset(), 0; });
    co_return ErrBadName;
  }
  pub.Room()->SetUseTimestamp(true);
  // Players joining a replay start at once, at the group's key frame and with
  // its sound, as in a live room.
  pub.Room()->EnableFirstScreen();

  bool started = false;
  TagReadFunc read = [file, &started](TagBatch& b) -> asio::awaitable<void> {
    co_await OnDisk([&b, &started, f = file.get()] {
      // The file header and the first previous-tag size are skipped unread.
      if (!started && std::fseek(f, static_cast<long>(FLVHeader.size()), SEEK_SET) != 0) {
        b.count = b.next = 0;
        b.err = Error::New(std::strerror(errno));
        return 0;
      }
      started = true;
      FileReader r(f);
      ReadTags(r, b);
      return 0;
    });
  };
  SteadyClock clock(co_await asio::this_coro::executor, pub.Room()->Context());
  RoomSink sink(pub);
  Error err = co_await Replay(sink, std::move(read), clock);
  pub.Close();
  co_await OnDisk([f = std::move(file)]() mutable { return f.reset(), 0; });
  co_return err;
}

}  // namespace halvec::record
