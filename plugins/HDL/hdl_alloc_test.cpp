// A warm HTTP-FLV player allocates nothing per packet: tag headers go into the
// connection's scratch memory, payloads are written from the packets, and the
// write operation lives in recycled handler memory.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"
#include "halvec/testing/video_round.h"
#include "plugins/HDL/index.h"

#include "halvec/testing/count_allocations.h"

namespace halvec::hdl {
namespace {

using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Publisher;
using halvec::testing::player::Video;
using halvec::testing::player::VideoRound;

TEST(HDLAllocation, SteadyStateAllocatesNothingPerPacket) {
  halvec::testing::LoopbackServer server(HDLHandler);
  ASSERT_NE(server.Port(), 0);

  Publisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlalloc"));
  pub.Room()->SetUseTimestamp(true);
  AVPacket* seq = Video(true, 40, 0);
  seq->Payload[1] = 0;
  pub.PushVideo(seq);

  Client c(server.Port(), 300);
  c.Send("GET /live/hdlalloc.flv HTTP/1.1\r\n\r\n");
  ASSERT_FALSE(c.ReadHead().empty());
  auto room = AllRoom().Find("live/hdlalloc");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));

  constexpr int kRound = 300;
  const std::size_t sizes[] = {30000, 3000, 200, 70000};
  std::uint32_t ts = 0;
  auto round = [&] { return VideoRound(c.Socket().native_handle(), kRound, sizes, 15, ts); };
  auto push = [&](VideoRound& r) { r.PushTo(pub); };
  EXPECT_EQ(steadyStateAllocations(1, round, push), 0);
  EXPECT_EQ(room->SubscriberCount(), 1u);  // the player was served all along

  pub.Close();
  c.Close();
}

}  // namespace
}  // namespace halvec::hdl
