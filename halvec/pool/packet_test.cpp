// Packet records circulate through their pool without allocating once made.

#include "halvec/pool/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "halvec/testing/count_allocations.h"

namespace halvec {
namespace {

// More records in flight at once than ever before (a burst, a slow player, a
// key frame that empties the first-screen cache) come back to the pool on the
// per-packet path: giving them back must not allocate.
TEST(PacketPool, RecordsComeBackWithoutAllocating) {
  for (std::size_t extra : {1u, 100u, 5000u}) {
    SCOPED_TRACE(extra);
    std::size_t available = packetpool::FreeRecords();
    std::vector<AVPacket*> taken;
    taken.reserve(available + extra);
    for (std::size_t i = 0; i < available + extra; ++i) taken.push_back(NewAVPacket(9));
    EXPECT_EQ(packetpool::FreeRecords(), 0u);

    EXPECT_EQ(allocationsDuring([&] {
                for (AVPacket* p : taken) p->Recycle();
              }),
              0);
    EXPECT_EQ(packetpool::FreeRecords(), available + extra);

    // And taken again, none is made anew.
    EXPECT_EQ(allocationsDuring([&] {
                for (std::size_t i = 0; i < available + extra; ++i) taken[i] = NewAVPacket(8);
              }),
              0);
    for (AVPacket* p : taken) p->Recycle();
  }
}

// A shared packet goes back once, with the last share.
TEST(PacketPool, LastShareReturnsTheRecord) {
  AVPacket* p = NewAVPacket(8);
  std::size_t before = packetpool::FreeRecords();
  p->AddRef(2);
  p->Recycle();
  p->Recycle();
  EXPECT_EQ(packetpool::FreeRecords(), before);
  p->Recycle();
  EXPECT_EQ(packetpool::FreeRecords(), before + 1);
}

// Writers on many threads ask for a packet's shared form at once: it is made
// exactly once, every caller gets either that form or nothing (and writes the
// payload its own way), and the form goes with the packet's last share.
TEST(PacketPool, SharedFormIsMadeOnceAndGoesWithThePacket) {
  for (int round = 0; round < 50; ++round) {
    AVPacket* p = NewAVPacket(9);
    p->Payload = GetSlice(100);
    std::atomic<int> made{0};
    std::atomic<int> gotForm{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&] {
        auto form = p->SharedForm(7, [&](Slice& out) {
          made++;
          out = GetSlice(3);
          out[0] = 1, out[1] = 2, out[2] = 3;
        });
        if (form.empty()) return;
        gotForm++;
        if (form.size() != 3 || form[0] != 1 || form[2] != 3) wrong = true;
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_GE(gotForm.load(), 1);
    EXPECT_FALSE(wrong.load());
    // Another form of the same packet is not made: the packet holds one.
    EXPECT_TRUE(p->SharedForm(8, [&](Slice&) { made++; }).empty());
    EXPECT_EQ(made.load(), 1);
    p->Recycle();
  }
  // A recycled record starts without a form, and a make that finds no room
  // leaves none.
  AVPacket* q = NewAVPacket(9);
  EXPECT_TRUE(q->SharedForm(7, [](Slice&) {}).empty());
  EXPECT_TRUE(q->SharedForm(7, [](Slice& out) { out = GetSlice(1); }).empty());
  q->Recycle();
}

}  // namespace
}  // namespace halvec
