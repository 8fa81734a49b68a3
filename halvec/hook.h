#pragma once
// The six hook lists (auth, stream source, publish, subscribe, drop and
// summary) through which plugins react to engine events without knowing each
// other. Appending is serialised; Trigger calls the hooks of a consistent
// snapshot, in the order they were added.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"

namespace halvec {

class Room;
class OutputStream;

// Every hook added while a HookOwner lives on the same thread belongs to its
// plugin: the registry runs each plugin's run function under one, so that
// stopping the plugin can take its hooks out of every list.
class HookOwner {
 public:
  explicit HookOwner(std::string_view plugin) : prev_(current()) { current() = plugin; }
  ~HookOwner() { current() = prev_; }
  HookOwner(const HookOwner&) = delete;
  HookOwner& operator=(const HookOwner&) = delete;
  // The plugin whose run function is running on this thread, or empty.
  static std::string_view Current() { return current(); }

 private:
  static std::string_view& current() {
    static thread_local std::string_view owner;
    return owner;
  }
  std::string_view prev_;
};

// What every hook list can do whatever its hooks' shape.
class AnyHookList {
 public:
  virtual void RemoveHooksOf(std::string_view plugin) = 0;
  // Takes the hooks of plugin out of every list.
  static void RemoveEveryHookOf(std::string_view plugin) {
    std::lock_guard lk(registryMu());
    for (AnyHookList* l : registry()) l->RemoveHooksOf(plugin);
  }

 protected:
  AnyHookList() {
    std::lock_guard lk(registryMu());
    registry().push_back(this);
  }
  ~AnyHookList() {
    std::lock_guard lk(registryMu());
    std::erase(registry(), this);
  }

 private:
  static std::mutex& registryMu() {
    static std::mutex mu;  // guards registry()
    return mu;
  }
  static std::vector<AnyHookList*>& registry() {
    static std::vector<AnyHookList*> lists;
    return lists;
  }
};

template <typename Result, typename... Args>
class HookListOf : public AnyHookList {
 public:
  using Hook = std::function<Result(Args...)>;

  void AddHook(Hook hook) {
    std::lock_guard lk(mu_);
    auto next = std::make_shared<std::vector<Hook>>(hooks_ ? *hooks_ : std::vector<Hook>{});
    next->push_back(std::move(hook));
    hooks_ = std::move(next);
    owners_.emplace_back(HookOwner::Current());
  }

  void RemoveHooksOf(std::string_view plugin) override {
    std::lock_guard lk(mu_);
    if (!hooks_) return;
    auto next = std::make_shared<std::vector<Hook>>();
    std::vector<std::string> owners;
    for (std::size_t i = 0; i < hooks_->size(); ++i) {
      if (owners_[i] == plugin) continue;
      next->push_back((*hooks_)[i]);
      owners.push_back(owners_[i]);
    }
    hooks_ = std::move(next);
    owners_ = std::move(owners);
  }

  std::shared_ptr<const std::vector<Hook>> Snapshot() const {
    std::lock_guard lk(mu_);
    return hooks_;
  }

  // Removes every hook (tests only).
  void Clear() {
    std::lock_guard lk(mu_);
    hooks_.reset();
    owners_.clear();
  }

 protected:
  mutable std::mutex mu_;  // guards hooks_ (the pointer; the vectors are immutable) and owners_
  std::shared_ptr<const std::vector<Hook>> hooks_;
  std::vector<std::string> owners_;  // the plugin of each hook, in the same order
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
