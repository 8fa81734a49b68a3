#pragma once
// Batches of packets laid out as FLV tags for one gather write (writev,
// sendmsg): the small pieces (tag headers, previous-tag sizes, and whatever
// prefix a transport puts in front of each tag) are written into the caller's
// scratch bytes, the payloads are referenced where they are, never copied.
//
// The list of a batch of n tags is 2n + 1 buffers:
//
//   [prefix 0, header 0] [payload 0] [trailer 0, prefix 1, header 1] [payload 1]
//   ... [payload n-1] [trailer n-1]
//
// A tag's trailer lies in scratch right before the next tag's prefix and
// header, so the three leave as one buffer. The list is complete in itself:
// written out, it is exactly the tags WriteFLVTag writes one by one (each
// behind its prefix), so an HTTP chunk, a WebSocket frame per tag and a file
// take the same list.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/base/error.h"
#include "halvec/pool/packet.h"

namespace halvec {

// A prefix puts up to kMaxSize bytes in front of each tag and returns how many
// it wrote; `length` is the size of what follows it (the whole tag, payload
// plus 15, or the file header's 13 bytes). The WebSocket player's frame head is
// one; an HTTP chunk or a file has none.
struct NoFLVPrefix {
  static constexpr std::size_t kMaxSize = 0;
  std::size_t operator()(std::span<std::uint8_t, 0>, std::size_t) const noexcept { return 0; }
};

template <typename Prefix = NoFLVPrefix>
class FLVGather {
 public:
  using Buffer = boost::asio::const_buffer;
  // Scratch per tag: the trailer of the tag before it, its prefix, its header.
  static constexpr std::size_t kSlotSize = kFLVTagTrailerSize + Prefix::kMaxSize + kFLVTagHeaderSize;

  FLVGather() = default;
  explicit FLVGather(Prefix prefix) : prefix_(std::move(prefix)) {}

  // The scratch bytes a batch of `packets` tags takes.
  static constexpr std::size_t ScratchFor(std::size_t packets) noexcept {
    return packets * kSlotSize + kFLVTagTrailerSize;
  }

  // Appends the list of batch's tags to `bufs`. `bytes` is taken whole (its
  // earlier contents are dropped, its capacity kept), so no entry of `bufs` may
  // point into it yet; it and the payloads must stay alive until the write has
  // ended. Fails with ErrFLVTagTooLarge, `bufs` as it was, when a payload
  // exceeds MaxFLVTagDataSize: no tag of the batch is to be written then, as a
  // tag with a wrong size field would corrupt every tag after it.
  Error AppendTags(std::span<const SendPacket> batch, std::vector<std::uint8_t>& bytes, std::vector<Buffer>& bufs) {
    const std::size_t before = bufs.size();
    bytes.resize(ScratchFor(batch.size()));  // before any pointer into it is taken
    std::uint8_t* slot = bytes.data();
    for (std::size_t i = 0; i < batch.size(); ++i, slot += kSlotSize) {
      const SendPacket& p = batch[i];
      const Slice& payload = p.Packet->Payload;
      std::uint8_t* pre = slot + kFLVTagTrailerSize;
      const std::size_t n = prefix_(std::span<std::uint8_t, Prefix::kMaxSize>(pre, Prefix::kMaxSize),
                                    payload.size() + kFLVTagHeaderSize + kFLVTagTrailerSize);
      if (Error err = PutFLVTagHeader(std::span<std::uint8_t, kFLVTagHeaderSize>(pre + n, kFLVTagHeaderSize), p)) {
        bufs.resize(before);
        return err;
      }
      // This tag's trailer opens the next slot (the extra one after the last).
      PutFLVTagTrailer(std::span<std::uint8_t, kFLVTagTrailerSize>(slot + kSlotSize, kFLVTagTrailerSize),
                       payload.size());
      if (i > 0) {
        bufs.back() = Buffer(slot, kFLVTagTrailerSize + n + kFLVTagHeaderSize);
      } else {
        bufs.emplace_back(pre, n + kFLVTagHeaderSize);
      }
      bufs.emplace_back(payload.data(), payload.size());
      bufs.emplace_back(slot + kSlotSize, kFLVTagTrailerSize);
    }
    return Error();
  }

  // Appends one buffer holding the file header (FLVHeaderFor(flags)) behind
  // its prefix. Takes `bytes` whole, as AppendTags does.
  void AppendFileHeader(std::uint8_t flags, std::vector<std::uint8_t>& bytes, std::vector<Buffer>& bufs) {
    bytes.resize(Prefix::kMaxSize + FLVHeader.size());
    std::uint8_t* p = bytes.data();
    const std::size_t n = prefix_(std::span<std::uint8_t, Prefix::kMaxSize>(p, Prefix::kMaxSize), FLVHeader.size());
    const auto header = FLVHeaderFor(flags);
    std::copy(header.begin(), header.end(), p + n);
    bufs.emplace_back(p, n + header.size());
  }

 private:
  [[no_unique_address]] Prefix prefix_;
};

}  // namespace halvec
