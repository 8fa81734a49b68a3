/*
 * Keeps spare queue segments on a mutex-guarded stack, from which queues draw and to which their
 * destructor returns what they hold.
 */
#include "halvec/packet_queue.h"

namespace halvec {

SegmentFreeList::SegmentFreeList() {
  for (int i = 0; i < kPrefilled; ++i) Give(new QueueSegment);
}

QueueSegment* SegmentFreeList::Take() {
  {
    // The lock ends with this block, so allocating a segment below holds up no other thread.
    std::lock_guard lk(mu_);
    if (QueueSegment* s = free_) {
      free_ = s->next;
      return s;
    }
  }
  return new QueueSegment;
}

void SegmentFreeList::Give(QueueSegment* s) {
  std::lock_guard lk(mu_);
  s->next = free_;
  free_ = s;
}

SegmentFreeList& SegmentFreeList::Shared() {
  static auto* list = new SegmentFreeList;  // segments may come back while the process exits
  return *list;
}

PacketQueue::~PacketQueue() {
  // Only storage goes back: entries keep any packet shares they hold.
  for (auto& slot : slots_) {
    if (QueueSegment* s = slot.exchange(nullptr)) SegmentFreeList::Shared().Give(s);
  }
  if (QueueSegment* s = spare_.exchange(nullptr)) SegmentFreeList::Shared().Give(s);
}

}  // namespace halvec
