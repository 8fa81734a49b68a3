// A player's whole send path, a batch through NetConnection::SendAV, with the
// heap allocations per batch, which the steady state must keep at zero.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "plugins/rtmp/net_connection.h"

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

// A byte sink that takes every write at once, so that what is measured is the
// connection's own work: queueing, encoding, completing on the caller's strand.
class NullStream final : public ByteStream {
 public:
  explicit NullStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void AsyncReadSome(asio::mutable_buffer, const Strand&, Handler) override {}
  void AsyncWrite(std::span<const asio::const_buffer> bufs, const Strand&, Handler h) override {
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    asio::post(ex_, asio::bind_allocator(asio::recycling_allocator<void>(), [h = std::move(h), n]() mutable {
                 std::move(h)(boost::system::error_code(), n);
               }));
  }
  void Close() override {}

 private:
  asio::any_io_executor ex_;
};

// The whole send path of one player: a batch through NetConnection::SendAV.
void BM_NetConnectionSendAV(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  asio::io_context ioc;
  auto nc = std::make_shared<NetConnection>(std::make_unique<NullStream>(ioc.get_executor()),
                                            NetConnection::Strand(ioc.get_executor()));
  nc->streamID = 1;
  std::vector<std::uint8_t> payload(kVideoSize, 0x27);
  std::vector<AVItem> items(batch);
  std::size_t allocs = 0;
  std::int64_t batches = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::uint32_t ts = 0;
        for (auto _ : state) {
          const std::size_t before = gAllocs.load(std::memory_order_relaxed);
          for (auto& it : items) it = {ts += 40, false, false, payload};
          Error e = co_await nc->SendAV(items);
          benchmark::DoNotOptimize(e);
          allocs += gAllocs.load(std::memory_order_relaxed) - before;
          ++batches;
        }
      },
      asio::detached);
  ioc.run();
  state.SetItemsProcessed(batches * static_cast<std::int64_t>(batch));
  state.counters["allocs/batch"] = benchmark::Counter(double(allocs) / double(batches ? batches : 1));
}
BENCHMARK(BM_NetConnectionSendAV)->Arg(1)->Arg(32);

}  // namespace
}  // namespace halvec::rtmp
