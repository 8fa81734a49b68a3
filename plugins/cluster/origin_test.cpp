/*
 * Plays the edge against a real bare listener on loopback: raw request bytes go in through a
 * socket, and the bytes or the close that come back are compared with what is expected. Only the
 * peer list is tested by direct calls. OriginPort starts the listener and the summary task at its
 * first call and later tests reuse them, so rooms, auth hooks, the peer list and the reporting
 * edges are shared by the whole process. The origin answers asynchronously, so its state is polled
 * with WaitFor before a test builds on it.
 */
#include "plugins/cluster/origin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <string>
#include <vector>

#include "halvec/hook.h"
#include "halvec/room.h"
#include "halvec/summary/summary.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/player.h"
#include "halvec/testing/test_client.h"
#include "plugins/cluster/bare.h"
#include "plugins/cluster/origin_fixture.h"

namespace halvec::cluster {
namespace {

using halvec::testing::http::Client;
using halvec::testing::http::WaitFor;
using halvec::testing::player::Publisher;
using halvec::testing::player::Video;

// The client's local endpoint is the origin's remote one, so this text equals the subscriber ID
// and the key under which the origin files the edge.
std::string localAddr(Client& c) { return AddrText(c.Socket().local_endpoint()); }

struct Media {
  std::uint8_t cmd;
  std::uint32_t ts;
  std::string payload;
};

// Reads four bytes at `at`, high byte first: 00 00 01 2C gives 300. The cast to uint8_t comes
// before the widening because a plain char may be signed, and 0xAF would then spread ones over the
// upper bytes.
std::uint32_t u32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t(static_cast<std::uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The head is the command at 0, the timestamp at 1 and the payload length at 5, which says how
// much to read next. A head cut short gives command 0 and an empty payload, so the caller's
// comparison fails.
Media readMedia(Client& c) {
  std::string head = c.ReadN(kMediaHeadSize);
  if (head.size() != kMediaHeadSize) return {0, 0, {}};
  return {static_cast<std::uint8_t>(head[0]), u32(head, 1), c.ReadN(u32(head, 5))};
}

// Only this machine and the listed peers may use the bare listener.
TEST(BareOrigin, PeersAreThisMachineAndTheListedOnes) {
  ASSERT_FALSE(SetAllowedPeers({"10.0.0.2", "fd00::7"}));
  // The mapped forms ::ffff:a.b.c.d are there because PeerAllowed turns them into plain IPv4
  // before both the loopback test and the list lookup.
  const struct {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},    {"127.9.9.9", true},       {"::1", true},     {"::ffff:127.0.0.1", true},
      {"10.0.0.2", true},     {"::ffff:10.0.0.2", true}, {"fd00::7", true}, {"10.0.0.3", false},
      {"192.168.1.2", false}, {"fd00::8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAllowed(asio::ip::make_address(c.addr)), c.allowed) << c.addr;
  // The good first entry does not get through either: the list is swapped in only after every text
  // has parsed.
  Error bad = SetAllowedPeers({"10.0.0.2", "edge.example"});
  EXPECT_EQ(bad.Text(), "Plugins.Cluster: setting Peers: \"edge.example\" is no IP address");
  EXPECT_TRUE(PeerAllowed(asio::ip::make_address("10.0.0.2")));  // a refused list changes nothing
  // Empties the process-wide list again, which leaves loopback alone admitted; the other tests
  // connect from there.
  ASSERT_FALSE(SetAllowedPeers({}));
  EXPECT_FALSE(PeerAllowed(asio::ip::make_address("10.0.0.2")));
}

TEST(BareOrigin, SubscribeSendsHeadersThenLivePackets) {
  const unsigned short port = OriginPort();
  Publisher pub;
  ASSERT_TRUE(pub.Publish("live/o1"));
  pub.Room()->SetUseTimestamp(true);
  AVPacket* seq = Video(true, 12, 0);
  // In an FLV video tag for AVC, 0 in the second byte marks the sequence header, so this packet
  // counts as the stream's header and not as a frame.
  seq->Payload[1] = 0;
  pub.PushVideo(seq);
  pub.PushAudio(testing::player::Packet(8, {0xAF, 0x00, 0x12, 0x10}, 0));

  Client c(port);
  // The length is given because the request ends with a 0x00 that a plain literal would lose: 1
  // command byte, 7 of path and the terminator make 9.
  c.Send(std::string("\x03live/o1\0", 9));
  auto room = AllRoom().Find("live/o1");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  std::string id, type;
  room->ForEachSubscriber([&](OutputStream& s) {
    id = s.SubscriberInfo.ID;
    type = s.SubscriberInfo.Type;
  });
  EXPECT_EQ(id, localAddr(c));
  EXPECT_EQ(type, "Bare");

  AVPacket* frame = testing::player::Packet(9, {0x17, 0x01, 0, 0, 0}, 40);
  pub.PushVideo(frame);
  // The headers come first, each ahead of the first packet of its kind.
  Media m1 = readMedia(c);
  EXPECT_EQ(m1.cmd, CMD_VIDEO);
  EXPECT_EQ(m1.payload.size(), 12u);
  EXPECT_EQ(m1.payload[1], 0);
  Media m2 = readMedia(c);
  EXPECT_EQ(m2.cmd, CMD_VIDEO);
  EXPECT_EQ(m2.payload, std::string("\x17\x01\0\0\0", 5));
  pub.PushAudio(testing::player::Packet(8, {0xAF, 0x01, 0x21}, 60));
  // The audio header was pushed before the client connected, yet it arrives only now, just ahead
  // of the first audio frame.
  Media m3 = readMedia(c);
  EXPECT_EQ(m3.cmd, CMD_AUDIO);
  EXPECT_EQ(m3.payload, std::string("\xAF\x00\x12\x10", 4));
  Media m4 = readMedia(c);
  EXPECT_EQ(m4.cmd, CMD_AUDIO);
  EXPECT_EQ(m4.payload, "\xAF\x01\x21");
  // The stream's end ends the link.
  pub.Close();
  EXPECT_TRUE(c.ReadToClose());
}

// A script tag body: the name as an AMF0 string, then an empty array.
std::vector<std::uint8_t> script(const std::string& name, char tag) {
  // The name's length must fit in one byte, since the high byte of the AMF0 length is fixed at 0.
  // The tag follows the array's end marker and only makes two bodies of the same name differ.
  const std::string b =
      std::string("\x02\x00", 2) + static_cast<char>(name.size()) + name + std::string("\x08\0\0\0\0\0\0\x09", 8) + tag;
  return {b.begin(), b.end()};
}

// The string is sized first because PutScriptMessage writes through a bare pointer.
std::string scriptMessage(const std::vector<std::uint8_t>& body) {
  std::string m(ScriptMessageSize(body.size()), '\0');
  PutScriptMessage(body, reinterpret_cast<std::uint8_t*>(m.data()));
  return m;
}

// The stream's description reaches an edge's pull ahead of the media, and
// again, in its place among the media, when the publisher sends a new one.
TEST(BareOrigin, SubscribeSendsTheMetaDataFirstAndEachNewOne) {
  const unsigned short port = OriginPort();
  Publisher pub;
  ASSERT_TRUE(pub.Publish("live/o2"));
  pub.Room()->SetUseTimestamp(true);
  pub.PushMetaData(testing::player::Packet(18, script("onMetaData", 1), 0));
  AVPacket* seq = Video(true, 12, 0);
  seq->Payload[1] = 0;
  pub.PushVideo(seq);

  Client c(port);
  c.Send(std::string("\x03live/o2\0", 9));
  auto room = AllRoom().Find("live/o2");
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 1; }));
  std::string want = scriptMessage(script("onMetaData", 1));
  EXPECT_EQ(c.ReadN(want.size()), want);

