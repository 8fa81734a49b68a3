#pragma once
// Byte sources and sinks for the protocol cores. A source or sink is anything
// with the member below, so one FLV writer or reader serves an HTTP response, a
// WebSocket adapter, a file or a byte vector alike; ByteReader and ByteWriter are
// the same contracts behind a virtual call where a template is not wanted.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "halvec/base/error.h"

namespace halvec {

// The source has no more bytes.
inline const Error ErrEOF = Error::New("EOF");
// The source ended inside a unit that had already begun.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// The source keeps returning neither bytes nor an error.
inline const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");

// Read fills a prefix of dst and says how much it filled; at its end it returns
// (0, ErrEOF). It may return bytes and an error together.
template <class R>
concept ByteSource = requires(R& r, std::span<std::uint8_t> dst) {
  { r.Read(dst) } -> std::same_as<std::pair<std::size_t, Error>>;
};

// Write takes all of src or returns an error.
template <class W>
concept ByteSink = requires(W& w, std::span<const std::uint8_t> src) {
  { w.Write(src) } -> std::same_as<Error>;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(std::span<const std::uint8_t> src) = 0;
};

// Reads exactly dst.size() bytes. A source that ends before the first byte gives
// ErrEOF, one that ends part-way ErrUnexpectedEOF; other errors pass through.
template <ByteSource R>
Error ReadFull(R& r, std::span<std::uint8_t> dst) {
  // Bounded so that a source that never makes progress cannot hang its reader.
  constexpr int kMaxEmptyReads = 100;
  std::size_t got = 0;
  int empty = 0;
  while (got < dst.size()) {
    auto [n, err] = r.Read(dst.subspan(got));
    if (n > dst.size() - got) n = dst.size() - got;  // a source must not claim more than it was given
    got += n;
    if (got == dst.size()) return Error();
    if (err) {
      if (err == ErrEOF && got > 0) return ErrUnexpectedEOF;
      return err;
    }
    if (n == 0 && ++empty >= kMaxEmptyReads) return ErrNoProgress;
    if (n != 0) empty = 0;
  }
  return Error();
}

// A source over bytes in memory.
class SpanReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) noexcept {
    if (dst.empty()) return {0, Error()};
    if (pos_ >= data_.size()) return {0, ErrEOF};
    std::size_t n = std::min(dst.size(), data_.size() - pos_);
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

  std::size_t Position() const noexcept { return pos_; }
  std::size_t Remaining() const noexcept { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A source and a sink over a stdio stream, which they do not own; the stream's
// own buffer keeps the three small writes of a tag from becoming three system
// calls.
class FileReader {
 public:
  explicit FileReader(std::FILE* f) noexcept : f_(f) {}
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst);

 private:
  std::FILE* f_;
};

class FileWriter {
 public:
  explicit FileWriter(std::FILE* f) noexcept : f_(f) {}
  Error Write(std::span<const std::uint8_t> src);

 private:
  std::FILE* f_;
};

// A sink that appends to a byte vector.
class VectorWriter {
 public:
  Error Write(std::span<const std::uint8_t> src) {
    Bytes.insert(Bytes.end(), src.begin(), src.end());
    return Error();
  }
  std::vector<std::uint8_t> Bytes;
};

}  // namespace halvec
