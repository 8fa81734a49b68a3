#pragma once
// WebSocket-FLV playback: every request on the plugin's listener is upgraded to a
// WebSocket connection and becomes one player. A path ending in ".flv" receives
// an FLV file cut into binary frames (the file header, then one tag a frame);
// any other path one binary frame a packet, behind a 5-byte head.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/net/gather_write.h"
#include "halvec/net/http.h"
#include "halvec/net/websocket.h"
#include "halvec/pool/packet.h"

namespace halvec::vistrel {

struct PlayTarget {
  std::string StreamPath;
  bool FlvMode = false;  // the path ended in ".flv"
};

// The stream path and mode a request target names: the target before its first
// "?", without its leading slashes; one trailing ".flv" is removed and selects
// FLV mode.
PlayTarget ParseTarget(std::string_view target);

// The bytes in front of a packet's payload in plain mode: kind (FLV tag type
// minus 7) and the subscriber timestamp, big-endian.
inline constexpr std::size_t PlainHeadSize = 5;
// Frame header, tag header and trailer of one packet in FLV mode.
inline constexpr std::size_t FlvFrameExtra = 15;

// Lays one batch out as frames for one gather write. Frame headers, tag headers,
// trailers and plain heads are written into scratch memory kept between batches;
// payloads are referenced where they are.
class FrameBuilder {
 public:
  explicit FrameBuilder(bool flvMode);
  // The buffers of the batch's frames, valid until the next Build.
  std::span<const boost::asio::const_buffer> Build(std::span<const SendPacket> batch, Error& err);
  // The frame that carries the FLV file header with the given type flags.
  std::span<const boost::asio::const_buffer> HeaderFrame(std::uint8_t flags);
  // The last frames have been written: their scratch goes back to the pool
  // (Build and HeaderFrame take it again).
  void Release() { lent_.Release(); }

 private:
  // Per frame: the trailer of the tag before it, then its frame and tag headers.
  static constexpr std::size_t kScratch = FLVTagTrailerSize + ws::MaxFrameHeaderSize + FLVTagHeaderSize;
  bool flvMode_;
  net::LentScratch lent_;
};

// Serves one player; returns when its subscription has ended.
boost::asio::awaitable<void> WsHandler(http::Response& w, http::Request& r);

}  // namespace halvec::vistrel