  pub.PushVideo(testing::player::Packet(9, {0x17, 0x01, 0, 0, 0}, 40));
  EXPECT_EQ(readMedia(c).payload.size(), 12u);  // the video header
  EXPECT_EQ(readMedia(c).payload, std::string("\x17\x01\0\0\0", 5));
  pub.PushMetaData(testing::player::Packet(18, script("onCuePoint", 3), 60));  // not kept, not sent
  pub.PushMetaData(testing::player::Packet(18, script("onMetaData", 2), 60));
  pub.PushVideo(testing::player::Packet(9, {0x27, 0x01, 0, 0, 0}, 80));
  // The next bytes on the link must be the second onMetaData; had onCuePoint been sent, it would
  // stand here and the comparison would fail.
  want = scriptMessage(script("onMetaData", 2));
  EXPECT_EQ(c.ReadN(want.size()), want);
  // The key frame pushed at 40 is sent as 1, so the frame at 80 becomes 1 + (80 - 40) = 41.
  Media m = readMedia(c);
  EXPECT_EQ(m.cmd, CMD_VIDEO);
  EXPECT_EQ(m.ts, 41u);  // on the edge's timeline, which starts with the key frame at 1
  EXPECT_EQ(m.payload, std::string("\x27\x01\0\0\0", 5));
  pub.Close();
  EXPECT_TRUE(c.ReadToClose());
}

TEST(BareOrigin, AuthRequestsAreAnswered) {
  const unsigned short port = OriginPort();
  struct Case {
    const char* name;
    bool refuse;  // a sign check that refuses "bad" is installed
    std::string body;
    std::uint8_t result;
  };
  // The sign is the text between the first comma and the next: "id1,good,bad" gives "good".
  // Without a comma the origin refuses before it asks any hook.
  const Case cases[] = {
      {"no check installed", false, "id1,bad", kAuthAccepted},
      {"no comma", false, "id1", kAuthRefused},
      {"empty sign passes an empty list", false, "id1,", kAuthAccepted},
      {"refused sign", true, "id1,bad", kAuthRefused},
      {"accepted sign", true, "id1,good", kAuthAccepted},
      {"sign ends at the next comma", true, "id1,good,bad", kAuthAccepted},
  };
  for (const Case& k : cases) {
    AuthHooks.Clear();
    if (k.refuse) AuthHooks.AddHook([](const std::string& s) { return s == "bad" ? Error::New("refused") : Error(); });
    Client c(port);
    c.Send(EncodeRequest(CMD_AUTH, k.body));
    // The reply echoes the whole body, sign included, not only the id.
    std::string want = EncodeAuthReply(k.result, k.body);
    EXPECT_EQ(c.ReadN(want.size()), want) << k.name;
  }
  // A hook left behind would also judge the players of later tests, one of which expects an
  // acceptance.
  AuthHooks.Clear();
}

TEST(BareOrigin, ConnectionsThatEnd) {
  const unsigned short port = OriginPort();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two end because handle returns false, the third because the decoder reports an error
  // once the body outgrows its bound.
  const Case cases[] = {
      {"second subscribe", std::string("\x03live/o2\0\x03live/o2\0", 18)},
      {"unknown command", std::string("\x09\0", 2)},
      {"body without 0x00 past the bound", std::string("\x04") + std::string(kMaxBareMessage + 1, 'x')},
  };
  for (const Case& k : cases) {
    Client c(port, 5000);
    c.Send(k.bytes);
    EXPECT_TRUE(c.ReadToClose()) << k.name;
  }
  EXPECT_TRUE(WaitFor([] { return !AllRoom().Find("live/o2"); }));
}

TEST(BareOrigin, SubscriberLeavesWithItsConnection) {
  const unsigned short port = OriginPort();
  Client c(port);
  c.Send(std::string("\x03live/quiet\0", 12));
  // Subscribing is enough to make the room, but not at once, so Find may still return null on
  // early polls.
  ASSERT_TRUE(WaitFor([] {
    auto r = AllRoom().Find("live/quiet");
    return r && r->SubscriberCount() == 1;
  }));
  c.Close();
  // Nobody publishes: without the connection's end closing it, the subscriber
  // would wait for a packet that never comes.
  EXPECT_TRUE(WaitFor([] { return !AllRoom().Find("live/quiet"); }));
}

TEST(BareOrigin, SummaryReportsAndRequests) {
  const unsigned short port = OriginPort();
  Client c(port);
  c.Send(EncodeRequest(CMD_SUMMARY, "{not json"));  // ignored; the connection stays
  ServerSummary s;
  // The origin replaces this with the address of the connection, so an edge cannot report under
  // another's name.
  s.Address = "somewhere else";
  s.CPUUsage = 12.5;
  c.Send(EncodeRequest(CMD_SUMMARY, ToJSON(s)));
  const std::string addr = localAddr(c);
  ASSERT_TRUE(WaitFor([&] {
    auto snap = Summary().Snapshot();
    return snap.Children && snap.Children->contains(addr);
  }));
  auto child = Summary().Snapshot().Children->at(addr);
  EXPECT_EQ(child.Address, addr);
  EXPECT_EQ(child.CPUUsage, 12.5);
  // A wait of its own, since the origin counts the edge only after its report has been stored;
  // onSummary would miss an edge not yet counted.
  ASSERT_TRUE(WaitFor([] { return SlaveCount() == 1; }));

  onSummary(true);
  EXPECT_EQ(c.ReadN(2), std::string("\x05\x01", 2));
  onSummary(false);
  EXPECT_EQ(c.ReadN(2), std::string("\x05\x00", 2));
  c.Close();
  // Leaves no edge behind, as the exact counts in these tests need.
  EXPECT_TRUE(WaitFor([] { return SlaveCount() == 0; }));
}

// An edge that appears while the summary is already watched is asked to
// report at once.
TEST(BareOrigin, EdgeKnownWhileWatchedIsAskedToReport) {
  const unsigned short port = OriginPort();
  std::promise<void> added;
  asio::co_spawn(
      IoContext(),
      [&]() -> asio::awaitable<void> {
        co_await Summary().Add();
        added.set_value();
      },
      asio::detached);
  // Watching must have begun before the edge reports, because the origin checks for it only at a
  // connection's first valid report.
  added.get_future().wait();
  Client c(port);
  c.Send(EncodeRequest(CMD_SUMMARY, ToJSON(ServerSummary{})));
  EXPECT_EQ(c.ReadN(2), std::string("\x05\x01", 2));
  c.Close();
  EXPECT_TRUE(WaitFor([] { return SlaveCount() == 0; }));
  std::promise<void> done;
  asio::co_spawn(
      IoContext(),
      [&]() -> asio::awaitable<void> {
        // Balances the Add above, so that the summary does not stay watched for later tests.
        co_await Summary().Done();
        done.set_value();
      },
      asio::detached);
  done.get_future().wait();
}

TEST(BareOrigin, AuthFloodFromAnEdgeThatNeverReads) {
  const unsigned short port = OriginPort();
  Client c(port, 3000, 64 << 10);
  // Each reply carries the 1003-byte body back, so about 65 unread replies fill the 64 KiB control
  // backlog, past which the origin stops reading this link.
  const std::string req = EncodeRequest(CMD_AUTH, "id," + std::string(1000, 's'));
  int fd = c.Socket().native_handle();
  std::size_t sent = 0;
  auto quietSince = std::chrono::steady_clock::now();
  // Send until the origin has stopped taking requests for a while.
  while (sent < (256u << 20) && std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(500)) {
    // MSG_DONTWAIT makes a full socket buffer return at once instead of blocking the test, and
    // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      // Only a request taken whole counts as progress; a partial send does not restart the 500 ms.
      if (static_cast<std::size_t>(n) == req.size()) quietSince = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // What the socket buffers hold, and no more: the origin waits for replies
  // to be read before it reads further requests.
  EXPECT_LT(sent, 64u << 20);
  // It still serves others meanwhile.
  Client other(port);
  other.Send(EncodeRequest(CMD_AUTH, "x,y"));
  EXPECT_EQ(other.ReadN(6), EncodeAuthReply(kAuthAccepted, "x,y"));
}

}  // namespace
}  // namespace halvec::cluster
