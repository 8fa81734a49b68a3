#pragma once
// Recycled memory for asynchronous operations that are in flight one at a time
// (a connection's write, a subscriber's wake-up), so that the per-packet path
// allocates nothing. Bind it with asio::bind_allocator(HandlerAllocator<int>(&mem), handler).
// Anything larger than the block, or a second operation while it is taken,
// falls back to the heap.

#include <atomic>
#include <cstddef>
#include <new>

namespace halvec {

// K blocks of N bytes: an operation whose handler is itself held in recycled
// memory (a type-erased handler wrapping a socket write) needs two at once.
template <std::size_t N, std::size_t K = 1>
class OpMemory {
 public:
  OpMemory() = default;
  OpMemory(const OpMemory&) = delete;
  OpMemory& operator=(const OpMemory&) = delete;

  void* allocate(std::size_t size) {
    if (size <= N) {
      for (std::size_t i = 0; i < K; ++i) {
        bool expected = false;
        if (inUse_[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) return storage_[i];
      }
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    for (std::size_t i = 0; i < K; ++i) {
      if (p == storage_[i]) {
        inUse_[i].store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[K][N];
  std::atomic<bool> inUse_[K] = {};
};

template <typename T, std::size_t N, std::size_t K = 1>
class OpAllocator {
 public:
  using value_type = T;
  explicit OpAllocator(OpMemory<N, K>* mem) noexcept : mem_(mem) {}
  template <typename U>
  OpAllocator(const OpAllocator<U, N, K>& other) noexcept : mem_(other.mem_) {}
  template <typename U>
  struct rebind {
    using other = OpAllocator<U, N, K>;
  };

  T* allocate(std::size_t n) { return static_cast<T*>(mem_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { mem_->deallocate(p); }

  template <typename U>
  bool operator==(const OpAllocator<U, N, K>& o) const noexcept {
    return mem_ == o.mem_;
  }
  template <typename U>
  bool operator!=(const OpAllocator<U, N, K>& o) const noexcept {
    return mem_ != o.mem_;
  }

 private:
  template <typename, std::size_t, std::size_t>
  friend class OpAllocator;
  OpMemory<N, K>* mem_;
};

// Small hand-offs: a subscriber's wake-up and its hop into its strand.
inline constexpr std::size_t kHandlerMemory = 320;
using HandlerMemory = OpMemory<kHandlerMemory>;
template <typename T = int>
using HandlerAllocator = OpAllocator<T, kHandlerMemory>;

// A player's gather write that has to wait for its socket: the wait.
inline constexpr std::size_t kWriteOpMemory = 256;
using WriteMemory = OpMemory<kWriteOpMemory>;
template <typename T = int>
using WriteAllocator = OpAllocator<T, kWriteOpMemory>;

// The same behind a type-erased handler: the holder and the wait.
using ErasedWriteMemory = OpMemory<kWriteOpMemory, 2>;
template <typename T = int>
using ErasedWriteAllocator = OpAllocator<T, kWriteOpMemory, 2>;

}  // namespace halvec
