#pragma once
// FLV: the file header, and one media packet as one tag (11-byte header, the
// payload unchanged, 4-byte previous-tag size). Tag timestamps carry the low 24
// bits only, so they wrap after 16 777 215 ms.
//
// Players and the recorder write tags with gather writes: PutFLVTagHeader and
// PutFLVTagTrailer fill the two small pieces into the caller's scratch memory and
// the payload goes out from the packet's own buffer; FLVGather (flv_gather.h)
// lays whole batches out that way. WriteFLVTag is the same layout for a plain
// byte sink (a test vector, a sink without gather writes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "halvec/base/error.h"
#include "halvec/pool/packet.h"
#include "halvec/pool/slice.h"
#include "halvec/util/big_little_endian.h"
#include "halvec/util/byte_io.h"

namespace halvec {

// The 9-byte file header (signature, version 1, audio and video present whatever
// the stream carries, header length 9) and PreviousTagSize0.
inline constexpr std::array<std::uint8_t, 13> FLVHeader = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
                                                           0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

// The flags byte of the file header: which tracks the file says it holds.
inline constexpr std::uint8_t kFLVHeaderAudio = 0x04;
inline constexpr std::uint8_t kFLVHeaderVideo = 0x01;

// FLVHeader with another flags byte.
constexpr std::array<std::uint8_t, 13> FLVHeaderFor(std::uint8_t flags) noexcept {
  std::array<std::uint8_t, 13> h = FLVHeader;
  h[4] = flags;
  return h;
}

inline constexpr std::size_t kFLVTagHeaderSize = 11;
inline constexpr std::size_t kFLVTagTrailerSize = 4;
// The largest body the 24-bit data-size field can describe.
inline constexpr std::size_t kMaxFLVTagDataSize = 0xFFFFFF;

// A payload the 24-bit data-size field cannot describe; writing it would
// corrupt every tag after it.
inline const Error ErrFLVTagTooLarge = Error::New("flv tag too large");

// The tag header of tag: its packet's Type, the payload length, the low 24 bits
// of the subscriber's timestamp, extension and stream id 0. Fails, leaving dst
// untouched, when the payload exceeds MaxFLVTagDataSize.
inline Error PutFLVTagHeader(std::span<std::uint8_t, kFLVTagHeaderSize> dst, const SendPacket& tag) noexcept {
  std::size_t size = tag.Packet->Payload.size();
  if (size > kMaxFLVTagDataSize) return ErrFLVTagTooLarge;
  dst[0] = tag.Packet->Type;
  bigEndian::PutUint24(dst.data() + 1, static_cast<std::uint32_t>(size));
  bigEndian::PutUint24(dst.data() + 4, tag.Timestamp);
  dst[7] = 0;
  bigEndian::PutUint24(dst.data() + 8, 0);
  return Error();
}

// The previous-tag size that follows a body of payloadSize bytes.
inline void PutFLVTagTrailer(std::span<std::uint8_t, kFLVTagTrailerSize> dst, std::size_t payloadSize) noexcept {
  bigEndian::PutUint32(dst.data(), static_cast<std::uint32_t>(payloadSize + kFLVTagHeaderSize));
}

// Writes one complete tag as three writes: header, payload (from the packet,
// not copied), trailer. The first failing write ends it and its error is the
// result; a tag cut short that way stays in the sink.
template <ByteSink W>
Error WriteFLVTag(W& w, const SendPacket& tag) {
  std::array<std::uint8_t, kFLVTagHeaderSize> header;
  if (Error err = PutFLVTagHeader(header, tag)) return err;
  if (Error err = w.Write(header)) return err;
  if (Error err = w.Write(tag.Packet->Payload.Span())) return err;
  std::array<std::uint8_t, kFLVTagTrailerSize> trailer;
  PutFLVTagTrailer(trailer, tag.Packet->Payload.size());
  return w.Write(trailer);
}

// Reads one tag from r, positioned at a tag (not at the file header), into a
// packet from the pool with a pooled payload; the packet's share is the caller's.
// Errors: ErrEOF and no packet when r is at its end, the clean end of a file.
// ErrUnexpectedEOF (or the source's own error) when the tag is cut short: no
// packet if the header is incomplete, a packet with an empty payload if the body
// is, the complete packet if only the previous-tag size is missing. Callers that
// stop on any error drop the packet. The previous-tag size is not checked.
template <ByteSource R>
std::pair<PacketRef, Error> ReadFLVTag(R& r) {
  std::array<std::uint8_t, kFLVTagHeaderSize> header;
  if (Error err = ReadFull(r, std::span<std::uint8_t>(header))) return {PacketRef(), err};

  PacketRef packet = PacketRef::Adopt(NewAVPacket(header[0]));
  std::uint32_t size = bigEndian::Uint24(header.data() + 1);
  packet->Timestamp = bigEndian::Uint24(header.data() + 4);

  // Once the header is in, the end of the source is no longer a clean end.
  auto inTag = [](Error err) { return err == ErrEOF ? ErrUnexpectedEOF : err; };
  Slice body = GetSlice(size);
  if (Error err = ReadFull(r, body.Span())) return {std::move(packet), inTag(err)};
  packet->Payload = std::move(body);

  std::array<std::uint8_t, kFLVTagTrailerSize> trailer;
  Error err = ReadFull(r, std::span<std::uint8_t>(trailer));
  return {std::move(packet), inTag(err)};
}

// The same for the type-erased source and sink.
Error WriteFLVTag(ByteWriter& w, const SendPacket& tag);
std::pair<PacketRef, Error> ReadFLVTag(ByteReader& r);

// Four bytes from r as a big-endian (or else little-endian) number; 0 and the
// error when four bytes cannot be read.
template <ByteSource R>
std::pair<std::uint32_t, Error> ReadByteToUint32(R& r, bool bigEndianOrder) {
  std::array<std::uint8_t, 4> b;
  if (Error err = ReadFull(r, std::span<std::uint8_t>(b))) return {0, err};
  return {bigEndianOrder ? bigEndian::Uint32(b.data()) : littleEndian::Uint32(b.data()), Error()};
}

}  // namespace halvec
