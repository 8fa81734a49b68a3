#include "halvec/pool/packet.h"

#include <mutex>
#include <vector>

namespace halvec {
namespace {

struct PacketPool {
  std::mutex mu;  // guards free
  std::vector<AVPacket*> free;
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
  if (!p) p = new AVPacket;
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
  auto& pl = pool();
  std::lock_guard lk(pl.mu);
  pl.free.push_back(this);
}

std::size_t packetpool::FreeRecords() {
  auto& pl = pool();
  std::lock_guard lk(pl.mu);
  return pl.free.size();
}

}  // namespace halvec
