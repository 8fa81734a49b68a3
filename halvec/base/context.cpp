/*
 * Implements cancellation as a shared state holding a done flag, a reason and callbacks to run
 * once. A derived context registers a callback on its parent, so a cancellation and its reason
 * pass down the tree on the cancelling thread. The first cancellation wins; a callback registered
 * after it runs at once.
 */
#include "halvec/base/context.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace halvec {

struct Context::State {
  std::atomic<bool> done{false};
  std::mutex mu;  // guards err, callbacks, nextId
  Error err;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  CallbackId nextId = 1;
  // The parent keeps a callback that cancels this context; removed when this dies.
  std::weak_ptr<State> parent;
  CallbackId parentId = 0;

  ~State() {
    if (auto p = parent.lock(); p && parentId != 0) {
      std::lock_guard lk(p->mu);
      std::erase_if(p->callbacks, [this](auto& c) { return c.first == parentId; });
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (!state_) return Context(child);
  // Both captures are weak: the parent's callback list must not keep the child alive, nor the
  // parent itself through a cycle. If the parent is already done, OnDone runs the callback at once
  // and the child is returned cancelled.
  std::weak_ptr<State> weak = child;
  child->parent = state_;
  std::weak_ptr<State> weakParent = state_;
  child->parentId = OnDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (c && p) Context(c).Cancel(Context(p).Err());
  });
  return Context(child);
}

void Context::Cancel(Error why) const {
  if (!state_) return;
  std::vector<std::pair<CallbackId, std::function<void()>>> run;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done.load(std::memory_order_relaxed)) return;
    // Error(ErrCanceled), not the const ErrCanceled, or the conditional copies why.
    state_->err = why ? std::move(why) : Error(ErrCanceled);
    state_->done.store(true, std::memory_order_release);
    run.swap(state_->callbacks);
  }
  // Runs after the lock is released, because callbacks may use this context again: the one from
  // WithCancel calls Err, which takes the same mutex and would deadlock.
  for (auto& c : run) c.second();
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      CallbackId id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  std::erase_if(state_->callbacks, [id](auto& c) { return c.first == id; });
}

}  // namespace halvec
