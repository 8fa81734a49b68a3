// Arbitrary sequences of audio and video payloads (empty ones and one-byte key
// frames included) with arbitrary timestamps (steady steps, backward steps,
// leaps anywhere in 32 bits) pushed into a room while subscribers join, leave,
// fail or stall. When the room keeps the publisher's timestamps, no subscriber
// may see a track step backwards. When the room is closed and every subscription
// has ended, every packet record and payload buffer must be back in its pool.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/net/io.h"
#include "halvec/pool/packet.h"
#include "halvec/pool/slice.h"
#include "halvec/publisher.h"
#include "halvec/room.h"
#include "halvec/subscriber.h"

using namespace halvec;

namespace {

const Error ErrFuzzSend = Error::New("fuzz send failed");

class FuzzPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Fuzz"; }
};

// mode 0 completes at once, 1 fails its first batch, 2 holds each batch until told.
struct FuzzSubscriber {
  FuzzSubscriber(std::string id, int mode, bool ordered, asio::io_context& ioc)
      : mode(mode), ordered(ordered), strand(asio::make_strand(ioc)) {
    out.SubscriberInfo.ID = std::move(id);
    out.SubscriberInfo.Type = "Fuzz";
    out.SendHandler = [this](std::span<const SendPacket> batch, SendDone done) {
      for (const auto& sp : batch) {
        if (!sp.Packet || sp.Packet->RefCount.load() <= 0) std::abort();
        CheckOrder(*sp.Packet);
      }
      if (this->mode == 1) return done(ErrFuzzSend);
      if (this->mode == 2) {
        held.emplace(std::move(done));
        return;
      }
      done(Error());
    };
  }
  void Start(std::string path) {
    asio::co_spawn(
        strand,
        [this, path]() -> asio::awaitable<void> {
          co_await out.Play(path);
          finished = true;
        },
        asio::detached);
  }
  void Release() {
    asio::post(strand, [this] {
      if (held) {
        auto d = std::move(*held);
        held.reset();
        d(Error());
      }
    });
  }

  // The room's timestamps of what this subscriber is sent never go back on a
  // track; header packets carry timestamps of their own.
  void CheckOrder(const AVPacket& p) {
    if (!ordered || p.IsAVCSequence || p.IsAACSequence) return;
    std::optional<std::uint32_t>& last = p.Type == 8 ? lastAudio : lastVideo;
    if (last && static_cast<std::int32_t>(p.Timestamp - *last) < 0) std::abort();
    last = p.Timestamp;
  }

  int mode;
  bool ordered;
  std::optional<std::uint32_t> lastAudio;
  std::optional<std::uint32_t> lastVideo;
  asio::strand<asio::io_context::executor_type> strand;
  OutputStream out;
  std::optional<SendDone> held;
  bool finished = false;
};

struct Silence : Writer {
  Error Write(std::string_view) override { return Error(); }
};

constexpr std::size_t kWarmPackets = 16384;
constexpr std::size_t kMaxOps = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogOutput(std::make_shared<Silence>());
  std::vector<AVPacket*> warm;
  for (std::size_t i = 0; i < kWarmPackets; ++i) warm.push_back(NewAVPacket(8));
  for (AVPacket* p : warm) p->Recycle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context ioc;
  static unsigned long run = 0;
  // A poll that ran out of work leaves the context stopped.
  auto poll = [] {
    ioc.restart();
    ioc.poll();
  };
  auto pollOne = [] {
    ioc.restart();
    ioc.poll_one();
  };
  if (size < 1) return 0;

  std::size_t freeRecords = packetpool::FreeRecords();
  std::array<std::size_t, slicepool::kClasses> freeChunks;
  for (std::size_t c = 0; c < slicepool::kClasses; ++c) freeChunks[c] = slicepool::FreeChunks(c);

  std::string path = "fuzz/" + std::to_string(++run);
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };

  std::vector<std::unique_ptr<FuzzSubscriber>> subs;
  {
    auto pub = std::make_unique<FuzzPublisher>();
    std::uint8_t flags = next();
    if (!pub->Publish(path)) std::abort();
    if (flags & 1) pub->Room()->EnableFirstScreen();
    const bool ordered = flags & 2;
    if (ordered) pub->Room()->SetUseTimestamp(true);
    std::uint32_t ts = 0;

    for (std::size_t ops = 0; i < size && ops < kMaxOps; ++ops) {
      std::uint8_t op = next();
      switch (op % 8) {
        case 0:
        case 1: {
          std::size_t len = next() % 48;
          AVPacket* p = NewAVPacket(op % 8 == 0 ? 8 : 9);
          std::uint8_t step = next();
          if (step < 0xC0) {
            ts += step;  // steady, pauses, the same instant
          } else if (step < 0xF0) {
            ts -= step & 0x3F;  // backwards
          } else {
            ts = static_cast<std::uint32_t>(next()) << 24 | static_cast<std::uint32_t>(next()) << 16 |
                 static_cast<std::uint32_t>(next()) << 8 | next();  // anywhere
          }
          p->Timestamp = ts;
          p->Payload = GetSlice(len);
          for (std::size_t k = 0; k < len; ++k) p->Payload[k] = next();
          if (op % 8 == 0) pub->PushAudio(p);
          else pub->PushVideo(p);
          break;
        }
        case 2:
          poll();
          break;
        case 3:
          if (subs.size() < 6) {
            subs.push_back(
                std::make_unique<FuzzSubscriber>("s" + std::to_string(next() % 8), next() % 3, ordered, ioc));
            subs.back()->Start(path);
          }
          break;
        case 4:
          if (!subs.empty()) subs[next() % subs.size()]->out.Close();
          break;
        case 5:
          for (auto& s : subs) s->Release();
          break;
        case 6:
          if (op & 0x80) pub->Close();
          break;
        default:
          pollOne();
          break;
      }
    }
    pub->Close();
  }
  // Everything ends: subscribers that joined late wait in a new, unpublished
  // room until they are closed; held sends complete; every Play returns.
  for (int round = 0; round < 1000; ++round) {
    for (auto& s : subs) {
      s->out.Close();
      s->Release();
    }
    poll();
    bool all = true;
    for (auto& s : subs) all = all && s->finished;
    if (all) break;
  }
  for (auto& s : subs) {
    if (!s->finished) std::abort();
  }
  subs.clear();
  poll();
  IoContext().restart();
  IoContext().poll();

  if (packetpool::FreeRecords() != freeRecords) std::abort();
  for (std::size_t c = 0; c < slicepool::kClasses; ++c) {
    if (slicepool::FreeChunks(c) != freeChunks[c]) std::abort();
  }
  if (AllRoom().Find(path)) std::abort();
  return 0;
}
