/*
 * Fans each log line out to the joined clients and keeps a bounded history; one mutex orders Write
 * against Join, so a joining client gets a line either replayed or live.
 */
#include "plugins/gateway/log_feeds.h"

#include <algorithm>

namespace halvec::gateway {

Error LogFeeds::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  history_.emplace_back(line);
  historyBytes_ += line.size();
  // With a 25-byte bound, a third 10-byte line makes 30, so the oldest goes and 20 remain.
  while (!history_.empty() && (history_.size() > maxLines_ || historyBytes_ > maxBytes_)) {
    historyBytes_ -= history_.front().size();
    history_.pop_front();
  }
  // The predicate does the sending, under mu_, so a client's Write must not call back into this
  // object.
  std::erase_if(clients_,
                [line](const std::shared_ptr<halvec::Writer>& c) { return static_cast<bool>(c->Write(line)); });
  return Error();
}

void LogFeeds::Join(const std::shared_ptr<halvec::Writer>& client) {
  // Under the lock: no line comes between the history and the live ones.
  std::lock_guard lk(mu_);
  for (const auto& line : history_) {
    if (client->Write(line)) return;
  }
  clients_.push_back(client);
}

LogFeeds& LogFeeds::Process() {
  static const std::shared_ptr<LogFeeds> feeds = [] {
    auto f = std::make_shared<LogFeeds>();
    AddWriter(f);
    return f;
  }();
  return *feeds;
}

}  // namespace halvec::gateway
