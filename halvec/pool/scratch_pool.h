#pragma once
// Recycled write scratch: what a write builds its gather list in is taken
// when the write starts and given back when it ends, so that thousands of
// players whose writes end at once share a handful.
//
// Last in first out: the scratch taken is the one given back last, whose
// vectors have already grown to the batches seen, so that a busy server
// settles on as many as it has writes waiting for their sockets, each grown
// once. Each thread keeps a list of its own (every write of an io thread
// starts and mostly ends there, and a lock shared by every thread's writes
// would be taken and fought over once per write); past kPerThread a thread
// hands its spares to one list shared by the process, which also takes in a
// thread's list when the thread ends. T links the lists through its member
// `std::unique_ptr<T> poolNext`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace halvec::net {

template <typename T>
class ScratchPool {
 public:
  // Spares a thread keeps before it gives to the shared list.
  static constexpr std::size_t kPerThread = 64;

  // The scratch given back last, or a new one when none is left.
  static std::unique_ptr<T> Take() {
    Local& l = local();
    if (l.head) {
      std::unique_ptr<T> t(l.head);
      l.head = t->poolNext.release();
      --l.count;
      return t;
    }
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
    Local& l = local();
    if (!l.closed && l.count < kPerThread) {
      t->poolNext.reset(l.head);
      l.head = t.release();
      ++l.count;
      return;
    }
    giveShared(std::move(t));
  }

 private:
  struct Shared {
    std::mutex mu;
    std::unique_ptr<T> head;
  };
  // Trivially destructible, so that it stays usable (closed) after the
  // thread's flush has run, while the thread's last destructors run.
  struct Local {
    T* head = nullptr;
    std::size_t count = 0;
    bool closed = false;
  };
  // Gives a thread's list to the shared one when the thread ends.
  struct Flush {
    Local* l;
    ~Flush() {
      l->closed = true;
      while (l->head) {
        std::unique_ptr<T> t(l->head);
        l->head = t->poolNext.release();
        giveShared(std::move(t));
      }
      l->count = 0;
    }
  };

  static void giveShared(std::unique_ptr<T> t) {
    Shared& s = shared();
    std::lock_guard lk(s.mu);
    t->poolNext = std::move(s.head);
    s.head = std::move(t);
  }

  static Shared& shared() {
    static auto* s = new Shared;  // scratch may come back while the process exits
    return *s;
  }

  static Local& local() {
    thread_local Local l;
    thread_local Flush flush{&l};
    (void)flush;
    return l;
  }
};

}  // namespace halvec::net
