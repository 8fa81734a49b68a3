/*
 * Checks how a player is admitted and how its batches are written. In the admission case a
 * loopback server's handler calls AdmitPlayer and, if let in, SetUpPlayer; the handler and the
 * auth hook record what they saw under one mutex and the test compares it after the response. The
 * writer cases put FakeLink in place of a connection: the test sets outcomes in a Calls record,
 * Send drives Build, Start and, for a write that has to wait, Rest, and the counts are read back.
 * Comparing scratch addresses shows whether the memory went back to its pool.
 */
#include "halvec/http_player.h"

#include <gtest/gtest.h>

#include <boost/asio/associated_allocator.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "halvec/hook.h"
#include "halvec/pool/scratch_pool.h"
#include "halvec/testing/loopback_server.h"
#include "halvec/testing/test_client.h"

namespace halvec {
namespace {

namespace asio = boost::asio;

const Error ErrBuild = Error::New("build failed");
const Error ErrWrite = Error::New("write failed");

// A connection that does what the case says and records what it was asked.
struct FakeLink {
  // Kept outside the link, which holds a pointer to it: the writer is handed its own FakeLink, and
  // the case still sets outcomes and reads counts through this record.
  struct Calls {
    Error buildErr;
    bool startEnds = true;
    Error startErr;
    int builds = 0;
    int starts = 0;
    std::size_t started = 0;  // entries of the list Start was given
    // Compared as an address and not read through, since the scratch may be back in the pool by
    // then.
    const net::WriteScratch* built = nullptr;
    std::function<void(Error)> rest;  // the pending write's completion
  };
  Calls* c;

  Error Build(std::span<const SendPacket> batch, net::WriteScratch& s) {
    ++c->builds;
    c->built = &s;
    // One buffer more than there are packets, so a batch of 2 makes a list of 3 and the size Start
    // sees cannot be mistaken for the batch's own.
    s.bufs.assign(batch.size() + 1, asio::const_buffer());
    return c->buildErr;
  }
  bool Start(std::span<asio::const_buffer> bufs, Error& err) {
    ++c->starts;
    c->started = bufs.size();
    err = c->startErr;
    return c->startEnds;
  }
  template <typename H>
  void Rest(H&& h) {
    // The wait runs in the writer's recycled memory.
    static_assert(std::is_same_v<asio::associated_allocator_t<std::decay_t<H>>, WriteAllocator<>>);
    // Storing the handler completes nothing: the write stays pending until the case calls rest
    // itself.
    c->rest = std::forward<H>(h);
  }
};

// The scratch the pool hands out next is the one given back last.
const net::WriteScratch* nextScratch() {
  // Taking and giving back at once leaves the pool as it was, so asking does not change what the
  // next write gets.
  auto s = net::ScratchPool<net::WriteScratch>::Take();
  const net::WriteScratch* p = s.get();
  net::ScratchPool<net::WriteScratch>::Give(std::move(s));
  return p;
}

// The sign goes to the auth hooks before anything else; a refused one is 403
// with an empty body, an admitted one reaches the subscriber with the fields
// every player sets.
TEST(AdmitPlayer, SignCheckThenSubscriberFields) {
  halvec::testing::http::IoThreads io;
  struct Seen {
    bool admitted = false;
    std::string remote, id, type, sign;
    bool abortSet = false;
  };
  std::mutex mu;
  std::vector<std::string> hookSigns;
  std::optional<Seen> seen;
  // The hook and the handler may run on another thread than the test, so both take mu. An empty
  // Error admits the player.
  AuthHooks.AddHook([&](const std::string& sign) {
    std::lock_guard lk(mu);
    hookSigns.push_back(sign);
    return sign == "bad" ? Error::New("sign is wrong") : Error();
  });
  halvec::testing::LoopbackServer server([&](http::Response& w, http::Request& r) -> asio::awaitable<void> {
    // Filled as a local and published in one assignment below, so the mutex is not held across the
    // co_await.
    Seen s;
    auto access = co_await AdmitPlayer(w, r, "http-flv", "live/test");
    s.admitted = access != nullptr;
    s.remote = r.RemoteAddr;
    if (access) {
      OutputStream sub;
      SetUpPlayer(sub, w, r, "FLV", std::move(access));
      s.id = sub.SubscriberInfo.ID;
      s.type = sub.SubscriberInfo.Type;
      s.sign = sub.Sign;
      s.abortSet = static_cast<bool>(sub.AbortSend);
    }
    std::lock_guard lk(mu);
    seen = s;
    co_return;
  });
  ASSERT_NE(server.Port(), 0);

  // In the second target %2B decodes to a plus sign and the first of the two sign parameters
  // counts, so the hook is given "a+b". With no query the hook is still asked, with an empty sign.
  struct Case {
    const char* target;
    const char* hookSign;  // what the hook is given
    unsigned status;
  } cases[] = {
      {"/live/test.flv?sign=bad", "bad", 403},
      {"/live/test.flv?x=1&sign=a%2Bb&sign=c", "a+b", 200},
      {"/live/test", "", 200},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      hookSigns.clear();
      seen.reset();
    }
    halvec::testing::http::Client cl(server.Port());
    cl.Send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    auto res = cl.Read();
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result_int(), c.status) << c.target;
    EXPECT_EQ(res->body(), "") << c.target;
    std::lock_guard lk(mu);
    // Comparing the whole list also proves that the hook ran once per request.
    EXPECT_EQ(hookSigns, std::vector<std::string>{c.hookSign}) << c.target;
    ASSERT_TRUE(seen) << c.target;
    const bool admitted = c.status == 200;
    EXPECT_EQ(seen->admitted, admitted) << c.target;
    if (!admitted) continue;
    // The client's own end of the connection is the server's remote address, whatever port the
    // system picked.
    EXPECT_EQ(seen->remote, "127.0.0.1:" + std::to_string(cl.Socket().local_endpoint().port())) << c.target;
    EXPECT_EQ(seen->id, seen->remote) << c.target;
    EXPECT_EQ(seen->type, "FLV") << c.target;
    EXPECT_EQ(seen->sign, c.hookSign) << c.target;
    EXPECT_TRUE(seen->abortSet) << c.target;
  }
  // The hook captures locals of this case by reference, so it must leave the global list before
  // they go.
  AuthHooks.Clear();
}

