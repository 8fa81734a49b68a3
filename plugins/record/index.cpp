// The recording plugin "RecordFlv": its settings and its registration. The
// recorder is in flv.*, the replay in publisher.*, the replay on demand in
// on_demand.*, the API in routes.*.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "halvec/config.h"
#include "halvec/hook.h"
#include "halvec/index.h"
#include "halvec/net/io.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"
#include "plugins/record/on_demand.h"
#include "plugins/record/routes.h"
#include "plugins/record/segments.h"

namespace halvec::record {

namespace {

// Path is required: without it recordings would go under "/" and the list
// would walk the whole file system. The segment settings are all optional;
// without SegmentDuration a recording is one file.
struct RecordConfig {
  std::string Path;
  std::string SegmentDuration;
  std::string DeleteAfter;
  std::string MaxBytes;
  std::vector<SettingField> Fields() {
    return {{"Path", &Path, [this] { return checkPath(); }, SettingReload::NextUse},
            {"SegmentDuration", &SegmentDuration, [this] { return checkSegmentDuration(); }, SettingReload::NextUse},
            {"DeleteAfter", &DeleteAfter, [this] { return checkDeleteAfter(); }, SettingReload::NextUse},
            {"MaxBytes", &MaxBytes, [this] { return checkMaxBytes(); }, SettingReload::NextUse}};
  }

 private:
  Error checkPath() const {
    if (Path.empty()) return Error::New("it needs the directory that recordings go to");
    return MakeRecordDirectory(Path);
  }

 private:
  Error checkSegmentDuration() const {
    if (SegmentDuration.empty()) return Error();
    std::chrono::milliseconds d{0};
    if (Error err = ParseDurationText(SegmentDuration, d)) return err;
    if (d < kMinSegmentDuration || d > kMaxSegmentDuration) return Error::New("it must be from 1s to 24h");
    return Error();
  }
  Error checkDeleteAfter() const {
    if (DeleteAfter.empty()) return Error();
    std::chrono::milliseconds d{0};
    if (Error err = ParseDurationText(DeleteAfter, d)) return err;
    if (d < kMinSegmentDuration) return Error::New("it must be 1s or more");
    return needsSegments();
  }
  Error checkMaxBytes() const {
    if (MaxBytes.empty()) return Error();
    std::uint64_t n = 0;
    if (Error err = ParseByteSize(MaxBytes, n)) return err;
    if (n == 0) return Error::New("it must be more than 0");
    return needsSegments();
  }
  // Whole files are never removed: the expiry settings act on segments only.
  Error needsSegments() const {
    if (SegmentDuration.empty()) return Error::New("it removes segments: set SegmentDuration too");
    return Error();
  }
};

LiveSettings<RecordConfig> config;

// Moved on when the plugin starts and when it stops: the sweep of an earlier start ends.
std::atomic<unsigned> sweepGeneration{0};

// Expires the segments of every stream path now and then, those that record
// nothing now included; a recording checks its own at each cut as well.
asio::awaitable<void> sweepSegments(unsigned generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSegmentSweepInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (sweepGeneration.load() != generation) co_return;
    const SegmentSettings s = CurrentSegmentSettings();
    const std::string root = RecordPath();
    co_await OnDisk([&root, &s] { return ExpireAllSegments(root, s), 0; });
  }
}

void run() {
  SetRecordPath(config.Get()->Path);
  OnSubscribeHooks.AddHook(onSubscribe);
  StreamSourceHooks.AddHook(HasRecording);
  RegisterRoutes();
  asio::co_spawn(NewStrand(), sweepSegments(++sweepGeneration), asio::detached);
}

// Recordings under way keep their files and segment settings; the next one,
// the list and replay use the new directory and settings. Stopped, the plugin answers no more API requests and
// replays nothing; recordings under way go on to their end.
[[maybe_unused]] const bool kRegistered =
    (InstallPlugin({"RecordFlv", PlayerPlugin, config.Fields(), [] { run(); }, [] { return config.Draft(); },
                    [](const std::vector<std::string>&) { SetRecordPath(config.Get()->Path); },
                    [] {
                      RemoveRoutes();
                      ++sweepGeneration;
                    }}),
     true);

}  // namespace

SegmentSettings CurrentSegmentSettings() {
  // Checked before it was put in force: a value that does not parse stays off.
  SegmentSettings s;
  auto c = config.Get();
  if (!c->SegmentDuration.empty()) ParseDurationText(c->SegmentDuration, s.Duration);
  if (!c->DeleteAfter.empty()) ParseDurationText(c->DeleteAfter, s.DeleteAfter);
  if (!c->MaxBytes.empty()) ParseByteSize(c->MaxBytes, s.MaxBytes);
  return s;
}

}  // namespace halvec::record
