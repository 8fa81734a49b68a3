/*
 * Turns a batch of packets into a list of buffers for one gather write. FLV mode hands the whole
 * batch to flv_; plain mode gives each packet a fixed slot in sc.bytes for its headers and emits
 * two buffers, the used part of the slot and the payload in place. The caller must keep the
 * packets alive until the write is done.
 */
#include "plugins/vistrel/frame_builder.h"

#include "halvec/util/big_little_endian.h"

namespace halvec::vistrel {

namespace asio = boost::asio;

FrameBuilder::FrameBuilder(bool flvMode) : flvMode_(flvMode) {}

std::span<const asio::const_buffer> FrameBuilder::Build(std::span<const SendPacket> batch, Error& err) {
  net::WriteScratch& sc = lent_.Get();
  if ((err = Build(batch, sc))) return {};
  return sc.bufs;
}

Error FrameBuilder::Build(std::span<const SendPacket> batch, net::WriteScratch& sc) {
  sc.bufs.clear();
  if (flvMode_) return flv_.AppendTags(batch, sc.bytes, sc.bufs);
  sc.bytes.resize(batch.size() * kPlainSlot);  // before any pointer into it is taken
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const SendPacket& p = batch[i];
    const Slice& payload = p.Packet->Payload;
    std::uint8_t* s = sc.bytes.data() + i * kPlainSlot;
    // The length covers the head too: a 10-byte payload is announced as 15.
    std::size_t fh = ws::PutFrameHeader(std::span<std::uint8_t, ws::kMaxFrameHeaderSize>(s, ws::kMaxFrameHeaderSize),
                                        payload.size() + kPlainHeadSize);
    std::uint8_t* head = s + fh;
    // Audio type 8 becomes 1, video type 9 becomes 2.
    head[0] = static_cast<std::uint8_t>(p.Packet->Type - 7);
    bigEndian::PutUint32(head + 1, p.Timestamp);
    sc.bufs.emplace_back(s, fh + kPlainHeadSize);
    sc.bufs.emplace_back(payload.data(), payload.size());
  }
  return Error();
}

std::span<const asio::const_buffer> FrameBuilder::HeaderFrame(std::uint8_t flags) {
  net::WriteScratch& sc = lent_.Get();
  sc.bufs.clear();
  flv_.AppendFileHeader(flags, sc.bytes, sc.bufs);
  return sc.bufs;
}

}  // namespace halvec::vistrel
