// Packet records circulate through their pool without allocating once made.

#include "halvec/pool/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

    g_allocations = 0;
    g_counting = true;
    for (AVPacket* p : taken) p->Recycle();
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(packetpool::FreeRecords(), available + extra);

    // And taken again, none is made anew.
    g_counting = true;
    for (std::size_t i = 0; i < available + extra; ++i) taken[i] = NewAVPacket(8);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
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

}  // namespace
}  // namespace halvec
