#pragma once
// Context: a cancellable scope with a done signal and an error, derived parent to
// child. Cancelling a context cancels every context derived from it.

#include <cstdint>
#include <functional>
#include <memory>

#include "halvec/base/error.h"

namespace halvec {

class Context {
 public:
  using CallbackId = std::uint64_t;

  Context() = default;  // an empty context: never done, cannot be cancelled

  // A root that is never cancelled.
  static Context Background();

  // A new context that is done when this one is done, or when it is cancelled itself.
  Context WithCancel() const;

  // Marks the context done with `why` (ErrCanceled when empty) and runs every
  // done callback, on the calling thread. Later calls do nothing.
  void Cancel(Error why = Error()) const;

  bool Done() const;
  Error Err() const;
  explicit operator bool() const { return state_ != nullptr; }

  // Runs `fn` once when the context is done (at once, on this thread, if it
  // already is). Callbacks run on the cancelling thread and must not block; to
  // touch state owned by a strand, post to it. Returns 0 when `fn` already ran.
  CallbackId OnDone(std::function<void()> fn) const;
  // Forgets a callback that has not run yet.
  void RemoveOnDone(CallbackId id) const;

  friend bool operator==(const Context& a, const Context& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Keeps a done callback registered for its own lifetime.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(Context ctx, std::function<void()> fn) : ctx_(std::move(ctx)), id_(ctx_.OnDone(std::move(fn))) {}
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  DoneCallback(DoneCallback&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
  DoneCallback& operator=(DoneCallback&& o) noexcept {
    if (this != &o) {
      Reset();
      ctx_ = std::move(o.ctx_);
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  ~DoneCallback() { Reset(); }
  void Reset() {
    if (id_ != 0) ctx_.RemoveOnDone(id_);
    id_ = 0;
  }

 private:
  Context ctx_;
  Context::CallbackId id_ = 0;
};

}  // namespace halvec
