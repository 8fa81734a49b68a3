#pragma once
// Media packets and their pool. Every holder of a packet (a header slot, the
// first-screen cache, each queued SendPacket, the producer until it hands the
// packet over) owns one share; the last share returns payload and record to
// their pools.

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include "halvec/pool/slice.h"

namespace halvec {

struct AVPacket {
  std::uint32_t Timestamp = 0;
  std::uint8_t Type = 0;  // FLV tag type: 8 audio, 9 video
  bool IsAACSequence = false;
  bool IsADTS = false;
  std::uint8_t VideoFrameType = 0;
  bool IsAVCSequence = false;
  Slice Payload;  // the FLV tag body
  std::atomic<std::int32_t> RefCount{0};

  bool IsKeyFrame() const { return VideoFrameType == 1 || VideoFrameType == 4; }

  // Adds n shares.
  void AddRef(std::int32_t n = 1) { RefCount.fetch_add(n, std::memory_order_relaxed); }
  // Gives one share back; the last one returns the payload and the record to their pools.
  void Recycle();

  // A form of the payload that a protocol writes alike to every player (RTMP:
  // a message's chunks after its first chunk header), made once by the first
  // writer that asks for it, with make(Slice&), and shared by the others until
  // the packet goes back to its pool. `key` names the form; a packet holds one.
  // make may leave the slice empty (no room for the copy). Empty when it did,
  // while another thread makes it, or when the packet holds another form: the
  // caller then writes the payload its own way. The payload must not change
  // once a form is asked for.
  template <class Make>
  std::span<const std::uint8_t> SharedForm(std::uint32_t key, Make&& make) {
    std::uint8_t state = formState_.load(std::memory_order_acquire);
    if (state == kFormNone && formState_.compare_exchange_strong(state, kFormMaking, std::memory_order_acquire)) {
      formKey_ = key;
      make(form_);
      formState_.store(kFormReady, std::memory_order_release);
      return form_.Span();
    }
    if (state == kFormReady && formKey_ == key) return form_.Span();
    return {};
  }

 private:
  static constexpr std::uint8_t kFormNone = 0, kFormMaking = 1, kFormReady = 2;
  std::atomic<std::uint8_t> formState_{kFormNone};
  std::uint32_t formKey_ = 0;
  Slice form_;
};

// A packet from the pool with Type set, Timestamp and flags cleared, and one
// share, the caller's. The caller sets Payload.
AVPacket* NewAVPacket(std::uint8_t type);

// An owning reference: one share of a packet.
class PacketRef {
 public:
  PacketRef() noexcept = default;
  // Takes over a share the caller owns.
  static PacketRef Adopt(AVPacket* p) noexcept { return PacketRef(p); }
  // Takes a new share of p.
  static PacketRef Share(AVPacket* p) noexcept {
    if (p) p->AddRef();
    return PacketRef(p);
  }
  PacketRef(const PacketRef& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  PacketRef(PacketRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PacketRef& operator=(PacketRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PacketRef() { reset(); }

  void reset() noexcept {
    if (p_) std::exchange(p_, nullptr)->Recycle();
  }
  // Hands the share to the caller.
  AVPacket* release() noexcept { return std::exchange(p_, nullptr); }
  AVPacket* get() const noexcept { return p_; }
  AVPacket* operator->() const noexcept { return p_; }
  AVPacket& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PacketRef(AVPacket* p) noexcept : p_(p) {}
  AVPacket* p_ = nullptr;
};

// One packet as queued for one subscriber, with that subscriber's timestamp.
// A queued SendPacket owns one share of Packet.
struct SendPacket {
  std::uint32_t Timestamp = 0;
  AVPacket* Packet = nullptr;

  // Gives the packet's share back.
  void Recycle() {
    if (Packet) std::exchange(Packet, nullptr)->Recycle();
  }
};

namespace packetpool {
// Records now free in the packet pool (for tests and statistics).
std::size_t FreeRecords();
// Records the pool has ever made; those not free are in use.
std::size_t MadeRecords();
}  // namespace packetpool

}  // namespace halvec
