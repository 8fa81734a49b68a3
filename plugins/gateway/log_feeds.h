#pragma once
// The log feeds' tee: one writer in front of the log, shared by every
// connected log client, that also keeps the recent lines for the clients to
// come. A tee of its own per client would, when an earlier client leaves,
// restore the output from before it and so cut off every client that came
// later while they are still connected. This writer drops only the clients
// whose writes fail and never fails itself, so it stays in front of the log
// for the life of the process and its history has no gap.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/base/logger.h"

namespace halvec::gateway {

class LogFeeds : public halvec::Writer {
 public:
  // Keeps the last maxLines lines, and of those no more than maxBytes.
  explicit LogFeeds(std::size_t maxLines = kLogHistoryLines, std::size_t maxBytes = kLogHistoryBytes)
      : maxLines_(maxLines), maxBytes_(maxBytes) {}

  // Called by the logger, under its lock, with each complete line: kept, and
  // written to every client. Never fails.
  Error Write(std::string_view line) override;

  // Writes the kept lines to client, oldest first, and from then on every
  // line, until a write to it fails.
  void Join(const std::shared_ptr<halvec::Writer>& client);

  // The process's log feeds, put in front of the log on the first call.
  static LogFeeds& Process();

 private:
  std::mutex mu_;  // guards everything below; never held while the logger's lock is taken
  std::size_t maxLines_;
  std::size_t maxBytes_;
  std::deque<std::string> history_;
  std::size_t historyBytes_ = 0;
  std::vector<std::shared_ptr<halvec::Writer>> clients_;
};

}  // namespace halvec::gateway
