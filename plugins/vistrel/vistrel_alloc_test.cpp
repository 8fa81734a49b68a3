// A warm WebSocket player, in either mode, allocates nothing per packet: frame
// headers, tag headers and plain heads go into the connection's scratch memory,
// payloads are written from the packets, and the write operation lives in
// recycled handler memory.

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
#include "plugins/vistrel/ws_handler.h"

#include "halvec/testing/count_allocations.h"

namespace halvec::vistrel {
namespace {

using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Publisher;
using halvec::testing::player::Video;
using halvec::testing::player::VideoRound;

TEST(VistrelAllocation, SteadyStateAllocatesNothingPerPacket) {
  halvec::testing::LoopbackServer server(WsHandler);
  ASSERT_NE(server.Port(), 0);

  for (bool flv : {true, false}) {
    std::string path = flv ? "live/wsallocflv" : "live/wsallocplain";
    Publisher pub;
    ASSERT_TRUE(pub.Publish(path));
    pub.Room()->SetUseTimestamp(true);
    AVPacket* seq = Video(true, 40, 0);
    seq->Payload[1] = 0;
    pub.PushVideo(seq);

    Client c(server.Port(), 300);
    c.Send("GET /" + path + (flv ? ".flv" : "") +
           " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(c.ReadHead().substr(0, 12), "HTTP/1.1 101");
    if (flv) {
      ASSERT_EQ(c.ReadN(15).size(), 15u);
    }
    auto room = AllRoom().Find(path);
    ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));

    constexpr int kRound = 300;
    const std::size_t sizes[] = {30000, 3000, 100, 70000};
    std::uint32_t ts = 0;
    auto round = [&] { return VideoRound(c.Socket().native_handle(), kRound, sizes, 5, ts); };
    auto push = [&](VideoRound& r) { r.PushTo(pub); };
    EXPECT_EQ(steadyStateAllocations(1, round, push), 0) << (flv ? "FLV mode" : "plain mode");
    EXPECT_EQ(room->SubscriberCount(), 1u);
    pub.Close();
    c.Close();
  }
}

}  // namespace
}  // namespace halvec::vistrel