TEST(PlayerWriter, WriteEndedAtOnceOrByBuildError) {
  struct Case {
    const char* name;
    Error buildErr;
    Error startErr;
    int starts;
  } cases[] = {
      {"the socket takes it all", Error(), Error(), 1},
      {"the socket fails at once", Error(), ErrWrite, 1},
      {"the batch cannot be laid out", ErrBuild, Error(), 0},
  };
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  // Both entries point at the one packet that p holds, so p has to outlive the sends.
  const SendPacket batch[] = {{1, p.get()}, {2, p.get()}};
  for (const auto& c : cases) {
    FakeLink::Calls calls;
    calls.buildErr = c.buildErr;
    calls.startErr = c.startErr;
    PlayerWriter<FakeLink> w(FakeLink{&calls});
    int dones = 0;
    Error got;
    w.Send(batch, [&](Error e) {
      ++dones;
      got = e;
    });
    EXPECT_EQ(dones, 1) << c.name << ": done before Send returns";
    // A Build error wins, because Start is then not called and its outcome plays no part.
    EXPECT_EQ(got, c.buildErr ? c.buildErr : c.startErr) << c.name;
    EXPECT_EQ(calls.starts, c.starts) << c.name;
    if (c.starts) {
      EXPECT_EQ(calls.started, 3u) << c.name << ": the list Build made";
    }
    EXPECT_FALSE(calls.rest) << c.name;
    EXPECT_EQ(nextScratch(), calls.built) << c.name << ": scratch given back";
  }
}

TEST(PlayerWriter, WriteThatWaitsKeepsItsScratchUntilItEnds) {
  for (const Error& end : {Error(), ErrWrite}) {
    FakeLink::Calls calls;
    // Start now reports an unfinished write, which makes Send hand its completion to Rest and
    // return.
    calls.startEnds = false;
    PlayerWriter<FakeLink> w(FakeLink{&calls});
    PacketRef p = PacketRef::Adopt(NewAVPacket(8));
    const SendPacket batch[] = {{1, p.get()}};
    int dones = 0;
    Error got;
    w.Send(batch, [&](Error e) {
      ++dones;
      got = e;
    });
    EXPECT_EQ(dones, 0);
    ASSERT_TRUE(calls.rest);
    // The pool must offer another scratch here; offering this one would let a second write
    // overwrite buffers still in use.
    EXPECT_NE(nextScratch(), calls.built) << "held while the write waits";
    calls.rest(end);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(got, end);
    EXPECT_EQ(nextScratch(), calls.built);

    // The next batch takes the same scratch again.
    calls.startEnds = true;
    w.Send(batch, [&](Error) { ++dones; });
    EXPECT_EQ(dones, 2);
    EXPECT_EQ(calls.builds, 2);
  }
}

}  // namespace
}  // namespace halvec
