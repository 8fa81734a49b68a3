#pragma once
// Helpers for tests that push packets through rooms: packet makers, a
// subscriber that records what it is sent, and a log capture.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/pool/packet.h"
#include "halvec/publisher.h"
#include "halvec/subscriber.h"

namespace halvec::testing::media {

// A video packet: frame type, AVC sequence header or NALU, timestamp.
inline AVPacket* Video(std::uint8_t frameType, bool sequenceHeader, std::uint32_t ts, std::size_t len = 16) {
  AVPacket* p = NewAVPacket(9);
  p->Timestamp = ts;
  p->Payload = GetSlice(len);
  std::memset(p->Payload.data(), 0, len);
  p->Payload[0] = static_cast<std::uint8_t>(frameType << 4 | 7);
  p->Payload[1] = sequenceHeader ? 0 : 1;
  return p;
}

inline AVPacket* Audio(const std::vector<std::uint8_t>& payload, std::uint32_t ts) {
  AVPacket* p = NewAVPacket(8);
  p->Timestamp = ts;
  p->Payload = SliceOf(payload);
  return p;
}

// A publisher of no kind in particular.
class TestPublisher : public InputStream {
 public:
  std::string KindName() const override { return "Test"; }
};

// A stream path of its own for each call, so that tests run in one process
// never meet in a room.
inline std::string UniquePath(std::string_view base) {
  static std::atomic<int> n{0};
  return "test/" + std::string(base) + std::to_string(++n);
}

struct Sent {
  std::uint32_t ts;      // timestamp the subscriber sends it with
  std::uint32_t roomTs;  // the packet's own timestamp
  std::uint8_t type;
  bool avcSequence;
  bool aacSequence;
};

// An OutputStream whose send handler records each packet and completes at once.
struct TestSubscriber {
  explicit TestSubscriber(std::string id) {
    out.SubscriberInfo.ID = std::move(id);
    out.SubscriberInfo.Type = "Test";
    out.SendHandler = [this](std::span<const SendPacket> batch, SendDone done) {
      for (const auto& sp : batch) {
        got.push_back(
            {sp.Timestamp, sp.Packet->Timestamp, sp.Packet->Type, sp.Packet->IsAVCSequence, sp.Packet->IsAACSequence});
      }
      batches++;
      done(failWith);
    };
  }

  void Start(asio::io_context& ioc, std::string path) { StartOn(asio::make_strand(ioc), std::move(path)); }
  // Plays on the given executor (a strand of another kind, or none).
  template <class Executor>
  void StartOn(const Executor& ex, std::string path) {
    asio::co_spawn(ex, Run(std::move(path)), asio::detached);
  }

  asio::awaitable<void> Run(std::string path) {
    result = co_await out.Play(std::move(path));
    finished = true;
  }

  OutputStream out;
  std::vector<Sent> got;
  std::size_t batches = 0;
  Error failWith;
  Error result;
  std::atomic<bool> finished{false};  // read by tests on other threads
};

// Replaces the log output for the lifetime of the capture.
class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<Capture>()), previous_(LogOutput()) { SetLogOutput(writer_); }
  ~LogCapture() { SetLogOutput(previous_); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(writer_->mu);
    return writer_->lines;
  }
  bool Contains(const std::string& text) const {
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Capture : Writer {
    std::mutex mu;
    std::vector<std::string> lines;
    Error Write(std::string_view line) override {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
      return Error();
    }
  };
  std::shared_ptr<Capture> writer_;
  std::shared_ptr<Writer> previous_;
};

}  // namespace halvec::testing::media
