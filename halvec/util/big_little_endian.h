#pragma once
// Fixed-width integers in network (big-endian) and little-endian byte order.
// Each function reads or writes the first bytes of b; the caller guarantees that
// b holds at least that many.

#include <cstdint>

namespace halvec {

namespace bigEndian {

constexpr std::uint16_t Uint16(const std::uint8_t* b) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{b[0]} << 8) | b[1]);
}
constexpr void PutUint16(std::uint8_t* b, std::uint16_t v) noexcept {
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}

// Three bytes: the top byte of a 32-bit value is 0 on reading and dropped on writing.
constexpr std::uint32_t Uint24(const std::uint8_t* b) noexcept {
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}
constexpr void PutUint24(std::uint8_t* b, std::uint32_t v) noexcept {
  b[0] = static_cast<std::uint8_t>(v >> 16);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t Uint32(const std::uint8_t* b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
constexpr void PutUint32(std::uint8_t* b, std::uint32_t v) noexcept {
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint64_t Uint64(const std::uint8_t* b) noexcept {
  return (std::uint64_t{Uint32(b)} << 32) | Uint32(b + 4);
}
// AMF0 numbers are 64-bit doubles in network order.
constexpr void PutUint64(std::uint8_t* b, std::uint64_t v) noexcept {
  PutUint32(b, static_cast<std::uint32_t>(v >> 32));
  PutUint32(b + 4, static_cast<std::uint32_t>(v));
}

}  // namespace bigEndian

namespace littleEndian {

// The RTMP chunk header's message stream id is the one little-endian field.
constexpr std::uint32_t Uint32(const std::uint8_t* b) noexcept {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
constexpr void PutUint32(std::uint8_t* b, std::uint32_t v) noexcept {
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v >> 16);
  b[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace littleEndian

}  // namespace halvec
