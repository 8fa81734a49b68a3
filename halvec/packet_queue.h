#pragma once
// A subscriber's queue of packets: one producer (the room's fan-out) that
// never waits and one consumer (the drain on Play's strand), over segments
// that circulate through a shared free list. The indices are the caller's: it
// keeps them beside its other state (see SubscriberCore), and the queue holds
// only the storage.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "halvec/pool/packet.h"

namespace halvec {

// The subscriber queue's capacity, in packets.
inline constexpr std::size_t kSubscriberQueueSize = 1024;

// The queue's storage: segments of 64 entries, taken when the producer reaches
// them and given back when the consumer leaves them, so that a subscriber that
// keeps up holds one or two segments (about 2 KiB), not all 1 024 entries. A
// segment the consumer gives back waits as the subscriber's spare for the
// producer's next one; others go to a shared free list. Neither side allocates
// once the list has what the busiest moment needed.
struct QueueSegment {
  static constexpr std::uint32_t kEntries = 64;
  SendPacket entries[kEntries];
  QueueSegment* next = nullptr;  // in the free list
};

class SegmentFreeList {
 public:
  // Enough for a few hundred subscribers that keep up, made once at start so
  // that the first bursts of a new server allocate nothing either.
  static constexpr int kPrefilled = 256;
  SegmentFreeList();
  SegmentFreeList(const SegmentFreeList&) = delete;
  SegmentFreeList& operator=(const SegmentFreeList&) = delete;

  // A free segment; a new one only when the list is empty.
  QueueSegment* Take();
  // Never allocates: the list runs through the segments themselves.
  void Give(QueueSegment* s);

  // The process-wide list that every queue draws from.
  static SegmentFreeList& Shared();

 private:
  std::mutex mu_;  // guards free_
  QueueSegment* free_ = nullptr;
};

class PacketQueue {
 public:
  // More slots than a full queue can span (1 024 entries touch at most 17
  // segments), so a slot is never reused while the consumer still reads it.
  // A power of two, so that the slot of an index survives its wrap at 2^32.
  static constexpr std::uint32_t kSlots = 32;
  static_assert(kSubscriberQueueSize / QueueSegment::kEntries + 1 < kSlots);

  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  // Gives every segment it holds back to the shared list.
  ~PacketQueue();

  // Producer: the entry for index t (the next one after every written index).
  // `current` is the producer's own copy of the segment it writes, kept where
  // the caller keeps the indices, so that no slot is read per entry. A new
  // segment starts at every multiple of 64 (the first index, 0, is one); the
  // consumer never gives back the segment the tail is in, only segments that
  // lie wholly before it.
  SendPacket& ForWrite(std::uint32_t t, QueueSegment*& current) {
    if (t % QueueSegment::kEntries == 0 || !current) {
      QueueSegment* s = spare_.exchange(nullptr, std::memory_order_acq_rel);
      if (!s) s = SegmentFreeList::Shared().Take();
      slots_[slotOf(t)].store(s, std::memory_order_release);
      current = s;
    }
    return current->entries[t % QueueSegment::kEntries];
  }

  // Consumer: an entry the producer has published.
  SendPacket& At(std::uint32_t h) {
    return slots_[slotOf(h)].load(std::memory_order_acquire)->entries[h % QueueSegment::kEntries];
  }

  // Consumer: gives back the segments that lie wholly before `to`, having read up to it from `from`.
  void Consumed(std::uint32_t from, std::uint32_t to) {
    constexpr std::uint32_t kSegmentMask = (1u << 26) - 1;  // 2^32 / 64 segment numbers
    for (std::uint32_t seg = from / QueueSegment::kEntries; seg != to / QueueSegment::kEntries;
         seg = (seg + 1) & kSegmentMask) {
      QueueSegment* s = slots_[seg % kSlots].exchange(nullptr, std::memory_order_acq_rel);
      if (!s) continue;
      QueueSegment* none = nullptr;
      if (!spare_.compare_exchange_strong(none, s, std::memory_order_acq_rel)) SegmentFreeList::Shared().Give(s);
    }
  }

 private:
  static std::uint32_t slotOf(std::uint32_t index) { return (index / QueueSegment::kEntries) % kSlots; }

  std::atomic<QueueSegment*> slots_[kSlots] = {};
  std::atomic<QueueSegment*> spare_{nullptr};
};

}  // namespace halvec
