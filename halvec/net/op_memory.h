#pragma once
// Recycled memory for the one write operation a player connection has in
// flight. A gather write of a whole batch of packets is a larger operation than
// the engine's wake-ups, hence the roomier block; anything larger, or a second
// operation while the block is taken, falls back to the heap.

#include <atomic>
#include <cstddef>
#include <new>

namespace halvec {

template <std::size_t N>
class OpMemory {
 public:
  OpMemory() = default;
  OpMemory(const OpMemory&) = delete;
  OpMemory& operator=(const OpMemory&) = delete;

  void* allocate(std::size_t size) {
    bool expected = false;
    if (size <= N && inUse_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return storage_;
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
  alignas(std::max_align_t) unsigned char storage_[N];
  std::atomic<bool> inUse_{false};
};

template <typename T, std::size_t N>
class OpAllocator {
 public:
  using value_type = T;
  explicit OpAllocator(OpMemory<N>* mem) noexcept : mem_(mem) {}
  template <typename U>
  OpAllocator(const OpAllocator<U, N>& other) noexcept : mem_(other.mem_) {}
  template <typename U>
  struct rebind {
    using other = OpAllocator<U, N>;
  };

  T* allocate(std::size_t n) { return static_cast<T*>(mem_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { mem_->deallocate(p); }

  template <typename U>
  bool operator==(const OpAllocator<U, N>& o) const noexcept { return mem_ == o.mem_; }
  template <typename U>
  bool operator!=(const OpAllocator<U, N>& o) const noexcept { return mem_ != o.mem_; }

 private:
  template <typename, std::size_t>
  friend class OpAllocator;
  OpMemory<N>* mem_;
};

// The block a player's write operation needs, with room to spare.
inline constexpr std::size_t kWriteOpMemory = 1024;
using WriteMemory = OpMemory<kWriteOpMemory>;
template <typename T = int>
using WriteAllocator = OpAllocator<T, kWriteOpMemory>;

}  // namespace halvec
