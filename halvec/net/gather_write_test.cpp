#include "halvec/net/gather_write.h"
#include "halvec/pool/scratch_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvec::net {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// A gather list over pieces of the given sizes, each filled with its own byte
// pattern, and the bytes it stands for.
struct List {
  std::vector<std::string> pieces;
  std::vector<asio::const_buffer> bufs;
  std::string bytes;

  explicit List(const std::vector<std::size_t>& sizes) {
    pieces.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string p(sizes[i], '\0');
      for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>('a' + (i * 7 + k) % 26);
      bytes += p;
      pieces.push_back(std::move(p));
    }
    for (const auto& p : pieces) bufs.emplace_back(p.data(), p.size());
  }
};

std::vector<std::size_t> repeat(std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); }

// Reads `n` bytes from `fd` (blocking), slowly when asked, so that the writer
// meets a full socket.
std::string readAll(int fd, std::size_t n, bool slow) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ssize_t r = ::read(fd, buf, slow ? 1000 : sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

void smallSendBuffer(Socket& s) {
  int size = 4096;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

TEST(GatherWrite, WholeListArrivesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool slowReader;  // the socket fills: the rest waits for it
  } cases[] = {
      {"three pieces and an empty one", {5, 0, 1, 300}, false},
      {"more buffers than one system call takes", repeat(1500, 7), false},
      {"a video frame in 512-byte chunks",
       [] {
         std::vector<std::size_t> s;
         for (int i = 0; i < 65; ++i) s.insert(s.end(), {1, 512});
         return s;
       }(),
       false},
      {"a megabyte to a slow reader", repeat(700, 1500), true},
      {"a few large pieces to a slow reader", {300000, 1, 250000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    if (c.slowReader) smallSendBuffer(a);
    List list(c.sizes);
    std::string got;
    std::thread reader([&] { got = readAll(b.native_handle(), list.bytes.size(), c.slowReader); });

    GatherWriter w;
    boost::system::error_code ec;
    bool ended = w.Start(a, list.bufs, ec);
    bool handled = false;
    std::size_t written = 0;
    if (!ended) {
      w.Rest(a, [&](boost::system::error_code e, std::size_t n) {
        handled = true;
        ec = e;
        written = n;
      });
      io.run();
      EXPECT_TRUE(handled);
      EXPECT_EQ(written, list.bytes.size());
    }
    EXPECT_FALSE(ec) << ec.message();
    reader.join();
    EXPECT_EQ(got.size(), list.bytes.size());
    EXPECT_TRUE(got == list.bytes);
    if (c.slowReader) {
      EXPECT_FALSE(ended);  // a full socket: the rest went out asynchronously
    } else {
      EXPECT_TRUE(ended);
    }
  }
}

TEST(GatherWrite, SendNowSkipsWhatWasWritten) {
  // The skip lands inside a buffer, on a boundary, and past empty buffers.
  List list({10, 0, 20, 5});
  for (std::size_t skip : {0u, 3u, 10u, 11u, 30u, 34u, 35u}) {
    SCOPED_TRACE(skip);
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    boost::system::error_code ec;
    EXPECT_EQ(SendNow(a.native_handle(), list.bufs, skip, ec), list.bytes.size() - skip);
    EXPECT_FALSE(ec);
    a.close();
    EXPECT_EQ(readAll(b.native_handle(), list.bytes.size() - skip, false), list.bytes.substr(skip));
  }
}

TEST(GatherWrite, PeerGoneIsAnError) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  b.close();
  List list({100, 200});
  GatherWriter w;
  boost::system::error_code ec;
  EXPECT_TRUE(w.Start(a, list.bufs, ec));  // no SIGPIPE either: the test would die
  EXPECT_EQ(ec, boost::system::errc::broken_pipe);
}

TEST(GatherWrite, PeerGoneWhileWaitingEndsTheRest) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  smallSendBuffer(a);
  List list(repeat(100, 10000));
  GatherWriter w;
  boost::system::error_code ec;
  ASSERT_FALSE(w.Start(a, list.bufs, ec));
  bool handled = false;
  w.Rest(a, [&](boost::system::error_code e, std::size_t n) {
    handled = true;
    ec = e;
    EXPECT_LT(n, list.bytes.size());
  });
  asio::post(io, [&] { b.close(); });
  io.run();
  EXPECT_TRUE(handled);
  EXPECT_TRUE(ec);
}

struct Counted {
  static inline std::atomic<int> made{0};
  Counted() { ++made; }
  std::unique_ptr<Counted> poolNext;
};

TEST(ScratchPool, ScratchIsReusedOnItsThreadAndNoneIsLost) {
  using Pool = ScratchPool<Counted>;
  // One thread: the same scratch again and again.
  auto a = Pool::Take();
  Counted* first = a.get();
  Pool::Give(std::move(a));
  auto again = Pool::Take();
  EXPECT_EQ(again.get(), first) << "the scratch given back last comes back first";
  Pool::Give(std::move(again));
  const int made = Counted::made.load();

  // Writes that start on one thread and end on another, as a write that had
  // to wait may: a thread keeps only so many spares, the rest reach the
  // others through the shared list.
  asio::io_context one, other;
  auto g1 = asio::make_work_guard(one);
  auto g2 = asio::make_work_guard(other);
  std::thread t1([&] { one.run(); }), t2([&] { other.run(); });
  auto on = [](asio::io_context& io, auto f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  for (int round = 0; round < 1000; ++round) {
    std::unique_ptr<Counted> t;
    on(round % 3 ? one : other, [&] { t = Pool::Take(); });
    on(round % 2 ? one : other, [&] { Pool::Give(std::move(t)); });
  }
  const int drifted = Counted::made.load() - made;
  EXPECT_LE(drifted, static_cast<int>(2 * Pool::kPerThread)) << "one write at a time, 1000 rounds";

  // When the threads end, their spares go to the shared list: every scratch
  // made can be taken again without making one.
  g1.reset();
  g2.reset();
  t1.join();
  t2.join();
  const int all = Counted::made.load();
  std::vector<std::unique_ptr<Counted>> taken;
  for (int i = 0; i < all; ++i) taken.push_back(Pool::Take());
  EXPECT_EQ(Counted::made.load(), all) << "a scratch was lost with its thread";
  for (auto& t : taken) Pool::Give(std::move(t));
}

}  // namespace
}  // namespace halvec::net
