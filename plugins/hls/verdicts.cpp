/*
 * Keeps verdicts in a list ordered by last use, with a hash index from key to list position, both
 * under one mutex. A caller asks Find first; on Unknown it decides without the lock and hands the
 * result to Keep. Fetched, or a Hold and Release pair, then extends an admitted viewer. Viewers
 * that end are appended to the caller's vector, so they can be reported after the lock is
 * released.
 */
#include "plugins/hls/verdicts.h"

#include <functional>

namespace halvec::hls {

// Cuts at the last colon, so "[::1]:5000" gives "[::1]"; text without a colon comes back whole.
std::string HostOf(const std::string& remote) {
  const auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

std::size_t VerdictTable::KeyHash::operator()(const ViewerKey& k) const {
  std::hash<std::string> h;
  std::size_t v = h(k.Host);
  v = v * 1000003u ^ h(k.StreamPath);
  return v * 1000003u ^ h(k.Sign);
}

// A bound of 0 becomes 1: Keep evicts while the size is at least max_, and with 0 it would step
// back from the end of an empty list.
VerdictTable::VerdictTable(std::size_t maxEntries, Clock::duration refusedFor)
    : max_(maxEntries < 1 ? 1 : maxEntries), refusedFor_(refusedFor) {}

ViewerEnd VerdictTable::endOf(const Entry& e) {
  return ViewerEnd{e.Access, e.Bytes, std::chrono::duration_cast<std::chrono::milliseconds>(e.Last - e.First)};
}

void VerdictTable::drop(List::iterator it, std::vector<ViewerEnd>& ended) {
  // The list node goes last, since the end and the index erase both read from it.
  if (it->Access) ended.push_back(endOf(*it));
  index_.erase(it->Key);
  order_.erase(it);
}

VerdictTable::Found VerdictTable::Find(const ViewerKey& key, Clock::time_point now, std::vector<ViewerEnd>& ended) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  if (now >= it->second->Until && it->second->Held == 0) {
    drop(it->second, ended);
    return {};
  }
  const Entry& e = *it->second;
  return {e.Access ? Verdict::Admitted : Verdict::Refused, e.Access};
}

void VerdictTable::Keep(const ViewerKey& key, std::shared_ptr<const AccessRequest> access, Clock::time_point now,
                        Clock::duration window, std::vector<ViewerEnd>& ended) {
  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (now < it->second->Until) return;
    drop(it->second, ended);
  }
  while (order_.size() >= max_) drop(std::prev(order_.end()), ended);
  // Read before access is moved from on the next line.
  const bool admitted = access != nullptr;
  order_.push_front(Entry{key, std::move(access), now, now, now + (admitted ? window : refusedFor_), 0});
  index_.emplace(key, order_.begin());
}

VerdictTable::Entry* VerdictTable::fetched(const ViewerKey& key, Clock::time_point now, Clock::duration window) {
  auto it = index_.find(key);
  if (it == index_.end() || !it->second->Access) return nullptr;
  Entry& e = *it->second;
  if (now > e.Last) e.Last = now;
  // Requests may finish out of order, so neither time moves back: with Until at 12 s, a fetch at 8
  // s with a 3 s window leaves it at 12 s.
  e.Until = std::max(e.Until, now + window);
  // Splicing keeps the iterator valid, so the index needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return &e;
}

void VerdictTable::Fetched(const ViewerKey& key, std::uint64_t bytes, Clock::time_point now, Clock::duration window) {
  std::lock_guard lk(mu_);
  if (Entry* e = fetched(key, now, window)) e->Bytes += bytes;
}

void VerdictTable::Hold(const ViewerKey& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second->Access) ++it->second->Held;
}

void VerdictTable::Release(const ViewerKey& key, Clock::time_point now, Clock::duration window) {
  std::lock_guard lk(mu_);
  // A viewer dropped for room meanwhile, and decided anew, was not held by
  // this request: its count stays as it is.
  if (Entry* e = fetched(key, now, window); e && e->Held > 0) --e->Held;
}

void VerdictTable::Sweep(Clock::time_point now, std::vector<ViewerEnd>& ended) {
  std::lock_guard lk(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    // Taken first because drop invalidates it.
    auto next = std::next(it);
    if (now >= it->Until && it->Held == 0) drop(it, ended);
    it = next;
  }
}

void VerdictTable::Clear(std::vector<ViewerEnd>& ended) {
  std::lock_guard lk(mu_);
  while (!order_.empty()) drop(order_.begin(), ended);
}

std::size_t VerdictTable::Size() {
  std::lock_guard lk(mu_);
  return order_.size();
}

}  // namespace halvec::hls
