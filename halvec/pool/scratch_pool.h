#pragma once
// Recycled write scratch: what a write builds its gather list in is taken
// when the write starts and given back when it ends, so that thousands of
// players whose writes end at once share a handful.
//
// One list for the process, last in first out: the scratch taken is the one
// given back last, whose vectors have already grown to the batches seen, so
// that a busy server settles on as many as it has writes waiting for their
// sockets, each grown once. A write that waits may end on another thread than
// it started on; one list keeps no scratch idle on a thread that does not
// write. T links the list through its member `std::unique_ptr<T> poolNext`.

#include <memory>
#include <mutex>
#include <utility>

namespace halvec::net {

template <typename T>
class ScratchPool {
 public:
  // The scratch given back last, or a new one when none is left.
  static std::unique_ptr<T> Take() {
    Shared& s = shared();
    {
      std::lock_guard lk(s.mu);
      if (s.head) {
        auto t = std::move(s.head);
        s.head = std::move(t->poolNext);
        return t;
      }
    }
    return std::make_unique<T>();
  }

  static void Give(std::unique_ptr<T> t) {
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    t->poolNext = std::move(s.head);
    s.head = std::move(t);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<T> head;
  };
  static Shared& shared() {
    static auto* s = new Shared;  // scratch may come back while the process exits
    return *s;
  }
};

}  // namespace halvec::net
