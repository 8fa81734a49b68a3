/*
 * Hands out byte buffers from fixed pages, one per size class, each with its own lock and a stack
 * of free chunks. GetSlice falls back to the heap when no chunk fits or is left, while
 * GetPooledSlice returns an empty slice. Reset finds the way back from the capacity and the
 * address, so a slice carries no origin mark.
 */
#include "halvec/pool/slice.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace halvec {
namespace {

// Entries free[0] to free[count - 1] are the chunks not handed out. Page, chunk and max stay fixed
// after construction, so they are read without the lock.
struct SizeClass {
  std::mutex mu;  // guards free and count
  std::uint8_t* page = nullptr;
  std::size_t chunk = 0;
  std::uint8_t** free = nullptr;  // room for every chunk of the page
  std::size_t count = 0;
  std::size_t max = 0;

  bool Owns(const std::uint8_t* p) const { return p >= page && p < page + slicepool::kPageSize; }
};

struct Pool {
  SizeClass classes[slicepool::kClasses];
  Pool() {
    std::size_t chunk = slicepool::kMinChunk;
    for (auto& c : classes) {
      c.chunk = chunk;
      c.max = slicepool::kPageSize / chunk;
      c.page = static_cast<std::uint8_t*>(std::aligned_alloc(64, slicepool::kPageSize));
      c.free = static_cast<std::uint8_t**>(std::malloc(c.max * sizeof(std::uint8_t*)));
      if (!c.page || !c.free) throw std::bad_alloc();
      for (std::size_t i = 0; i < c.max; ++i) c.free[i] = c.page + i * chunk;
      c.count = c.max;
      chunk *= 2;
    }
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // lives for the whole process; buffers may be recycled during exit
  return *p;
}

// Rounds up: 17 bytes go to class 1 (32 bytes), 0 to class 0, and 65537 gives -1.
int classFor(std::size_t n) {
  std::size_t chunk = slicepool::kMinChunk;
  for (std::size_t i = 0; i < slicepool::kClasses; ++i, chunk *= 2) {
    if (n <= chunk) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Slice GetSlice(std::size_t n) {
  int ci = classFor(n);
  if (ci >= 0) {
    auto& c = pool().classes[ci];
    std::lock_guard lk(c.mu);
    if (c.count > 0) return Slice(c.free[--c.count], n, c.chunk);
  }
  auto* d = static_cast<std::uint8_t*>(::operator new(n == 0 ? 1 : n));
  return Slice(d, n, n);
}

Slice GetPooledSlice(std::size_t n) {
  int ci = classFor(n);
  if (ci < 0) return Slice();
  auto& c = pool().classes[ci];
  std::lock_guard lk(c.mu);
  if (c.count == 0) return Slice();
  return Slice(c.free[--c.count], n, c.chunk);
}

void Slice::Reset() noexcept {
  if (!data_) return;
  int ci = classFor(cap_);
  if (ci >= 0) {
    auto& c = pool().classes[ci];
    // Capacity alone is not enough: a 32-byte heap buffer, made while its class was empty, has a
    // chunk's capacity but lies outside the page.
    if (c.chunk == cap_ && c.Owns(data_)) {
      std::lock_guard lk(c.mu);
      c.free[c.count++] = data_;
      data_ = nullptr, len_ = cap_ = 0;
      return;
    }
  }
  // Only chunks of a class's own page go back to it; anything else was a heap
  // buffer of its own and is released.
  ::operator delete(data_);
  data_ = nullptr, len_ = cap_ = 0;
}

Slice SliceOf(std::span<const std::uint8_t> bytes) {
  Slice s = GetSlice(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not get.
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), bytes.size());
  return s;
}

std::size_t slicepool::FreeChunks(std::size_t cls) {
  auto& c = pool().classes[cls];
  std::lock_guard lk(c.mu);
  return c.count;
}

}  // namespace halvec
