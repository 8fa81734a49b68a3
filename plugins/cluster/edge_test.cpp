#include "plugins/cluster/edge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "halvec/summary/summary.h"
#include "halvec/testing/io_environment.h"
#include "halvec/testing/media.h"
#include "halvec/testing/test_client.h"
#include "plugins/cluster/bare.h"
#include "plugins/cluster/origin.h"

namespace halvec::cluster {
namespace {

using halvec::testing::http::WaitFor;
using halvec::testing::media::LogCapture;
using halvec::testing::media::TestSubscriber;
using tcp = asio::ip::tcp;

// An origin played by the test: accepts one connection at a time and speaks
// raw bytes on it.
class FakeOrigin {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so an edge may
  // connect before Accept is called.
  FakeOrigin() : acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  tcp::endpoint Endpoint() const { return acc_.local_endpoint(); }

  void Accept() {
    sock_ = std::make_unique<tcp::socket>(ioc_);
    acc_.accept(*sock_);
    // After five seconds without data recv fails, which makes Read return {0, ""} and Closed
    // return false instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(sock_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // One edge message: cmd, body, 0x00 ("" and cmd 0 when the link closed).
  std::pair<std::uint8_t, std::string> Read() {
    // Plain recv, so that the receive timeout ends a wait for an edge that
    // sends nothing (Asio's blocking reads would poll for ever).
    std::size_t n;
    // One recv may bring part of a request or several at once. What follows the first 0x00 stays
    // in buf_ for the next call, which may then return without touching the socket.
    while ((n = buf_.find('\0')) == std::string::npos) {
      char tmp[4096];
      ssize_t got = ::recv(sock_->native_handle(), tmp, sizeof tmp, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {0, ""};
      buf_.append(tmp, static_cast<std::size_t>(got));
    }
    std::string m = buf_.substr(0, n);
    buf_.erase(0, n + 1);
    return {static_cast<std::uint8_t>(m[0]), m.substr(1)};
  }
  void Send(const std::string& bytes) { asio::write(*sock_, asio::buffer(bytes)); }
  void SendMedia(std::uint8_t type, std::uint32_t ts, const std::string& payload) {
    auto h = MediaHead(type, ts, static_cast<std::uint32_t>(payload.size()));
    Send(std::string(h.begin(), h.end()) + payload);
  }
  // True when the edge closed the link.
  bool Closed() {
    // Bytes still unread are thrown away until the end of the stream shows, so no Read should
    // follow this call.
    for (;;) {
      char c;
      ssize_t got = ::recv(sock_->native_handle(), &c, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) continue;
      // A reset counts as closed too: TCP may send one in place of an orderly end when a socket is
      // closed with data unread.
      return got == 0 || errno == ECONNRESET;
    }
  }
  void Close() { sock_->close(); }

 private:
  // Never run, as only synchronous calls are made on it. Declared first so that it is destroyed
  // after the acceptor and socket that use it.
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::unique_ptr<tcp::socket> sock_;
  std::string buf_;
};

// Makes onSubscribe the only subscribe hook while it lives. It must exist before a player starts,
// since the hook dials whatever Master holds then; clearing at the end keeps later subscribers
// from starting pulls.
struct EdgeHook {
  EdgeHook(const std::string& master) {
    SetMaster(master);
    OnSubscribeHooks.Clear();
    OnSubscribeHooks.AddHook(onSubscribe);
  }
  ~EdgeHook() { OnSubscribeHooks.Clear(); }
};

// The lengths are given because the data holds zero bytes, at which a plain literal would be cut.
const std::string kVideoHeader("\x17\x00\x00\x00\x00\x01\x64\x00", 8);
const std::string kAudioHeader("\xAF\x00\x12\x10", 4);

TEST(BareEdge, PullPublishesForwardsSignsAndClosesRefusedPlayers) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  TestSubscriber first("id1");
  first.out.Sign = "sig1";
  first.Start(IoContext(), "live/e1");

  origin.Accept();
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_SUBSCRIBE, std::string("live/e1")));
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("id1,sig1")));
  auto room = AllRoom().Find("live/e1");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Info().Type, "Receiver");

  // A player that joins the pulled stream later is checked as well.
  TestSubscriber late("id2");
  late.out.Sign = "sig2";
  late.Start(IoContext(), "live/e1");
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("id2,sig2")));
  ASSERT_TRUE(WaitFor([&] { return room->SubscriberCount() == 2; }));

  origin.SendMedia(9, 0, kVideoHeader);
  origin.SendMedia(8, 0, kAudioHeader);
  origin.SendMedia(9, 40, std::string("\x17\x01\x00\x00\x00\xAA", 6));
  origin.SendMedia(9, 80, std::string("\x27\x01", 2));  // too short: dropped
  origin.SendMedia(9, 80, std::string("\x27\x01\x00\x00\x00\xBB", 6));
  ASSERT_TRUE(WaitFor([&] { return room->Info().VideoInfo.PacketCount == 2; }));  // the header is not counted
  EXPECT_TRUE(room->VideoTag());
  EXPECT_TRUE(room->AudioTag());

  origin.Send(EncodeAuthReply(kAuthRefused, "nobody,x"));  // no such player: nothing changes
  origin.Send(EncodeAuthReply(kAuthAccepted, "id1,sig1"));
  origin.Send(EncodeAuthReply(kAuthRefused, "id2,sig2"));
  EXPECT_TRUE(WaitFor([&] { return late.finished.load(); }));
  EXPECT_FALSE(first.finished.load());
  EXPECT_EQ(room->SubscriberCount(), 1u);

  // A payload length past the bound ends the pull and with it the room.
  origin.Send(std::string("\x02\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 9));
  EXPECT_TRUE(WaitFor([&] { return first.finished.load(); }));
  EXPECT_TRUE(origin.Closed());
  EXPECT_TRUE(room->Closed());
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

std::string onMetaData(char tag) {
  return std::string("\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09", 21) + tag;
}

std::string scriptMessage(const std::string& body) {
  std::string m(ScriptMessageSize(body.size()), '\0');
  PutScriptMessage({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()},
                   reinterpret_cast<std::uint8_t*>(m.data()));
  return m;
}

std::string payloadOf(const PacketRef& p) { return p ? std::string(p->Payload.begin(), p->Payload.end()) : "none"; }

// The origin's onMetaData becomes the edge room's, as a publisher's does: kept
// for the players that join later, who get it ahead of the media, and
// replaced by a new one.
TEST(BareEdge, ScriptDataIsTheRoomsMetaData) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  TestSubscriber first("m1");
  first.Start(IoContext(), "live/e5");
  origin.Accept();
  EXPECT_EQ(origin.Read().first, CMD_SUBSCRIBE);
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("m1,")));
  auto room = AllRoom().Find("live/e5");
  ASSERT_TRUE(room);

  origin.Send(scriptMessage(onMetaData('1')));
  origin.Send(std::string(1, char(kCmdScript)) + "b2=N" + '\0');  // no base64: passed over
  origin.SendMedia(9, 0, kVideoHeader);
  origin.SendMedia(9, 40, std::string("\x17\x01\x00\x00\x00\xAA", 6));
  ASSERT_TRUE(WaitFor([&] { return room->Info().VideoInfo.PacketCount == 1; }));
  EXPECT_EQ(payloadOf(room->MetaData()), onMetaData('1'));
  EXPECT_EQ(room->MetaData()->Type, 18);

  std::mutex mu;  // guards types, written on the player's strand
  std::vector<std::uint8_t> types;
  TestSubscriber later("m2");
  later.out.WantsMetaData = true;
  later.out.SendHandler = [&](std::span<const SendPacket> batch, SendDone done) {
    std::lock_guard lk(mu);
    for (const auto& sp : batch) types.push_back(sp.Packet->Type);
    done(Error());
  };
  later.Start(IoContext(), "live/e5");
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("m2,")));
  auto seen = [&] {
    std::lock_guard lk(mu);
    return types;
  };
  // The description, then the cached group from its key frame.
  ASSERT_TRUE(WaitFor([&] { return seen().size() >= 3; }));
  EXPECT_EQ(seen(), (std::vector<std::uint8_t>{18, 9, 9}));

  origin.Send(scriptMessage(onMetaData('2')));
  ASSERT_TRUE(WaitFor([&] { return seen().size() >= 4; }));
  EXPECT_EQ(seen().back(), 18);
  EXPECT_EQ(payloadOf(room->MetaData()), onMetaData('2'));

  room->Cancel();
  EXPECT_TRUE(origin.Closed());
  EXPECT_TRUE(WaitFor([&] { return first.finished.load() && later.finished.load(); }));
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

