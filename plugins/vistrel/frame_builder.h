#pragma once
// The frames of a WebSocket-FLV player: in FLV mode an FLV file cut into
// binary frames (the file header, then one tag a frame); in plain mode one
// binary frame a packet, behind a 5-byte head.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/flv_gather.h"
#include "halvec/base/error.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/websocket.h"
#include "halvec/pool/packet.h"

namespace halvec::vistrel {

// The bytes in front of a packet's payload in plain mode: kind (FLV tag type
// minus 7) and the subscriber timestamp, big-endian.
inline constexpr std::size_t kPlainHeadSize = 5;
// Frame header, tag header and trailer of one packet in FLV mode.
inline constexpr std::size_t kFlvFrameExtra = 15;

// The frame head in front of each FLV tag (and of the file header).
struct FrameHead {
  static constexpr std::size_t kMaxSize = ws::kMaxFrameHeaderSize;
  std::size_t operator()(std::span<std::uint8_t, kMaxSize> dst, std::size_t length) const noexcept {
    return ws::PutFrameHeader(dst, length);
  }
};

// Lays one batch out as frames for one gather write. Frame headers, tag headers,
// trailers and plain heads are written into scratch memory; payloads are
// referenced where they are.
class FrameBuilder {
 public:
  explicit FrameBuilder(bool flvMode);
  // The buffers of the batch's frames, in scratch of its own, valid until the
  // next Build.
  std::span<const boost::asio::const_buffer> Build(std::span<const SendPacket> batch, Error& err);
  // The same in the caller's scratch: its list holds the frames.
  Error Build(std::span<const SendPacket> batch, net::WriteScratch& s);
  // The frame that carries the FLV file header, with the given flags byte.
  std::span<const boost::asio::const_buffer> HeaderFrame(std::uint8_t flags = kFLVHeaderAudio | kFLVHeaderVideo);
  // The last frames have been written: their scratch goes back to the pool
  // (Build and HeaderFrame take it again).
  void Release() { lent_.Release(); }

 private:
  // Per plain frame: its frame header and the plain head.
  static constexpr std::size_t kPlainSlot = ws::kMaxFrameHeaderSize + kPlainHeadSize;
  bool flvMode_;
  FLVGather<FrameHead> flv_;
  net::LentScratch lent_;
};

}  // namespace halvec::vistrel
