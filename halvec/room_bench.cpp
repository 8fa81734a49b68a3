// Fan-out cost per packet per subscriber: one publisher, N subscribers whose
// send handlers complete at once, the queue drained after every packet. The
// second argument says whether the benchmark's thread runs the io_context as
// its only thread, as the server's io threads do (1), or as one of several (0).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/media.h"

namespace halvec {
namespace {

class BenchPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Bench"; }
};

void BM_FanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  asio::io_context ioc;
  std::optional<SoleRunner> alone;
  if (state.range(1)) alone.emplace(ioc);
  std::string path = "bench/fanout" + std::to_string(n);
  BenchPublisher pub;
  pub.Publish(path);
  pub.Room()->EnableFirstScreen();
  pub.PushVideo(testing::media::Video(1, true, 0));
  std::vector<std::unique_ptr<OutputStream>> subs;
  std::size_t sent = 0;
  for (int i = 0; i < n; ++i) {
    auto out = std::make_unique<OutputStream>();
    out->SubscriberInfo.ID = "s";  // appended, not "s" + ...: g++ 12 misreads that insert (-Wrestrict)
    out->SubscriberInfo.ID += std::to_string(i);
    out->SendHandler = [&sent](std::span<const SendPacket> batch, SendDone done) {
      sent += batch.size();
      done(Error());
    };
    asio::co_spawn(
        asio::make_strand(ioc), [o = out.get(), path]() -> asio::awaitable<void> { co_await o->Play(path); },
        asio::detached);
    subs.push_back(std::move(out));
  }
  ioc.poll();
  std::uint32_t t = 0;
  for (auto _ : state) {
    AVPacket* v = NewAVPacket(9);
    v->Payload = GetSlice(2000);
    bool key = t % 50 == 0;
    v->Payload[0] = key ? 0x17 : 0x27;
    v->Payload[1] = 1;
    v->Timestamp = t++ * 40;
    pub.PushVideo(v);
    ioc.poll();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_packet_per_subscriber"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  pub.Close();
  ioc.poll();
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_FanOut)->ArgsProduct({{1, 100, 10000}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvec
