#include "halvec/packet_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace halvec {
namespace {

// The queue with its indices, kept as a subscriber keeps them: the producer
// writes at tail, the consumer reads from head. Entries carry their sequence
// number as timestamp, so that any entry read out of place shows.
struct Queue {
  explicit Queue(std::uint32_t start) : head(start), tail(start), next(0) {}

  void Push(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ring.ForWrite(tail, current) = SendPacket{next++, nullptr};
      ++tail;
      segments.insert(current);
    }
  }
  // Reads n entries and gives their segments back; false when one is out of place.
  bool Take(std::size_t n) {
    bool inOrder = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (ring.At(head + static_cast<std::uint32_t>(i)).Timestamp != read++) inOrder = false;
    }
    ring.Consumed(head, head + static_cast<std::uint32_t>(n));
    head += static_cast<std::uint32_t>(n);
    return inOrder;
  }

  PacketQueue ring;
  QueueSegment* current = nullptr;
  std::uint32_t head, tail;
  std::uint32_t next;
  std::uint32_t read = 0;
  std::set<QueueSegment*> segments;  // every segment the producer wrote into
};

struct Step {
  std::size_t push, take;
};

TEST(PacketQueue, EntriesComeOutInOrder) {
  constexpr std::uint32_t kNearWrap = 0u - 100u;  // 100 below 2^32, where the indices wrap to 0
  struct Case {
    std::string name;
    std::uint32_t start;
    std::vector<Step> steps;
  } cases[] = {
      {"from zero, one at a time", 0, {{1, 1}, {1, 1}, {1, 1}}},
      {"a full queue, then empty", 0, {{kSubscriberQueueSize, kSubscriberQueueSize}}},
      {"bursts across segment ends", 10, {{100, 30}, {500, 570}, {63, 0}, {1, 64}}},
      {"full across the wrap of the indices", kNearWrap, {{kSubscriberQueueSize, kSubscriberQueueSize}, {300, 300}}},
      {"the wrap inside a segment", kNearWrap + 70, {{64, 64}, {65, 1}, {0, 64}}},
      {"full again and again", 5, {{kSubscriberQueueSize, 1000}, {1000, kSubscriberQueueSize}}},
  };
  for (const auto& c : cases) {
    Queue q(c.start);
    for (const Step& s : c.steps) {
      q.Push(s.push);
      ASSERT_LE(q.tail - q.head, kSubscriberQueueSize) << c.name;
      EXPECT_TRUE(q.Take(s.take)) << c.name;
    }
    EXPECT_EQ(q.read, q.next) << c.name;
  }
}

// A consumer that keeps up gives each segment back as the producer leaves it,
// and the producer's next segment is that one: two segments for ever.
TEST(PacketQueue, KeepingUpCyclesTwoSegments) {
  for (std::uint32_t start : {0u, 37u, 0u - 200u}) {
    Queue q(start);
    for (int i = 0; i < 10000; ++i) {
      q.Push(1);
      ASSERT_TRUE(q.Take(1)) << start;
    }
    EXPECT_LE(q.segments.size(), 2u) << start;
  }
}

// A consumer that falls behind holds the segments that span what waits, and
// no more once it has caught up.
TEST(PacketQueue, CatchingUpGivesSegmentsBack) {
  Queue q(0);
  q.Push(kSubscriberQueueSize);
  EXPECT_GE(q.segments.size(), kSubscriberQueueSize / QueueSegment::kEntries);
  ASSERT_TRUE(q.Take(kSubscriberQueueSize));
  q.segments.clear();
  for (int i = 0; i < 1000; ++i) {
    q.Push(1);
    ASSERT_TRUE(q.Take(1));
  }
  EXPECT_LE(q.segments.size(), 2u);
}

}  // namespace
}  // namespace halvec
