#pragma once
// The five hook lists through which plugins react to engine events without
// knowing each other. Appending is serialised; Trigger calls the hooks of a
// consistent snapshot, in the order they were added.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvec/base/error.h"

namespace halvec {

class Room;
class OutputStream;

template <typename Result, typename... Args>
class HookListOf {
 public:
  using Hook = std::function<Result(Args...)>;

  void AddHook(Hook hook) {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<std::vector<Hook>>(hooks_ ? *hooks_ : std::vector<Hook>{});
    next->push_back(std::move(hook));
    hooks_ = std::move(next);
  }

  std::shared_ptr<const std::vector<Hook>> Snapshot() const {
    std::lock_guard lk(mu_);
    return hooks_;
  }

  // Removes every hook (tests only).
  void Clear() {
    std::lock_guard lk(mu_);
    hooks_.reset();
  }

 protected:
  mutable std::mutex mu_;  // guards hooks_ (the pointer; the vectors are immutable)
  std::shared_ptr<const std::vector<Hook>> hooks_;
};

// A list whose hooks return nothing: Trigger calls every one.
template <typename... Args>
class HookList : public HookListOf<void, Args...> {
 public:
  void Trigger(Args... args) const {
    auto hooks = this->Snapshot();
    if (!hooks) return;
    for (auto& h : *hooks) h(args...);
  }
};

// AuthHooks: Trigger stops at the first hook that returns an error and returns
// it; no error (access granted) when all pass or the list is empty.
class AuthHookList : public HookListOf<Error, const std::string&> {
 public:
  Error Trigger(const std::string& sign) const {
    auto hooks = Snapshot();
    if (!hooks) return Error();
    for (auto& h : *hooks) {
      if (Error e = h(sign)) return e;
    }
    return Error();
  }
};

// Sources that can bring a stream into a room nobody publishes yet (a stored
// recording): a player that would be refused for want of a room asks them
// first. Trigger is true when any hook is.
class SourceHookList : public HookListOf<bool, const std::string&> {
 public:
  bool Trigger(const std::string& streamPath) const {
    auto hooks = Snapshot();
    if (!hooks) return false;
    for (auto& h : *hooks) {
      if (h(streamPath)) return true;
    }
    return false;
  }
};

inline AuthHookList AuthHooks;
inline SourceHookList StreamSourceHooks;
inline HookList<Room&> OnPublishHooks;
inline HookList<OutputStream&> OnSubscribeHooks;
inline HookList<OutputStream&> OnDropHooks;
inline HookList<bool> OnSummaryHooks;

}  // namespace halvec
