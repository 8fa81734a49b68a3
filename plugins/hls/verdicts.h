#pragma once
// What the decision said of each HLS viewer. A viewer is its client address
// (without the port), the stream path and the sign it presents, as the viewer
// count knows it; a player fetches playlists, parts and segments several
// times a second, and asking the hooks for every one of them would cost the
// hook server that many calls a viewer and make every request wait. So the
// first request of a viewer is decided and its verdict kept:
// - an admitted viewer's, for as long as it keeps fetching: it is gone once
//   nothing was fetched for its window (the viewer count's rule), and its end
//   is reported with the bytes answered and the time from its first to its
//   last fetch;
// - a refused viewer's, for a fixed time from the refusal, so that a client
//   refused goes on being refused without a call per request.
// A sign that expires while its viewer is kept does not end it: players of
// the other protocols are checked when they join, not while they play.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvec/access.h"

namespace halvec::hls {

struct ViewerKey {
  std::string Host;
  std::string StreamPath;
  std::string Sign;
  bool operator==(const ViewerKey&) const = default;
};

// The client address of remote ("host:port") without its port.
std::string HostOf(const std::string& remote);

// An admitted viewer that has gone (or was dropped for room).
struct ViewerEnd {
  std::shared_ptr<const AccessRequest> Access;
  std::uint64_t Bytes = 0;
  std::chrono::milliseconds Duration{0};
};

class VerdictTable {
 public:
  using Clock = std::chrono::steady_clock;
  // At most maxEntries verdicts, the least recently used dropped first; a
  // refusal is kept for refusedFor.
  VerdictTable(std::size_t maxEntries, Clock::duration refusedFor);

  enum class Verdict { Unknown, Admitted, Refused };
  struct Found {
    Verdict Is = Verdict::Unknown;
    std::shared_ptr<const AccessRequest> Access;  // how an admitted viewer was admitted
  };
  // The kept verdict of key at now; a gone viewer's or an old refusal's is
  // Unknown (and its end, if admitted, goes to ended).
  Found Find(const ViewerKey& key, Clock::time_point now, std::vector<ViewerEnd>& ended);

  // Keeps the decision just made for key (access when admitted, null when
  // refused); an admitted viewer is gone when it fetches nothing for
  // window. A verdict already kept (a request decided alongside) stands.
  // The entries dropped for room that were admitted go to ended.
  void Keep(const ViewerKey& key, std::shared_ptr<const AccessRequest> access, Clock::time_point now,
            Clock::duration window, std::vector<ViewerEnd>& ended);

  // An admitted viewer was answered bytes at now; its window from now on.
  void Fetched(const ViewerKey& key, std::uint64_t bytes, Clock::time_point now, Clock::duration window);

  // A request of an admitted viewer is under way (a blocking reload, the
  // wait for a stream's first part): the viewer is not gone while it is held,
  // however long that lasts. Each Hold is followed by one Release, which
  // counts as a fetch at now.
  void Hold(const ViewerKey& key);
  void Release(const ViewerKey& key, Clock::time_point now, Clock::duration window);

  // Forgets the viewers gone and the refusals past their time at now.
  void Sweep(Clock::time_point now, std::vector<ViewerEnd>& ended);

  // Forgets everything; the admitted viewers end.
  void Clear(std::vector<ViewerEnd>& ended);

  std::size_t Size();

 private:
  struct KeyHash {
    std::size_t operator()(const ViewerKey& k) const;
  };
  struct Entry {
    ViewerKey Key;
    std::shared_ptr<const AccessRequest> Access;  // null: refused
    Clock::time_point First, Last, Until;         // Until: gone, or the refusal is over
    std::uint64_t Bytes = 0;
    int Held = 0;  // requests under way
  };
  using List = std::list<Entry>;  // the most recently used first
  static ViewerEnd endOf(const Entry& e);
  // An entry found and updated as a fetch at now; called with mu_ held.
  Entry* fetched(const ViewerKey& key, Clock::time_point now, Clock::duration window);
  // Takes it out; called with mu_ held.
  void drop(List::iterator it, std::vector<ViewerEnd>& ended);

  const std::size_t max_;
  const Clock::duration refusedFor_;
  std::mutex mu_;  // guards the list and the index; never held with a stream's
  List order_;
  std::unordered_map<ViewerKey, List::iterator, KeyHash> index_;
};

}  // namespace halvec::hls
