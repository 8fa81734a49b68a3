#pragma once
// Recycled memory for asynchronous operations that are in flight one at a time
// (a connection's write, a subscriber's wake-up), so that the per-packet path
// allocates nothing. Bind it with asio::bind_allocator(HandlerAllocator<int>(&mem), handler).

#include <atomic>
#include <cstddef>
#include <new>

namespace halvec {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size) {
    bool expected = false;
    if (size <= sizeof(storage_) && inUse_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    if (p == storage_) {
      inUse_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[320];
  std::atomic<bool> inUse_{false};
};

template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory* mem) noexcept : mem_(mem) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : mem_(other.mem_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(mem_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { mem_->deallocate(p); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& o) const noexcept {
    return mem_ == o.mem_;
  }
  template <typename U>
  bool operator!=(const HandlerAllocator<U>& o) const noexcept {
    return mem_ != o.mem_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* mem_;
};

}  // namespace halvec
