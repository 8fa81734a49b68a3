#include "halvec/pool/packet.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace halvec {
namespace {

struct PacketPool {
  std::mutex mu;  // guards free and made
  std::vector<AVPacket*> free;
  std::size_t made = 0;  // records ever made; free has room for all of them
};

PacketPool& pool() {
  static PacketPool* p = new PacketPool;  // records live as long as the process
  return *p;
}

}  // namespace

AVPacket* NewAVPacket(std::uint8_t type) {
  AVPacket* p = nullptr;
  {
    auto& pl = pool();
    std::lock_guard lk(pl.mu);
    if (!pl.free.empty()) {
      p = pl.free.back();
      pl.free.pop_back();
    }
  }
  if (!p) {
    p = new AVPacket;
    // Room for the new record in the free list now, while we allocate anyway:
    // otherwise the list grows inside Recycle, on the per-packet path, the
    // first time more records come back at once than ever before.
    auto& pl = pool();
    std::lock_guard lk(pl.mu);
    if (++pl.made > pl.free.capacity()) pl.free.reserve(std::max(pl.made, 2 * pl.free.capacity()));
  }
  p->Type = type;
  p->Timestamp = 0;
  p->IsAACSequence = false;
  p->IsADTS = false;
  p->VideoFrameType = 0;
  p->IsAVCSequence = false;
  p->RefCount.store(1, std::memory_order_relaxed);
  return p;
}

void AVPacket::Recycle() {
  if (RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Payload.Reset();
  form_.Reset();
  formState_.store(kFormNone, std::memory_order_relaxed);
  auto& pl = pool();
  std::lock_guard lk(pl.mu);
  pl.free.push_back(this);
}

std::size_t packetpool::FreeRecords() {
  auto& pl = pool();
  std::lock_guard lk(pl.mu);
  return pl.free.size();
}

std::size_t packetpool::MadeRecords() {
  auto& pl = pool();
  std::lock_guard lk(pl.mu);
  return pl.made;
}

}  // namespace halvec