TEST(BareEdge, RoomClosedHereClosesThePullLink) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  TestSubscriber player("p1");
  player.Start(IoContext(), "live/e2");
  origin.Accept();
  EXPECT_EQ(origin.Read().first, CMD_SUBSCRIBE);
  // A player without a sign is still put to the origin; the comma is always sent, so the body is
  // "p1,".
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p1,")));
  auto room = AllRoom().Find("live/e2");
  ASSERT_TRUE(room);
  // The pull is blocked in a read at this point. Cancelling the room triggers the DoneCallback,
  // which closes the socket on the link's strand and so ends that read.
  room->Cancel();
  EXPECT_TRUE(origin.Closed());
  EXPECT_TRUE(WaitFor([&] { return player.finished.load(); }));
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

TEST(BareEdge, OriginGoneEndsThePull) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  TestSubscriber player("p1");
  player.Start(IoContext(), "live/e3");
  origin.Accept();
  EXPECT_EQ(origin.Read().first, CMD_SUBSCRIBE);
  // The auth request may still be unread, so the edge can see an end of file or a reset; readPull
  // leaves on either.
  origin.Close();
  EXPECT_TRUE(WaitFor([&] { return player.finished.load(); }));
  EXPECT_TRUE(WaitFor([] { return !AllRoom().Find("live/e3"); }));
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

