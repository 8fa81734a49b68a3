// A warm pull link allocates nothing per packet: the 9-byte heads go into the
// connection's scratch, payloads are written from the packets, and a write
// that has to wait does so in recycled handler memory.

#include <gtest/gtest.h>

#include <thread>

#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"
#include "halvec/testing/video_round.h"
#include "plugins/cluster/origin_fixture.h"

#include "halvec/testing/count_allocations.h"

namespace halvec::cluster {
namespace {

using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Publisher;
using halvec::testing::player::Video;
using halvec::testing::player::VideoRound;

TEST(BareAllocation, SteadyStateAllocatesNothingPerPacket) {
  const unsigned short port = OriginPort();
  Publisher pub;
  ASSERT_TRUE(pub.Publish("live/barealloc"));
  pub.Room()->SetUseTimestamp(true);
  AVPacket* seq = Video(true, 40, 0);
  seq->Payload[1] = 0;
  pub.PushVideo(seq);

  Client c(port, 300);
  c.Send(std::string("\x03live/barealloc\0", 16));
  auto room = AllRoom().Find("live/barealloc");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));

  constexpr int kRound = 300;
  const std::size_t sizes[] = {30000, 3000, 200, 70000};
  std::uint32_t ts = 0;
  auto round = [&] { return VideoRound(c.Socket().native_handle(), kRound, sizes, 9, ts); };
  auto push = [&](VideoRound& r) { r.PushTo(pub); };
  EXPECT_EQ(steadyStateAllocations(1, round, push), 0);
  EXPECT_EQ(room->SubscriberCount(), 1u);  // the link was served all along

  pub.Close();
  c.Close();
}

}  // namespace
}  // namespace halvec::cluster
