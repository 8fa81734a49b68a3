#pragma once
// The threads that touch the disk for recordings and replays. A write or read
// that waits for a slow or full disk then holds one of these threads, never an
// io thread that serves players.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

#include "halvec/base/error.h"

namespace halvec::record {

namespace asio = boost::asio;

// Enough for several recordings to wait on a slow disk at once while the
// others keep writing; the threads sleep when there is nothing to write.
inline constexpr int kDiskThreads = 4;

asio::thread_pool& DiskPool();

// Runs fn() on a disk thread and resumes the caller on its own executor with
// the result. For the rare steps (open, close, list, delete, a replay's read
// ahead); a recording's writes take the allocation-free path of Recording.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> OnDisk(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      DiskPool(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

// Makes the recording directory with any missing parents (readable and
// writable by everyone, as the recorder makes the directories below it). An
// error names what is wrong: "mkdir X: ..." when it cannot be made, or "it is
// not a directory".
Error MakeRecordDirectory(const std::string& path);

// The name a recording that is moved aside gets: "live/test.flv" modified at
// 2027-01-02 07:08:09 UTC becomes "live/test-20270102T070809Z.flv", with "-2",
// "-3", ... added when that name is taken. Still a recording: it is listed
// and replayed under its own stream path.
std::string AsideName(const std::string& filePath, std::time_t modified, int attempt);

// Keeps the file at filePath, if there is one, by renaming it to AsideName
// (never over another file), and logs one line that names both. No error when
// there is no file (or none that can be examined); a rename that fails
// returns its error, and the file stays where it was.
Error MoveAside(const std::string& filePath);

}  // namespace halvec::record
