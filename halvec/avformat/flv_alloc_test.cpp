// Tag writing and reading sit on the per-packet path: in the steady state they
// must not touch the heap. Counts every allocation of this test binary.

#include <gtest/gtest.h>

#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/flv_gather.h"
#include "halvec/testing/count_allocations.h"

namespace halvec {
namespace {

// A sink that takes bytes without storing them.
struct NullWriter {
  std::size_t bytes = 0;
  Error Write(std::span<const std::uint8_t> src) {
    bytes += src.size();
    return Error();
  }
};

TEST(FLVAllocation, SteadyWriteAndReadAllocateNothing) {
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  p->Payload = GetSlice(1400);
  std::vector<std::uint8_t> file;
  {
    VectorWriter w;
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(WriteFLVTag(w, {static_cast<std::uint32_t>(i * 40), p.get()}));
    file = std::move(w.Bytes);
  }
  // Warm the packet pool so that reading reuses a record.
  { PacketRef warm = PacketRef::Adopt(NewAVPacket(9)); }

  NullWriter sink;
  const long allocations = allocationsDuring([&] {
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_FALSE(WriteFLVTag(sink, {i * 40, p.get()}));
    for (int round = 0; round < 250; ++round) {
      SpanReader r(file);
      for (int i = 0; i < 4; ++i) {
        auto [q, err] = ReadFLVTag(r);
        ASSERT_FALSE(err);
        ASSERT_EQ(q->Payload.size(), 1400u);
      }
    }
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(sink.bytes, 1000u * (1400 + 15));
}

// A player's scratch, once grown to its batches, takes every later batch as it is.
struct TwoBytePrefix {
  static constexpr std::size_t kMaxSize = 10;
  std::size_t operator()(std::span<std::uint8_t, kMaxSize> dst, std::size_t) const noexcept {
    dst[0] = 0x82;
    return 2;
  }
};

TEST(FLVAllocation, GatherBuilderReusesItsScratch) {
  std::vector<PacketRef> packets;
  std::vector<SendPacket> batch;
  for (std::uint32_t i = 0; i < 64; ++i) {
    packets.push_back(PacketRef::Adopt(NewAVPacket(9)));
    packets.back()->Payload = GetSlice(200 + i * 100);
    batch.push_back({i * 40, packets.back().get()});
  }
  FLVGather<TwoBytePrefix> gather;
  std::vector<std::uint8_t> bytes;
  std::vector<boost::asio::const_buffer> bufs;
  ASSERT_FALSE(gather.AppendTags(batch, bytes, bufs));  // grows the scratch once

  std::size_t entries = 0;
  const long allocations = allocationsDuring([&] {
    for (int round = 0; round < 1000; ++round) {
      bufs.clear();
      const std::span<const SendPacket> part = std::span<const SendPacket>(batch).first(1 + round % 64);
      ASSERT_FALSE(gather.AppendTags(part, bytes, bufs));
      entries += bufs.size();
    }
  });
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(entries, 1000u);
}

}  // namespace
}  // namespace halvec
