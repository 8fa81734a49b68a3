#pragma once
// Recycled write scratch: what a write builds its gather list in is taken
// when the write starts and given back when it ends, so that thousands of
// players whose writes end at once share a handful.
//
// Each thread keeps one spare of its own, so a write that starts and ends on
// one thread takes no lock. A write that waits may end on another thread:
// scratch given back by another thread than the one that took it, or beyond
// that thread's spare, goes to a shared list, where a thread without a spare
// takes it. So spares stay with the threads that write, and nothing is
// allocated but a T when no spare is left anywhere; the shared list starts
// with a few, so that threads taking their first spare find one. T links the
// shared list through its member `std::unique_ptr<T> poolNext` and notes the
// taking thread in `void* poolOwner`.

#include <memory>
#include <mutex>
#include <utility>

namespace halvec::net {

template <typename T>
class ScratchPool {
 public:
  // A recycled T, or a new one when none is left.
  static std::unique_ptr<T> Take() {
    auto& mine = spare();
    std::unique_ptr<T> t = std::move(mine);
    if (!t) {
      Shared& s = shared();
      std::lock_guard lk(s.mu);
      if (s.head) {
        t = std::move(s.head);
        s.head = std::move(t->poolNext);
      }
    }
    if (!t) t = std::make_unique<T>();
    t->poolOwner = &mine;
    return t;
  }

  static void Give(std::unique_ptr<T> t) {
    auto& mine = spare();
    if (!mine && t->poolOwner == &mine) {
      mine = std::move(t);
      return;
    }
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    t->poolNext = std::move(s.head);
    s.head = std::move(t);
  }

 private:
  static constexpr int kPrefilled = 8;
  struct Shared {
    Shared() {
      for (int i = 0; i < kPrefilled; ++i) {
        auto t = std::make_unique<T>();
        t->poolNext = std::move(head);
        head = std::move(t);
      }
    }
    std::mutex mu;
    std::unique_ptr<T> head;
  };
  static std::unique_ptr<T>& spare() {
    thread_local std::unique_ptr<T> t;
    return t;
  }
  static Shared& shared() {
    static auto* s = new Shared;  // scratch may come back while the process exits
    return *s;
  }
};

}  // namespace halvec::net
