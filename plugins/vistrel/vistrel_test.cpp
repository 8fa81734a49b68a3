/*
 * Tests WebSocket-FLV playback at two levels. The PlayTarget and Frames tests call the parser and
 * the frame builder directly and compare their results; the VistrelTest cases run WsHandler on a
 * loopback server, send the handshake as a raw client and read the frames from the socket. The
 * network cases share the process-wide rooms, so each uses a stream path of its own, and those
 * that need a subscribed player first wait for its room or its subscriber count. Expected headers
 * are spelled out as wire bytes, so that a change in the layout shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "halvec/avformat/flv.h"
#include "halvec/hook.h"
#include "halvec/net/websocket.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"
#include "plugins/HDL/index.h"
#include "plugins/vistrel/frame_builder.h"
#include "plugins/vistrel/play_target.h"
#include "plugins/vistrel/ws_handler.h"

namespace halvec::vistrel {
namespace {

using halvec::testing::LoopbackServer;
using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Bytes;
using halvec::testing::player::Packet;
using TestPublisher = halvec::testing::player::Publisher;

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint32_t be24(const std::uint8_t* p) { return p[0] << 16 | p[1] << 8 | p[2]; }

struct Frame {
  std::uint8_t first = 0;  // FIN, RSV and opcode
  std::vector<std::uint8_t> payload;
};

// Splits server frames: unmasked, with the shortest length form the protocol
// allows (a longer form than needed fails the test).
std::vector<Frame> splitFrames(const std::vector<std::uint8_t>& wire) {
  std::vector<Frame> out;
  std::size_t i = 0;
  while (i < wire.size()) {
    Frame f;
    f.first = wire[i];
    std::uint8_t b1 = wire[i + 1];
    EXPECT_EQ(b1 & 0x80, 0) << "masked";
    // Values up to 125 are the length itself; 126 and 127 say that 2 or 8 length bytes follow.
    std::uint64_t len = b1 & 0x7F;
    i += 2;
    if (len == 126) {
      len = wire[i] << 8 | wire[i + 1];
      EXPECT_GT(len, 125u);
      i += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = len << 8 | wire[i + k];
      EXPECT_GT(len, 65535u);
      i += 8;
    }
    if (i + len > wire.size()) {
      ADD_FAILURE() << "frame runs past the bytes";
      break;
    }
    f.payload.assign(wire.begin() + static_cast<long>(i), wire.begin() + static_cast<long>(i + len));
    i += len;
    out.push_back(std::move(f));
  }
  return out;
}

// Joins the buffers in the order a gather write sends them; the copy stays good after the builder
// reuses its scratch.
std::vector<std::uint8_t> gather(std::span<const asio::const_buffer> bufs) {
  std::vector<std::uint8_t> out;
  for (auto& b : bufs) {
    auto p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

// The stream-path, mode and sign rules of both players in one table.
TEST(PlayTarget, Table) {
  struct Case {
    const char* target;
    const char* path;  // the same for both players
    bool flvMode;
    const char* sign;
  } cases[] = {
      {"/live/test.flv", "live/test", true, ""},
      {"/live/test", "live/test", false, ""},
      {"//live/test", "live/test", false, ""},
      {"///live/test.flv", "live/test", true, ""},
      {"/live/test.flv?sign=abc", "live/test", true, "abc"},
      {"/live/test?sign=abc&sign=def", "live/test", false, "abc"},
      {"/live/test.flv?x=1&sign=a%2Bb", "live/test", true, "a+b"},
      {"/live/golf.flv", "live/golf", true, ""},
      {"/live/a.flv.flv", "live/a.flv", true, ""},
      {"/live/test.FLV", "live/test.FLV", false, ""},
      {"/live/test?a=.flv", "live/test", false, ""},
      {"/live/x%2Fy.flv", "live/x%2Fy", true, ""},  // the target as sent, not decoded
      {"/", "", false, ""},
  };
  for (const auto& c : cases) {
    PlayTarget t = ParseTarget(c.target);
    EXPECT_EQ(t.StreamPath, c.path) << c.target;
    EXPECT_EQ(t.FlvMode, c.flvMode) << c.target;
    // Both plugins must name the same room for one target, so the hdl parser is held to the same
    // table.
    EXPECT_EQ(hdl::StreamPathOf(c.target), c.path) << c.target;
    http::Request r;
    std::string target = c.target;
    auto q = target.find('?');
    // RawQuery excludes the "?". Of two sign values the first one wins, as the case with "abc" and
    // "def" shows.
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    EXPECT_EQ(r.Query("sign"), c.sign) << c.target;
  }
}

TEST(Frames, FlvHeaderFrame) {
  FrameBuilder b(true);
  for (std::uint8_t flags : {0x05, 0x04, 0x01}) {
    // 0x82 is a final binary frame and 0x0D its length, 13: the 9-byte FLV header, whose own size
    // is the 0x09, and a zero 4-byte trailer.
    std::vector<std::uint8_t> want = {0x82, 0x0D, 0x46, 0x4C, 0x56, 0x01, flags, 0, 0, 0, 0x09, 0, 0, 0, 0};
    EXPECT_EQ(gather(b.HeaderFrame(flags)), want) << int(flags);
    // Each round takes the scratch again after giving it back, so HeaderFrame is also tested on a
    // builder that was released.
    b.Release();
  }
}

// Frames of payloads that need each of the three length forms, in both modes.
TEST(Frames, BothModesAllLengthForms) {
  const std::vector<std::uint8_t> small = Bytes(10, 0xAF, 0x01);     // frame under 126 bytes
  const std::vector<std::uint8_t> mid = Bytes(200, 0x27, 0x01);      // 16-bit length
  const std::vector<std::uint8_t> large = Bytes(70000, 0x17, 0x01);  // 64-bit length
  const std::vector<std::uint8_t> edge = Bytes(110, 0xAF, 0x01);     // 125 with the tag around it
  // 0x01020304 has four different bytes, so a swapped order shows; 0xFFFFFFFF does not fit in 24
  // bits.
  struct In {
    std::uint8_t type;
    std::uint32_t ts;
    const std::vector<std::uint8_t>* payload;
  } in[] = {{8, 0x01020304, &small}, {9, 40, &mid}, {9, 0xFFFFFFFF, &large}, {8, 7, &edge}};

  // refs keeps the packets alive; the batch holds plain pointers to them.
  std::vector<PacketRef> refs;
  std::vector<SendPacket> batch;
  for (const auto& p : in) {
    refs.push_back(PacketRef::Adopt(Packet(p.type, *p.payload, 0)));
    batch.push_back(SendPacket{p.ts, refs.back().get()});
  }
  for (bool flv : {true, false}) {
    FrameBuilder b(flv);
    Error err;
    // gather copies before the second Build below, which ends the validity of these buffers.
    auto frames = splitFrames(gather(b.Build(batch, err)));
    ASSERT_FALSE(err);
    ASSERT_EQ(frames.size(), std::size(in)) << flv;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      const auto& p = in[i];
      EXPECT_EQ(f.first, 0x82) << flv << i;  // FIN, binary
      std::size_t n = p.payload->size();
      if (flv) {
        // 15 is the 11-byte tag header plus the 4-byte trailer, so 110 bytes of payload give 125,
        // the largest one-byte length.
        ASSERT_EQ(f.payload.size(), n + 15) << i;
        EXPECT_EQ(f.payload[0], p.type);
        EXPECT_EQ(be24(&f.payload[1]), n);
        EXPECT_EQ(be24(&f.payload[4]), p.ts & 0xFFFFFF);
        EXPECT_EQ(f.payload[7], 0);  // tags carry the low 24 bits only
        EXPECT_EQ(be24(&f.payload[8]), 0u);
        EXPECT_TRUE(std::equal(p.payload->begin(), p.payload->end(), f.payload.begin() + 11)) << i;
        // The trailer repeats the size of the tag with its header: 10 bytes of payload give 21.
        EXPECT_EQ(be32(&f.payload[11 + n]), n + 11);
      } else {
        ASSERT_EQ(f.payload.size(), n + 5) << i;
        EXPECT_EQ(f.payload[0], p.type - 7);
        EXPECT_EQ(be32(&f.payload[1]), p.ts);
        EXPECT_TRUE(std::equal(p.payload->begin(), p.payload->end(), f.payload.begin() + 5)) << i;
      }
    }
    // The payloads go out from the packets' own memory.
    auto bufs = b.Build(batch, err);
    bool referenced = false;
    // Looks for the 70000-byte payload by address, since equal bytes alone would not show that it
    // was not copied.
    for (auto& buf : bufs) {
      if (buf.data() == refs[2]->Payload.data()) referenced = true;
    }
    EXPECT_TRUE(referenced);
  }
}

// The key is fixed, so the accept value the server derives from it is fixed too, and the reply can
// be compared as one string.
const char* kHandshake =
    "Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
    "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
const char* kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
    "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

Frame readFrame(Client& c) {
  Frame f;
  std::string h = c.ReadN(2);
  // On a short read the frame keeps first at 0, which none of the tests expects, so the caller's
  // check fails.
  if (h.size() != 2) return f;
  f.first = static_cast<std::uint8_t>(h[0]);
  std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
  if (len >= 126) {
    std::string ext = c.ReadN(len == 126 ? 2 : 8);
    len = 0;
    for (char ch : ext) len = len << 8 | static_cast<std::uint8_t>(ch);
  }
  std::string body = c.ReadN(len);
  f.payload.assign(body.begin(), body.end());
  return f;
}

class VistrelTest : public ::testing::Test {
 protected:
  // AuthHooks outlives a test, so a hook left in it would go on judging the requests of the next
  // one.
  void TearDown() override { AuthHooks.Clear(); }
  std::uint16_t port() const { return server_.Port(); }
  LoopbackServer server_{WsHandler};
};

TEST_F(VistrelTest, FlvModeHeaderFrameThenOneTagPerFrame) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/wsflv"));
  pub.Room()->SetUseTimestamp(true);
  const auto avcSeq = Bytes(30, 0x17, 0x00);
  const auto key = Bytes(300, 0x17, 0x01);
  // Pushed before the player joins, and still the first frame it gets after the file header: the
  // room keeps the sequence header for late players.
  pub.PushVideo(Packet(9, avcSeq, 0));

  Client c(port());
  c.Send(std::string("GET /live/wsflv.flv HTTP/1.1\r\n") + kHandshake);
  EXPECT_EQ(c.ReadHead(), kAccepted);
  Frame h = readFrame(c);
  EXPECT_EQ(h.first, 0x82);
  EXPECT_EQ(h.payload, std::vector<std::uint8_t>(FLVHeader.begin(), FLVHeader.end()));

  auto room = AllRoom().Find("live/wsflv");
  // The key frame is pushed only once the player is subscribed, so that the order of the frames
  // below is certain.
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  room->ForEachSubscriber([](OutputStream& s) { EXPECT_EQ(s.SubscriberInfo.Type, "VistrelFlv"); });
  pub.PushVideo(Packet(9, key, 500));
  for (const auto* want : {&avcSeq, &key}) {
    Frame f = readFrame(c);
    EXPECT_EQ(f.first, 0x82);
    ASSERT_EQ(f.payload.size(), want->size() + 15);
    EXPECT_EQ(f.payload[0], 9);
    EXPECT_TRUE(std::equal(want->begin(), want->end(), f.payload.begin() + 11));
  }
  pub.Close();
  EXPECT_TRUE(c.ReadToClose());
}

// Plain mode sends nothing before the first packet, and a path nobody
// publishes yet is accepted and served once a publisher arrives.
TEST_F(VistrelTest, PlainModeWaitsForPublisher) {
  Client c(port());
  c.Send(std::string("GET /live/wsplain HTTP/1.1\r\n") + kHandshake);
  EXPECT_EQ(c.ReadHead(), kAccepted);
  // The room exists because the player subscribed; there is no publisher yet.
  ASSERT_TRUE(WaitFor([] {
    auto r = AllRoom().Find("live/wsplain");
    return r && r->SubscriberCount() == 1;
  }));
  AllRoom().Find("live/wsplain")->ForEachSubscriber([](OutputStream& s) {
    EXPECT_EQ(s.SubscriberInfo.Type, "Vistrel");
  });

  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/wsplain"));
  pub.Room()->SetUseTimestamp(true);
  const auto avcSeq = Bytes(30, 0x17, 0x00);
  const auto aacSeq = std::vector<std::uint8_t>{0xAF, 0x00, 0x12, 0x10};
  // With the 5-byte head this is 66005 bytes, past 65535, so the frame needs the 8-byte length.
  const auto key = Bytes(66000, 0x17, 0x01);
  const auto aac = Bytes(20, 0xAF, 0x01);
  pub.PushVideo(Packet(9, avcSeq, 0));
  pub.PushAudio(Packet(8, aacSeq, 0));
  pub.PushVideo(Packet(9, key, 100));
  pub.PushAudio(Packet(8, aac, 120));
  // Video comes first, although the AAC header was pushed before the key frame. The key frame is
  // sent at 1 and later times keep their distance from it: pushed at 100 and 120, key and aac
  // arrive as 1 and 21. The AAC header goes out at 1 as well.
  struct Want {
    std::uint8_t kind;
    std::uint32_t ts;
    const std::vector<std::uint8_t>* payload;
  } want[] = {{2, 0, &avcSeq}, {2, 1, &key}, {1, 1, &aacSeq}, {1, 21, &aac}};
  for (const auto& w : want) {
    Frame f = readFrame(c);
    EXPECT_EQ(f.first, 0x82);
    ASSERT_EQ(f.payload.size(), w.payload->size() + 5);
    EXPECT_EQ(f.payload[0], w.kind);
    EXPECT_EQ(be32(&f.payload[1]), w.ts);
    EXPECT_TRUE(std::equal(w.payload->begin(), w.payload->end(), f.payload.begin() + 5));
  }
  pub.Close();
}

TEST_F(VistrelTest, RefusedRequests) {
  // Only sign=bad is refused, so the other two requests fail on the handshake itself and not on
  // the hook.
  AuthHooks.AddHook([](const std::string& sign) { return sign == "bad" ? Error::New("no") : Error(); });
  struct Case {
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"GET /live/wsrefused.flv HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /live/wsrefused.flv?sign=bad HTTP/1.1\r\n" + std::string(kHandshake), "HTTP/1.1 403 Forbidden"},
      {"GET /live/wsrefused HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
  };
  for (const auto& c : cases) {
    Client cl(port());
    cl.Send(c.request);
    auto res = cl.Read();
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ("HTTP/1.1 " + std::to_string(res->result_int()) + " " + std::string(res->reason()), c.statusLine);
    // A refusal by the hook gives the client no reason: its text "no" must not appear in the body.
    if (res->result_int() == 403) {
      EXPECT_EQ(res->body(), "");
    }
  }
  // None of them subscribed, so no room was made for the path.
  EXPECT_FALSE(AllRoom().Find("live/wsrefused"));
}

// A player that stops reading backs up into its own queue; when the stream
// ends, its stuck write is abandoned and the connection closed.
TEST_F(VistrelTest, StalledPlayerLeavesWhenStreamEnds) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/wsstalled"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Packet(9, Bytes(30, 0x17, 0x00), 0));
  Client slow(port(), 3000, 32 * 1024);
  slow.Send(std::string("GET /live/wsstalled HTTP/1.1\r\n") + kHandshake);
  auto room = AllRoom().Find("live/wsstalled");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  const auto frame = Bytes(50000, 0x17, 0x01);  // 20 MB in all: far more than the socket buffers hold
  for (int i = 0; i < 400; ++i) pub.PushVideo(Packet(9, frame, static_cast<std::uint32_t>(i * 40)));
  // Gives the server time to fill the socket buffers and get stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(slow.ServerSideState(), 1);  // established, the write stuck
  pub.Close();
  // The server gives the connection up although the player reads nothing.
  EXPECT_TRUE(WaitFor([&] { return slow.ServerSideState() != 1; }, 5000));
  EXPECT_TRUE(slow.ReadToClose());
}

// A frame as a player sends it: final, masked.
std::string playerFrame(std::uint8_t opcode, std::string_view payload, std::uint64_t length = ~0ull) {
  if (length == ~0ull) length = payload.size();
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (length <= 125) {
    f += static_cast<char>(0x80 | length);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(length >> (8 * i));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // Masking XORs each byte with the mask bytes in turn: 'a', 0x61, goes out as 0x70.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// A ping is answered with its payload between whole media frames, and a close
// with a close that echoes its status, after which the subscription ends and
// the connection closes.
TEST_F(VistrelTest, PingAndCloseAreAnswered) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/wsctl"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Packet(9, Bytes(30, 0x17, 0x00), 0));
  Client c(port());
  c.Send(std::string("GET /live/wsctl HTTP/1.1\r\n") + kHandshake);
  EXPECT_EQ(c.ReadHead(), kAccepted);
  auto room = AllRoom().Find("live/wsctl");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));

  c.Send(playerFrame(ws::kOpPing, "abc"));
  Frame pong = readFrame(c);
  EXPECT_EQ(pong.first, 0x8A);
  EXPECT_EQ(std::string(pong.payload.begin(), pong.payload.end()), "abc");

  // Pings while large frames go out: every frame arrives whole.
  const auto big = Bytes(200000, 0x17, 0x01);
  // Pushes from a second thread while this one sends pings, so that pongs can come due while media
  // writes are in flight.
  std::thread pusher([&] {
    for (int i = 0; i < 20; ++i) pub.PushVideo(Packet(9, big, static_cast<std::uint32_t>(40 + i * 40)));
  });
  for (int i = 0; i < 5; ++i) {
    std::string ping = "p";  // appended, not "p" + ...: g++ 12 misreads that insert (-Wrestrict)
    ping += std::to_string(i);
    c.Send(playerFrame(ws::kOpPing, ping));
  }
  // Nothing is read until the pusher is done, so the frames can back up and the pongs have to find
  // a gap between them.
  pusher.join();
  // pongs is not compared with 5: a newer ping replaces a pong not yet sent, so several pings may
  // share one answer.
  int media = 0, pongs = 0;
  while (media < 21) {  // the header, then the frames
    Frame f = readFrame(c);
    ASSERT_TRUE(f.first == 0x82 || f.first == 0x8A) << int(f.first);
    if (f.first == 0x8A) {
      ++pongs;
      EXPECT_EQ(f.payload.size(), 2u);
      EXPECT_EQ(f.payload[0], 'p');
      continue;
    }
    ++media;
    if (media > 1) {
      EXPECT_EQ(f.payload.size(), big.size() + 5);
    }
  }
  // Pongs for the earlier pings may still come first; the loop counts them until the answer to
  // this one arrives.
  c.Send(playerFrame(ws::kOpPing, "last"));
  for (;;) {  // the latest ping is always answered
    Frame f = readFrame(c);
    ASSERT_EQ(f.first, 0x8A);
    if (std::string(f.payload.begin(), f.payload.end()) == "last") break;
    ++pongs;
  }
  EXPECT_GE(pongs, 1);

  // The literal is split because "bye" begins with a hex digit, which would run on into the escape
  // \xE9. The size 5 is the two status bytes and the word.
  c.Send(playerFrame(ws::kOpClose, std::string("\x03\xE9"
                                               "bye",
                                               5)));
  Frame closed = readFrame(c);
  EXPECT_EQ(closed.first, 0x88);
  // Only the status, 1001, comes back; the reason text is left out.
  EXPECT_EQ(closed.payload, (std::vector<std::uint8_t>{0x03, 0xE9}));
  EXPECT_TRUE(c.ReadToClose());
  // The publisher is still there, so the player's close alone must have ended the subscription.
  EXPECT_TRUE(WaitFor([&] { return room->SubscriberCount() == 0; }));
  pub.Close();
}

// A stream that ends tells its players with a close frame of the server's own
// (1000), after every media frame, before the connection closes.
TEST_F(VistrelTest, EndOfTheStreamSendsACloseFrame) {
  TestPublisher pub;
  ASSERT_TRUE(pub.Publish("live/wsend"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushVideo(Packet(9, Bytes(30, 0x17, 0x00), 0));
  Client c(port());
  c.Send(std::string("GET /live/wsend HTTP/1.1\r\n") + kHandshake);
  EXPECT_EQ(c.ReadHead(), kAccepted);
  auto room = AllRoom().Find("live/wsend");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  pub.PushVideo(Packet(9, Bytes(40, 0x17, 0x01), 40));
  EXPECT_EQ(readFrame(c).first, 0x82);  // the sequence header and the key frame
  EXPECT_EQ(readFrame(c).first, 0x82);
  // Closing the publisher ends the subscription from the server's side, the case in which Finish
  // queues the close frame.
  pub.Close();
  Frame closed = readFrame(c);
  EXPECT_EQ(closed.first, 0x88);
  EXPECT_EQ(closed.payload, (std::vector<std::uint8_t>{0x03, 0xE8}));
  EXPECT_TRUE(c.ReadToClose());
}

// What a player may not send closes the connection with a status: the first
// bytes of a 2 MiB frame are enough.
TEST_F(VistrelTest, DataFrameFromThePlayerClosesTheConnection) {
  // 0x03EB is status 1003, for data the server does not accept; 0x03EA is 1002, a protocol error,
  // here a ping longer than the 125 bytes a control frame may carry.
  struct Case {
    std::string frame;
    std::vector<std::uint8_t> status;
  } cases[] = {
      {playerFrame(ws::kOpBinary, "", 2u << 20), {0x03, 0xEB}},
      {playerFrame(ws::kOpPing, std::string(126, 'x')), {0x03, 0xEA}},
  };
  for (const auto& cs : cases) {
    Client c(port());
    c.Send(std::string("GET /live/wsbad HTTP/1.1\r\n") + kHandshake);
    EXPECT_EQ(c.ReadHead(), kAccepted);
    ASSERT_TRUE(WaitFor([] { return AllRoom().Find("live/wsbad") != nullptr; }));
    c.Send(cs.frame);
    Frame f = readFrame(c);
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, cs.status);
    EXPECT_TRUE(c.ReadToClose());
    // The next case uses the same path, so this one's room must be gone first, or the wait for a
    // room would end too early.
    EXPECT_TRUE(WaitFor([] { return AllRoom().Find("live/wsbad") == nullptr; }, 2000));
  }
}

// A player that hangs up leaves at once, so an unpublished room it made goes away.
TEST_F(VistrelTest, HangUpEndsSubscription) {
  Client c(port());
  c.Send(std::string("GET /live/wshangup.flv HTTP/1.1\r\n") + kHandshake);
  EXPECT_EQ(c.ReadHead(), kAccepted);
  ASSERT_TRUE(WaitFor([] { return AllRoom().Find("live/wshangup") != nullptr; }));
  // No close frame is sent: the server learns of the hang-up only because its pending read ends.
  c.Close();
  EXPECT_TRUE(WaitFor([] { return AllRoom().Find("live/wshangup") == nullptr; }, 2000));
}

}  // namespace
}  // namespace halvec::vistrel
