// The chunk reader on 4 KiB video messages, and a batch of packets encoded
// into one gather list. Both report the heap allocations per
// iteration, which the steady state must keep at zero.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "plugins/rtmp/wire/chunk.h"

namespace {
std::atomic<std::size_t> gAllocs{0};
}

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace halvec::rtmp {
namespace {

constexpr std::size_t kVideoSize = 4096;
constexpr int kMessages = 64;

// kMessages video messages on chunk stream 4, in chunks of chunkSize, the way
// an encoder sends them: a format 0 header first, format 1 after it.
std::vector<std::uint8_t> videoWire(std::uint32_t chunkSize) {
  std::vector<std::uint8_t> payload(kVideoSize, 0x27);
  ChunkWriter w;
  w.writeChunkSize = chunkSize;
  w.bandwidth = UINT32_MAX;
  w.Begin();
  for (int i = 0; i < kMessages; ++i) w.AddAV({std::uint32_t(i * 40), false, i == 0, payload}, 1);
  std::vector<std::uint8_t> wire;
  for (const auto& b : w.Buffers()) {
    const auto* d = static_cast<const std::uint8_t*>(b.data());
    wire.insert(wire.end(), d, d + b.size());
  }
  return wire;
}

void BM_ChunkReader(benchmark::State& state) {
  const auto chunkSize = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint8_t> wire = videoWire(chunkSize);
  ChunkReader r;
  r.readChunkSize = chunkSize;
  std::size_t messages = 0;
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = gAllocs.load(std::memory_order_relaxed);
    // Fed as a 4096-byte socket buffer would give the bytes.
    for (std::size_t off = 0; off < wire.size();) {
      std::span<const std::uint8_t> piece(wire.data() + off, std::min<std::size_t>(4096, wire.size() - off));
      off += piece.size();
      while (!piece.empty()) {
        auto res = r.Put(piece);
        piece = piece.subspan(res.Consumed);
        if (res.Err) {
          state.SkipWithError("reader error");
          return;
        }
        if (res.Complete) {
          Chunk c = r.Take();
          benchmark::DoNotOptimize(c.Body.data());
          ++messages;
        }
      }
    }
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["allocs/msg"] = benchmark::Counter(double(allocs) / double(messages ? messages : 1));
}
BENCHMARK(BM_ChunkReader)->Arg(128)->Arg(4096);

// One player's send path: a batch of packets (timestamp, payload) becomes chunk
// headers in the connection's scratch buffer and payload references.
void BM_SendBatch(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  const auto chunkSize = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < batch; ++i) payloads.emplace_back(i % 4 == 0 ? 200 : kVideoSize, std::uint8_t(i));
  std::vector<AVItem> items(static_cast<std::size_t>(batch));
  ChunkWriter w;
  w.writeChunkSize = chunkSize;
  std::uint32_t ts = 0;
  std::size_t allocs = 0, buffers = 0;
  // One round first: the scratch and lists reach their working size.
  for (int round = 0; round < 2; ++round) {
    w.Begin();
    for (int i = 0; i < batch; ++i) w.AddAV({ts += 20, i % 4 == 0, false, payloads[i]}, 1);
    benchmark::DoNotOptimize(w.Buffers().data());
  }
  for (auto _ : state) {
    const std::size_t before = gAllocs.load(std::memory_order_relaxed);
    for (int i = 0; i < batch; ++i) items[i] = {ts += 20, i % 4 == 0, false, payloads[i]};
    w.Begin();
    for (const AVItem& it : items) w.AddAV(it, 1);
    const auto& list = w.Buffers();
    benchmark::DoNotOptimize(list.data());
    buffers += list.size();
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["allocs/batch"] = benchmark::Counter(double(allocs) / double(state.iterations()));
  state.counters["buffers/batch"] = benchmark::Counter(double(buffers) / double(state.iterations()));
}
BENCHMARK(BM_SendBatch)->Args({1, 512})->Args({32, 512})->Args({32, 4096});

}  // namespace
}  // namespace halvec::rtmp