TEST(BareEdge, SignsThatWouldSplitARequestAreNotSent) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  TestSubscriber good("g1");
  good.out.Sign = "fine";
  good.Start(IoContext(), "live/e4");
  origin.Accept();
  EXPECT_EQ(origin.Read().first, CMD_SUBSCRIBE);
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("g1,fine")));
  auto room = AllRoom().Find("live/e4");
  TestSubscriber bad("b1");
  // 13 bytes: "x", 0x00, 0x03 and the ten of "live/other". Sent as it stands, it would end the
  // auth request at "b1,x" and leave 0x03 "live/other" as a second request.
  bad.out.Sign = std::string("x\0\x03live/other", 13);
  bad.Start(IoContext(), "live/e4");
  // Waiting here puts the refusal before the next player's start, so anything sent for b1 would be
  // read ahead of n1's request.
  EXPECT_TRUE(WaitFor([&] { return bad.finished.load(); }));
  TestSubscriber next("n1");
  next.out.Sign = "ok";
  next.Start(IoContext(), "live/e4");
  // The next request on the link is the next player's: nothing of the bad sign went out.
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("n1,ok")));
  room->Cancel();
  // The players' tasks use them until they return.
  EXPECT_TRUE(WaitFor([&] { return good.finished.load() && next.finished.load(); }));
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

// A player's verdict, awaited on a strand of its own as a player would.
struct AskedVerdict {
  AskedVerdict(std::string path, std::string addr, std::string sign, AccessAction action = AccessAction::Play) {
    req.Action = action;
    req.StreamPath = std::move(path);
    req.Protocol = "http-flv";
    req.ClientAddr = std::move(addr);
    req.Sign = std::move(sign);
    asio::co_spawn(
        NewStrand(),
        [this]() -> asio::awaitable<void> {
          Error e = co_await OriginVerdict(req);
          std::lock_guard lk(mu);
          result = e;
        },
        asio::detached);
  }
  std::optional<Error> Get() {
    std::lock_guard lk(mu);
    return result;
  }
  AccessRequest req;
  std::mutex mu;
  std::optional<Error> result;
};

// A player is held until the origin answers for it, refused or admitted as the
// origin says; an admitted player that joins is not asked about again.
TEST(BareEdge, PlayersAreHeldForTheOriginsVerdict) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  AskedVerdict refused("live/v1", "p1", "bad");
  origin.Accept();
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_SUBSCRIBE, std::string("live/v1")));
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p1,bad")));
  AskedVerdict admitted("live/v1", "p2", "good");
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p2,good")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(refused.Get());  // no answer yet: still held
  EXPECT_FALSE(admitted.Get());
  EXPECT_EQ(PullsInProgress(), 1u);

  origin.Send(EncodeAuthReply(kAuthRefused, "p1,bad"));
  origin.Send(EncodeAuthReply(kAuthAccepted, "p2,good"));
  ASSERT_TRUE(WaitFor([&] { return refused.Get() && admitted.Get(); }));
  EXPECT_EQ(refused.Get()->Text(), "refused by the origin");
  EXPECT_FALSE(*admitted.Get());

  TestSubscriber p2("p2");
  p2.out.Sign = "good";
  p2.out.Access = std::make_shared<AccessRequest>(admitted.req);  // as a player keeps its admission
  p2.Start(IoContext(), "live/v1");
  TestSubscriber other("p3");
  other.out.Sign = "s3";
  other.Start(IoContext(), "live/v1");
  // The next request is the unasked subscriber's: p2's sign is not sent twice.
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p3,s3")));

  // The first media takes the pull out of those in progress.
  origin.SendMedia(9, 0, kVideoHeader);
  EXPECT_TRUE(WaitFor([] { return PullsInProgress() == 0; }));

  // Anything but a play is not the origin's to decide: no pull, no request.
  AskedVerdict publish("live/v9", "p9", "", AccessAction::Publish);
  ASSERT_TRUE(WaitFor([&] { return publish.Get().has_value(); }));
  EXPECT_FALSE(*publish.Get());
  EXPECT_EQ(PullCount(), 1u);
  // Addresses and signs that would split a request are refused here, unsent.
  for (auto [id, sign] : {std::pair<std::string, std::string>{"a,b", "s"}, {"a", std::string("x\0y", 3)}}) {
    AskedVerdict bad("live/v1", id, sign);
    ASSERT_TRUE(WaitFor([&] { return bad.Get().has_value(); }));
    EXPECT_EQ(bad.Get()->Text(), "the sign cannot be sent to the origin");
  }
  AllRoom().Find("live/v1")->Cancel();
  EXPECT_TRUE(WaitFor([&] { return p2.finished.load() && other.finished.load(); }));
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

