/*
 * Tests HTTP-FLV playback from the request to the bytes a player receives. A test publisher pushes
 * packets into a room, a loopback server running HDLHandler serves them, and a client reads the
 * response, which ChunkReader de-chunks and readTag splits into FLV tags. Hooks and rooms are
 * shared by the whole process, so the tests use stream paths of their own and the fixture clears
 * the hooks. Work on the server side is not in step with the test body, hence the WaitFor calls
 * before room state is relied on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "halvec/avformat/flv.h"
#include "halvec/hook.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"
#include "plugins/HDL/index.h"

namespace halvec::hdl {
namespace {

using halvec::testing::LoopbackServer;
using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Bytes;
using halvec::testing::player::Packet;
using TestPublisher = halvec::testing::player::Publisher;

class HDLTest : public ::testing::Test {
 protected:
  // Hooks outlive the fixture and may refer to locals of the test body that added them, so one
  // left behind would be called by the next test's requests.
  void TearDown() override {
    AuthHooks.Clear();
    StreamSourceHooks.Clear();
  }
  std::uint16_t port() const { return server_.Port(); }
  LoopbackServer server_{HDLHandler};
};

// Reads the de-chunked body of a chunked response.
class ChunkReader {
 public:
  explicit ChunkReader(Client& c) : c_(c) {}
  // Returns exactly n bytes, or an empty string when the connection ends, the final chunk comes or
  // a chunk lacks its closing line break. Chunk borders need not match tag borders: what a chunk
  // holds beyond n stays in data_ for the next call.
  std::string Read(std::size_t n) {
    while (data_.size() < n) {
      std::string line;
      while (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
        // Reading the size line byte by byte keeps chunk data from being swallowed with it.
        std::string b = c_.ReadN(1);
        if (b.empty()) return {};
        line += b;
      }
      // The size is hexadecimal and the parse stops at the line break: "1f" gives 31.
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) return {};
      data_ += c_.ReadN(size);
      if (c_.ReadN(2) != "\r\n") return {};
    }
    std::string out = data_.substr(0, n);
    data_.erase(0, n);
    return out;
  }

 private:
  Client& c_;
  std::string data_;
};

struct Tag {
  std::uint8_t type;
  std::uint32_t ts;
  std::vector<std::uint8_t> payload;
  std::uint32_t prevSize;
};

// Reads one tag: an 11-byte header, the payload, and the 4-byte size that follows it. A short
// header or trailer gives false; a stream id other than zero fails the test but reading goes on.
bool readTag(ChunkReader& r, Tag& t) {
  std::string h = r.Read(11);
  if (h.size() != 11) return false;
  // char may be signed, so a byte of 0x80 or more must become unsigned before it is shifted, or
  // its sign bits would spill into the higher bytes.
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(h[i]); };
  t.type = u(0);
  std::uint32_t size = u(1) << 16 | u(2) << 8 | u(3);
  // The low 24 bits come first and the top 8 bits last: 0x01020304 is sent as 02 03 04 01.
  t.ts = static_cast<std::uint32_t>(u(7)) << 24 | u(4) << 16 | u(5) << 8 | u(6);
  EXPECT_EQ(u(8) | u(9) | u(10), 0);  // stream id
  std::string body = r.Read(size);
  t.payload.assign(body.begin(), body.end());
  std::string tr = r.Read(4);
  if (tr.size() != 4) return false;
  t.prevSize = static_cast<std::uint32_t>(static_cast<std::uint8_t>(tr[0])) << 24 |
               static_cast<std::uint8_t>(tr[1]) << 16 | static_cast<std::uint8_t>(tr[2]) << 8 |
               static_cast<std::uint8_t>(tr[3]);
  return true;
}

TEST(StreamPath, FromTarget) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/live/test.flv", "live/test"},
      {"/live/test", "live/test"},
      {"//live/test", "live/test"},
      {"/live/test.flv?sign=abc", "live/test"},
      {"/live/golf.flv", "live/golf"},
      {"/live/a.flv.flv", "live/a.flv"},
      {"/live/x%20y.flv", "live/x%20y"},
      {"/live/test?a=b.flv", "live/test"},
      {"/", ""},
      {"/.flv", ""},
  };
  // golf.flv tells removing the suffix from trimming trailing characters out of ".flv", which
  // would leave "live/go". One suffix goes, so a.flv.flv keeps its first, and a ".flv" inside the
  // query does not count.
  for (const auto& c : cases) EXPECT_EQ(StreamPathOf(c.target), c.want) << c.target;
}

// The sign check comes first: a rejected sign is 403 even where no room exists.
TEST_F(HDLTest, AccessIsDecidedBeforeThePath) {
  // The hook runs on the server's side while the test body has its own thread, so signs is shared
  // under this lock.
  std::mutex mu;
  std::vector<std::string> signs;
  AuthHooks.AddHook([&](const std::string& sign) {
    std::lock_guard lk(mu);
    signs.push_back(sign);
    return sign == "bad" ? Error::New("sign is wrong") : Error();
  });
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlaccess"));
  struct Case {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/nothing.flv?sign=bad", 403},
      {"/live/hdlaccess.flv?sign=bad", 403},
      {"/nothing.flv", 404},
      {"/nothing.flv?sign=good", 404},
  };
  for (const auto& c : cases) {
    Client cl(port());
    cl.Send("GET " + c.target + " HTTP/1.1\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), c.status) << c.target;
    EXPECT_EQ(res->body(), "") << c.target;
    EXPECT_EQ(std::string((*res)["Content-Length"]), "0") << c.target;
  }
  std::lock_guard lk(mu);
  // A request without a sign still reaches the hook, with an empty string, and is let through here
  // to fail on its path instead.
  EXPECT_EQ(signs, (std::vector<std::string>{"bad", "bad", "", "good"}));
  pub.Close();
}

// A server that can pull streams from elsewhere (a cluster edge) plays a path
// without a room instead of refusing it: subscribing is what starts the pull.
TEST_F(HDLTest, PathWithoutRoomPlaysWhereStreamsCanBePulled) {
  // This switch is not part of the fixture and TearDown does not reset it, so the test turns it
  // off again itself; otherwise later tests expecting 404 would get a stream.
  SetUpstream(true);
  Client c(port());
  c.Send("GET /live/hdlupstream.flv HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadHead().find("200 OK"), std::string::npos);
  ASSERT_TRUE(WaitFor([] {
    auto r = AllRoom().Find("live/hdlupstream");
    return r && r->SubscriberCount() == 1;
  }));
  SetUpstream(false);
  c.Close();
  // No publisher ever came, so the room existed for this player alone and must go with it.
  EXPECT_TRUE(WaitFor([] { return !AllRoom().Find("live/hdlupstream"); }));
}

TEST_F(HDLTest, PlaysStreamAsChunkedFLV) {
  std::string signSeen;
  AuthHooks.AddHook([&](const std::string& sign) {
    signSeen = sign;
    return Error();
  });
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlplay"));
  pub.Room()->SetUseTimestamp(true);
  const auto avcSeq = Bytes(40, 0x17, 0x00);
  const auto aacSeq = std::vector<std::uint8_t>{0xAF, 0x00, 0x12, 0x10};
  const auto key = Bytes(70000, 0x17, 0x01);  // past the pool's largest class and a 16-bit length
  const auto aac = Bytes(300, 0xAF, 0x01);
  const auto inter = Bytes(200, 0x27, 0x01);
  pub.PushVideo(Packet(9, avcSeq, 0));
  pub.PushAudio(Packet(8, aacSeq, 0));
  const std::vector<std::uint8_t> meta = {0x02, 0,   10,   'o', 'n', 'M', 'e', 't', 'a', 'D', 'a',
                                          't',  'a', 0x08, 0,   0,   0,   0,   0,   0,   9};
  pub.PushMetaData(Packet(18, meta, 0));

  Client c(port());
  c.Send("GET /live/hdlplay.flv?sign=s%3D1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.ReadHead();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nContent-Type: video/x-flv\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The query value arrives percent-decoded: s%3D1 reaches the hook as s=1.
  EXPECT_EQ(signSeen, "s=1");
  ChunkReader body(c);
  std::string header = body.Read(13);
  EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(FLVHeader.data()), 13));

  auto room = AllRoom().Find("live/hdlplay");
  ASSERT_TRUE(room);
  // The three packets below must find the player already in the room, as the expected timestamps
  // count from the first one it is sent live.
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  pub.PushVideo(Packet(9, key, 1000));
  pub.PushAudio(Packet(8, aac, 1010));
  pub.PushVideo(Packet(9, inter, 1040));

  // The publisher's onMetaData, the headers, then the packets on this subscriber's one timeline.
  struct Want {
    std::uint8_t type;
    std::uint32_t ts;
    // The key frame pushed at 1000 starts the timeline at 1, which takes 999 off what follows:
    // 1010 becomes 11 and 1040 becomes 41. The audio header goes out just ahead of the first audio
    // packet, with the time reached by then, 1.
    const std::vector<std::uint8_t>* payload;
  } want[] = {{18, 0, &meta}, {9, 0, &avcSeq}, {9, 1, &key}, {8, 1, &aacSeq}, {8, 11, &aac}, {9, 41, &inter}};
  for (const auto& w : want) {
    Tag t;
    ASSERT_TRUE(readTag(body, t));
    EXPECT_EQ(t.type, w.type);
    EXPECT_EQ(t.ts, w.ts);
    EXPECT_EQ(t.payload, *w.payload);
    // The trailing size counts the tag header too: 70000 bytes of key frame give 70011.
    EXPECT_EQ(t.prevSize, w.payload->size() + 11);
  }
  // The stream's end ends the response properly.
  pub.Close();
  // Read from the client directly, because ChunkReader would consume the zero-size line as an end
  // mark. This works as the last tag ended its chunk and nothing is left in data_.
  EXPECT_EQ(c.ReadN(5), "0\r\n\r\n");
}

// A stream without a room that a source can bring in is played, not refused.
TEST_F(HDLTest, PlaysAStreamASourceCanBringIn) {
  // The hook claims a single path, so the first request shows that having a source does not open
  // other paths.
  StreamSourceHooks.AddHook([](const std::string& path) { return path == "stored/hdlsource"; });
  {
    Client c(port());
    c.Send("GET /other/hdlsource.flv HTTP/1.1\r\n\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 404u);
  }
  Client c(port());
  c.Send("GET /stored/hdlsource.flv HTTP/1.1\r\n\r\n");
  std::string head = c.ReadHead();
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  // The player waits in the room the source will publish into.
  ASSERT_TRUE(WaitFor([] {
    auto room = AllRoom().Find("stored/hdlsource");
    return room && room->SubscriberCount() == 1;
  }));
  TestPublisher pub;
  // A plain publisher stands in for the source. It must be able to take a path whose room was
  // created by a waiting player.
  ASSERT_TRUE(pub.Publish("stored/hdlsource"));
  pub.Close();
}

// A player that hangs up leaves at once, even while no packet comes.
// The file header names the tracks of the room the player joins.
TEST_F(HDLTest, HeaderNamesTheStreamsTracks) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlflags"));
  pub.Room()->SetUseTimestamp(true);
  // A new player per call, since the header is written once per response and reflects what the
  // room had seen by then.
  auto header = [&] {
    Client c(port());
    c.Send("GET /live/hdlflags.flv HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadHead();
    ChunkReader body(c);
    return body.Read(13);
  };
  // Byte 4 holds the track flags, 4 for audio and 1 for video; with no packet seen, both are
  // announced.
  EXPECT_EQ(header()[4], 0x05);  // nothing seen yet
  pub.PushVideo(Packet(9, Bytes(40, 0x17, 0x00), 0));
  pub.PushVideo(Packet(9, Bytes(100, 0x17, 0x01), 0));
  std::string h = header();
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(h, std::string("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  pub.Close();
}

TEST_F(HDLTest, HangUpEndsSubscription) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlhangup"));
  auto room = AllRoom().Find("live/hdlhangup");
  Client c(port());
  c.Send("GET /live/hdlhangup.flv HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(c.ReadHead().empty());
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  c.Close();
  // Nothing is pushed in this test, so the departure has to be noticed from the closed socket and
  // not from a failing write.
  EXPECT_TRUE(WaitFor([&] { return room->SubscriberCount() == 0; }, 2000));
  pub.Close();
}

// One player that stops reading neither stalls the others nor the publisher,
// and still leaves when the stream ends.
TEST_F(HDLTest, StalledPlayerDoesNotSlowOthers) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/hdlslow"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Packet(9, Bytes(40, 0x17, 0x00), 0));
  auto room = AllRoom().Find("live/hdlslow");

  Client slow(port(), 3000, 32 * 1024);
  // This player does not even read the response head, so unread data piles up from the start.
  slow.Send("GET /live/hdlslow.flv HTTP/1.1\r\n\r\n");
  Client fast(port(), 10000);
  fast.Send("GET /live/hdlslow.flv HTTP/1.1\r\n\r\n");
  fast.ReadHead();
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 2; }));

  constexpr int kPackets = 400;
  const auto frame = Bytes(50000, 0x17, 0x01);  // 20 MB in all: more than the slow socket buffers hold
  std::atomic<int> got{0};
  // Reading on a second thread lets the fast player drain the stream while the loop below pushes
  // without pause.
  std::thread reader([&] {
    ChunkReader body(fast);
    body.Read(13);
    for (;;) {
      Tag t;
      if (!readTag(body, t)) break;
      // Counting by payload size skips the 40-byte sequence header, so got reaches 400 only if no
      // frame was dropped.
      if (t.payload.size() == frame.size()) {
        if (++got == kPackets) break;
      }
    }
  });
  for (int i = 0; i < kPackets; ++i) pub.PushVideo(Packet(9, frame, static_cast<std::uint32_t>(i * 40)));
  reader.join();
  EXPECT_EQ(got.load(), kPackets);
  ASSERT_EQ(slow.ServerSideState(), 1);  // established, the write stuck
  pub.Close();
  // Its write, stuck until now, is abandoned and the connection given up,
  // although the player reads nothing.
  EXPECT_TRUE(WaitFor([&] { return slow.ServerSideState() != 1; }, 5000));
  EXPECT_TRUE(slow.ReadToClose());
}

}  // namespace
}  // namespace halvec::hdl
