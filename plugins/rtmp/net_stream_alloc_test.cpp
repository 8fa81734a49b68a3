// A warm RTMP player allocates nothing per packet: its messages are built in
// reused vectors, chunk headers go into the connection's scratch memory, the
// payloads are written from the packets and the write operations live in
// recycled handler memory.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "halvec/net/io.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/test_client.h"
#include "plugins/rtmp/index.h"
#include "plugins/rtmp/wire/amf.h"

#include "halvec/testing/count_allocations.h"

namespace halvec::rtmp {
namespace {

using halvec::testing::LoopbackServer;
using halvec::testing::http::Client;
using halvec::testing::http::Drain;
using halvec::testing::http::IoThreads;
using halvec::testing::http::WaitFor;

class Publisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

AVPacket* media(std::uint8_t type, std::size_t len, std::uint8_t b0, std::uint8_t b1) {
  AVPacket* p = NewAVPacket(type);
  p->Payload = GetSlice(len);
  std::memset(p->Payload.data(), 0, len);
  p->Payload[0] = b0;
  p->Payload[1] = b1;
  return p;
}

std::string command(std::uint32_t streamID, const std::function<void(AMF&)>& fill) {
  AMF a = newAMFEncoder();
  fill(a);
  std::string body(reinterpret_cast<const char*>(a.Bytes().data()), a.Len());
  std::string out = {0x03,           0, 0, 0, char(body.size() >> 16), char(body.size() >> 8), char(body.size()), 20,
                     char(streamID), 0, 0, 0};
  for (std::size_t i = 0; i < body.size(); i += 128) {
    if (i) out.push_back(char(0xC3));
    out += body.substr(i, 128);
  }
  return out;
}

// The connection's strand is a concrete io_context strand, its batch writes
// complete through a callback on that strand, and the socket write lives in the
// connection's recycled memory: none of them allocates once warm.
TEST(RtmpAllocation, SteadyStatePlayAllocatesNothingPerPacket) {
  IoThreads io;
  LoopbackServer server(ListenRtmp);
  const std::uint16_t port = server.Port();
  ASSERT_NE(port, 0);

  Publisher pub;
  ASSERT_TRUE(pub.Publish("live/rtmpalloc"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(media(9, 40, 0x17, 0x00));
  pub.PushAudio(media(8, 4, 0xAF, 0x00));

  Client c(port, 300);
  std::string c0c1(1537, '\0');
  c0c1[0] = 3;
  c.Send(c0c1);
  std::string s0s1s2 = c.ReadN(3073);
  ASSERT_EQ(s0s1s2.size(), 3073u);
  c.Send(s0s1s2.substr(1, 1536));
  c.Send(command(0, [](AMF& a) {
    a.writeString("connect");
    a.writeNumber(1);
    a.encodeObject(AMFObjects{{"app", AMFObject("live")}});
  }));
  c.Send(command(0, [](AMF& a) {
    a.writeString("createStream");
    a.writeNumber(2);
    a.writeNull();
  }));
  c.Send(command(1, [](AMF& a) {
    a.writeString("play");
    a.writeNumber(0);
    a.writeNull();
    a.writeString("rtmpalloc");
  }));
  auto room = AllRoom().Find("live/rtmpalloc");
  ASSERT_TRUE(room);
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  Drain(c.Socket().native_handle(), 1);

  constexpr int kRound = 400;
  const std::size_t sizes[] = {30000, 3000, 200, 70000, 500};
  std::uint32_t ts = 0;
  auto round = [&] {
    std::vector<AVPacket*> packets;
    std::size_t bytes = 0;
    for (int i = 0; i < kRound; ++i) {
      std::size_t len = sizes[i % 5];
      AVPacket* p = i % 5 == 4 ? media(8, len, 0xAF, 0x01) : media(9, len, i == 0 ? 0x17 : 0x27, 0x01);
      p->Timestamp = ts += 20;
      packets.push_back(p);
      bytes += len;
    }
    std::thread reader([&c, bytes] { Drain(c.Socket().native_handle(), bytes); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::make_pair(std::move(packets), std::move(reader));
  };
  auto push = [&](auto& r) {
    auto& [packets, reader] = r;
    for (AVPacket* p : packets) {
      if (p->Type == 8) {
        pub.PushAudio(p);
      } else {
        pub.PushVideo(p);
      }
    }
    reader.join();
  };

  // Two warm rounds: the batch vectors, the writer's scratch, handler memory
  // and the pools reach their size.
  EXPECT_EQ(steadyStateAllocations(2, round, push), 0);
  EXPECT_EQ(room->SubscriberCount(), 1u);  // the player was served all along

  pub.Close();
  c.Close();
}

}  // namespace
}  // namespace halvec::rtmp