// The origin answers players in any order. One address asking twice at once
// with different signs (two plays on one connection) gets each verdict for
// its own sign, whichever reply comes first.
TEST(BareEdge, RepliesOutOfOrderReachTheirOwnRequest) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  AskedVerdict good("live/v2", "p1", "good");
  origin.Accept();
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_SUBSCRIBE, std::string("live/v2")));
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p1,good")));
  AskedVerdict bad("live/v2", "p1", "bad");
  EXPECT_EQ(origin.Read(), std::make_pair(CMD_AUTH, std::string("p1,bad")));

  origin.Send(EncodeAuthReply(kAuthRefused, "p1,bad"));
  ASSERT_TRUE(WaitFor([&] { return bad.Get().has_value(); }));
  EXPECT_EQ(bad.Get()->Text(), "refused by the origin");
  EXPECT_FALSE(good.Get());  // still held: the refusal was not its own
  origin.Send(EncodeAuthReply(kAuthAccepted, "p1,good"));
  ASSERT_TRUE(WaitFor([&] { return good.Get().has_value(); }));
  EXPECT_FALSE(*good.Get());
  AllRoom().Find("live/v2")->Cancel();
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0; }));
}

// The link failing while a player waits ends the wait with a refusal.
TEST(BareEdge, OriginGoneRefusesHeldPlayers) {
  FakeOrigin origin;
  EdgeHook hook(origin.Addr());
  AskedVerdict held("live/v2", "p1", "s");
  origin.Accept();
  EXPECT_EQ(origin.Read().first, CMD_SUBSCRIBE);
  EXPECT_EQ(origin.Read().first, CMD_AUTH);
  origin.Close();
  ASSERT_TRUE(WaitFor([&] { return held.Get().has_value(); }));
  EXPECT_EQ(held.Get()->Text(), "the origin did not answer");
  EXPECT_TRUE(WaitFor([] { return PullCount() == 0 && PullsInProgress() == 0; }));
}

TEST(BareEdge, ControlLinkReportsOnRequest) {
  Summary().Start();
  FakeOrigin origin;
  // Only the log lines take the address from Master here; readMaster dials the endpoint it is
  // given.
  SetMaster(origin.Addr());
  LogCapture log;
  asio::co_spawn(NewStrand(), readMaster(origin.Endpoint()), asio::detached);
  origin.Accept();
  // One report at once.
  auto [cmd, body] = origin.Read();
  EXPECT_EQ(cmd, CMD_SUMMARY);
  EXPECT_FALSE(FromJSON(body).second) << body;
  // Needs no wait: readMaster logs this line before it sends the report just read.
  EXPECT_TRUE(log.Contains("connect to master " + origin.Addr() + " reporting"));

  origin.Send(std::string("\x07\x05\x01", 3));  // a stray byte, then a start request
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(origin.Read().first, CMD_SUMMARY);
  EXPECT_EQ(origin.Read().first, CMD_SUMMARY);
  // onReport waits a second before each report, so two take about 2 seconds. The 1500 ms bound
  // leaves slack for timing, yet fails if the first comes without its wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(Summary().Running());
  // Stops the summary; the report loop notices at its next tick, so a report may still be on its
  // way when the origin closes.
  origin.Send(std::string("\x05\x00", 2));
  EXPECT_TRUE(WaitFor([] { return !Summary().Running(); }));
  EXPECT_TRUE(log.Contains("receive summary request from master"));

  origin.Close();
  ASSERT_TRUE(WaitFor([&] { return log.Contains("reconnect to master " + origin.Addr() + " after "); }));
  int seconds = 0;
  // The marker " after " has 7 characters, so at + 7 is where the number begins, and stoi stops at
  // the blank before "seconds". With no matching line, seconds stays 0 and fails the check below.
  for (auto& l : log.Lines()) {
    auto at = l.find(" after ");
    if (l.find("reconnect to master") != std::string::npos && at != std::string::npos)
      seconds = std::stoi(l.substr(at + 7));
  }
  EXPECT_GE(seconds, 5);
  EXPECT_LE(seconds, 9);
}

}  // namespace
}  // namespace halvec::cluster
