#pragma once
// The byte-buffer pool: 13 size classes from 16 to 65 536 bytes, one 1 MiB page
// each, so that payload and scratch buffers up to 64 KiB come without allocation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvec {

// A buffer from the pool (or, past the pool's reach, from the heap). Move-only;
// goes back to its size class when it is dropped.
class Slice {
 public:
  Slice() noexcept = default;
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  Slice(Slice&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) { o.data_ = nullptr, o.len_ = o.cap_ = 0; }
  Slice& operator=(Slice&& o) noexcept {
    if (this != &o) {
      Reset();
      data_ = o.data_, len_ = o.len_, cap_ = o.cap_;
      o.data_ = nullptr, o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Slice() { Reset(); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<std::uint8_t> Span() noexcept { return {data_, len_}; }
  std::span<const std::uint8_t> Span() const noexcept { return {data_, len_}; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + len_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + len_; }

  // Changes the length within the capacity (n <= capacity()).
  void resize(std::size_t n) noexcept { len_ = n; }

  // Gives the buffer back to the pool now (RecycleSlice).
  void Reset() noexcept;

 private:
  friend Slice GetSlice(std::size_t n);
  friend Slice GetPooledSlice(std::size_t n);
  Slice(std::uint8_t* d, std::size_t len, std::size_t cap) noexcept : data_(d), len_(len), cap_(cap) {}
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// A buffer of length n from the smallest class whose chunks hold n bytes; a new
// heap buffer of exactly n bytes when n > 65 536 or that class is empty.
Slice GetSlice(std::size_t n);

// A buffer of length n from its class only: empty when n > 65 536 or the class
// has no free chunk. For copies worth making only while the pool has room.
Slice GetPooledSlice(std::size_t n);

// Gives a buffer back (the same as dropping it).
inline void RecycleSlice(Slice&& b) { b.Reset(); }

// A copy of `bytes` in a pooled buffer.
Slice SliceOf(std::span<const std::uint8_t> bytes);

namespace slicepool {
inline constexpr std::size_t kClasses = 13;
inline constexpr std::size_t kMinChunk = 16;
inline constexpr std::size_t kMaxChunk = 65536;
inline constexpr std::size_t kPageSize = 1 << 20;
// Free chunks now in class i (for tests and statistics).
std::size_t FreeChunks(std::size_t cls);
}  // namespace slicepool

}  // namespace halvec
