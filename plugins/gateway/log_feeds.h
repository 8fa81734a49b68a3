#pragma once
// The log feeds' tee. Every connected log client shares one writer in front of
// the log. A tee of its own per client would, when an earlier client leaves,
// restore the output from before it and so cut off every client that came
// later while they are still connected. This writer drops only the clients
// whose writes fail, and fails itself (so that the log takes its previous
// output back) once the last one is gone.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/base/logger.h"

namespace halvec::gateway {

inline const Error ErrNoLogClient = Error::New("no log client");

class LogFeeds : public halvec::Writer {
 public:
  // Called by the logger, under its lock, with each complete line.
  Error Write(std::string_view line) override;

  // The writer that serves the log feeds, put in front of the log when needed.
  static void Join(std::shared_ptr<halvec::Writer> client);

 private:
  // Adds client unless this tee has already failed.
  bool add(const std::shared_ptr<halvec::Writer>& client);

  std::mutex mu_;  // guards clients_ and failed_
  std::vector<std::shared_ptr<halvec::Writer>> clients_;
  bool failed_ = false;
};

}  // namespace halvec::gateway
