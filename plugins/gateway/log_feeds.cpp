#include "plugins/gateway/log_feeds.h"

#include <algorithm>

namespace halvec::gateway {
namespace {

std::mutex currentMu;  // guards current; never held while the logger's lock is taken
std::shared_ptr<LogFeeds> current;

}  // namespace

Error LogFeeds::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  if (failed_) return ErrNoLogClient;
  std::erase_if(clients_,
                [line](const std::shared_ptr<halvec::Writer>& c) { return static_cast<bool>(c->Write(line)); });
  if (clients_.empty()) {
    failed_ = true;
    return ErrNoLogClient;
  }
  return Error();
}

bool LogFeeds::add(const std::shared_ptr<halvec::Writer>& client) {
  std::lock_guard lk(mu_);
  if (failed_) return false;
  clients_.push_back(client);
  return true;
}

void LogFeeds::Join(std::shared_ptr<halvec::Writer> client) {
  std::shared_ptr<LogFeeds> fresh;
  {
    std::lock_guard lk(currentMu);
    if (current && current->add(client)) return;
    fresh = std::make_shared<LogFeeds>();
    fresh->add(client);
    current = fresh;
  }
  // Outside currentMu: the logger holds its own lock while it calls Write.
  AddWriter(fresh);
}

}  // namespace halvec::gateway
