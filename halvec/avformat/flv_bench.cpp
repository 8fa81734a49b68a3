/*
 * Measures the cost of laying out, writing and reading FLV tags in memory, without real I/O.
 * Packets and payloads are prepared before the timed loops, and the write side ends in a sink that
 * drops the bytes, so the figures show tag handling alone.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/flv_gather.h"

namespace halvec {
namespace {

// Stores nothing and never fails; handing the pointer to DoNotOptimize keeps the compiler from
// discarding the writes.
struct NullWriter {
  Error Write(std::span<const std::uint8_t> src) {
    benchmark::DoNotOptimize(src.data());
    return Error();
  }
};

// The pieces a gather writer needs per packet.
void BM_PutFLVTagHeaderAndTrailer(benchmark::State& state) {
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  p->Payload = GetSlice(1400);
  std::array<std::uint8_t, kFLVTagHeaderSize + kFLVTagTrailerSize> scratch;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    // The timestamp moves on by 40 each round, so the header is not the same constant every time.
    SendPacket tag{ts += 40, p.get()};
    Error err = PutFLVTagHeader(std::span<std::uint8_t, kFLVTagHeaderSize>(scratch.data(), kFLVTagHeaderSize), tag);
    PutFLVTagTrailer(
        std::span<std::uint8_t, kFLVTagTrailerSize>(scratch.data() + kFLVTagHeaderSize, kFLVTagTrailerSize),
        p->Payload.size());
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(scratch.data());
  }
}
BENCHMARK(BM_PutFLVTagHeaderAndTrailer);

// A player's batch laid out for one gather write, per packet: tag header,
// trailer merged into the next head, payload referenced.
void BM_FLVGatherBatch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Owns the packets; the batch holds bare pointers into them, so this vector has to live as long
  // as the batch.
  std::vector<PacketRef> packets;
  std::vector<SendPacket> batch;
  for (std::size_t i = 0; i < n; ++i) {
    packets.push_back(PacketRef::Adopt(NewAVPacket(9)));
    packets.back()->Payload = GetSlice(1400);
    batch.push_back({static_cast<std::uint32_t>(i * 40), packets.back().get()});
  }
  FLVGather<> gather;
  // Declared outside the loop so that the scratch grows in the first round and later rounds reuse
  // its capacity.
  std::vector<std::uint8_t> bytes;
  std::vector<boost::asio::const_buffer> bufs;
  for (auto _ : state) {
    // AppendTags adds to the list and may move the scratch, so entries of the last round have to
    // go first.
    bufs.clear();
    Error err = gather.AppendTags(batch, bytes, bufs);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(bufs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FLVGatherBatch)->Arg(1)->Arg(64);

void BM_WriteFLVTag(benchmark::State& state) {
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  p->Payload = GetSlice(static_cast<std::size_t>(state.range(0)));
  NullWriter w;
  std::uint32_t ts = 0;
  for (auto _ : state) benchmark::DoNotOptimize(WriteFLVTag(w, {ts += 40, p.get()}));
  // 15 is the 11-byte header plus the 4-byte trailer: a payload of 1400 counts as 1415 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) + 15));
}
BENCHMARK(BM_WriteFLVTag)->Arg(200)->Arg(1400)->Arg(60000);

// Reading a file's tags back, as the replay does: pooled packet, pooled payload,
// one copy from the source into the payload.
void BM_ReadFLVTag(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  p->Payload = GetSlice(size);
  VectorWriter w;
  for (int i = 0; i < 64; ++i) (void)WriteFLVTag(w, {static_cast<std::uint32_t>(i), p.get()});
  for (auto _ : state) {
    // A fresh reader starts each round at the first of the 64 tags.
    SpanReader r(w.Bytes);
    for (int i = 0; i < 64; ++i) {
      // The packet is dropped at the end of each pass, so its record can be reused by the next
      // read.
      auto [q, err] = ReadFLVTag(r);
      benchmark::DoNotOptimize(q.get());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * static_cast<std::int64_t>(size + 15));
}
BENCHMARK(BM_ReadFLVTag)->Arg(1400)->Arg(60000);

}  // namespace
}  // namespace halvec
