#pragma once
// The client side of RTMP for players and publishers: the simple handshake,
// chunk encoding of the few messages a client sends, and a chunk reader that
// keeps only what a load client needs. Media bodies are never reassembled: the
// reader hands out each message's first bytes (the measurement stamp) and its
// length, so a player costs a few hundred bytes however large the key frames are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvec/base/error.h"
#include "plugins/rtmp/wire/amf.h"

namespace halvec::bench {

inline constexpr std::size_t kHandshakeSize = 1536;
// First bytes of a media body a reader passes on.
inline constexpr std::size_t kMediaPeek = 32;
// Command and control bodies above this are skipped instead of decoded.
inline constexpr std::size_t kMaxCommandBody = 1 << 20;

inline const Error ErrRTMPChunkSize = Error::New("rtmp chunk size out of range");
inline const Error ErrRTMPHandshake = Error::New("rtmp handshake: server version is not 3");

// C0 and C1 of the simple handshake: version 3, time 0, zero version field, and
// random bytes.
std::vector<std::uint8_t> ClientHello();

// Appends msg as chunks of chunkSize payload bytes: a format 0 chunk, then format
// 3 chunks; the extended timestamp follows every header when ts >= 0xFFFFFF.
void AppendMessage(std::vector<std::uint8_t>& out, std::uint32_t csid, std::uint8_t type, std::uint32_t streamID,
                   std::uint32_t ts, std::span<const std::uint8_t> payload, std::uint32_t chunkSize);

// Command payloads (AMF0).
std::vector<std::uint8_t> ConnectCommand(const std::string& app, const std::string& tcURL, bool publisher);
std::vector<std::uint8_t> CreateStreamCommand(double txn);
std::vector<std::uint8_t> PlayCommand(double txn, const std::string& stream);
std::vector<std::uint8_t> PublishCommand(double txn, const std::string& stream);
std::vector<std::uint8_t> MetaDataMessage(double width, double height, double fps, double videoKbps, double audioKbps);
// Control payloads.
std::vector<std::uint8_t> Uint32Payload(std::uint32_t v);
std::vector<std::uint8_t> UserControlPayload(std::uint16_t event, std::span<const std::uint8_t> data);

// A decoded command: name, transaction id and the values after it.
struct Command {
  std::string Name;
  double Txn = 0;
  std::vector<rtmp::AMFObject> Args;
};
std::pair<Command, Error> ParseCommand(std::span<const std::uint8_t> body);
// The "code" of the first object argument that has one (onStatus), or "".
std::string StatusCode(const Command& c);

// What a reader reports. Control (types 1-7) and command or data messages
// (15-20) come whole; audio and video as their first bytes and full length.
class RtmpHandler {
 public:
  virtual ~RtmpHandler() = default;
  virtual void OnControl(std::uint8_t type, std::span<const std::uint8_t> body) = 0;
  virtual void OnCommand(std::uint8_t type, std::uint32_t streamID, std::span<const std::uint8_t> body) = 0;
  virtual void OnMedia(std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> head,
                       std::uint32_t length) = 0;
};

class RtmpReader {
 public:
  explicit RtmpReader(RtmpHandler& h) : h_(h) {}
  // Consumes all of in, calling the handler as messages complete. Applies Set
  // Chunk Size and Abort itself. An error is final.
  Error Put(std::span<const std::uint8_t> in);
  std::uint32_t ChunkSize() const { return chunkSize_; }

 private:
  struct Stream {
    std::uint32_t ts = 0, delta = 0, length = 0, streamID = 0;
    std::uint8_t type = 0;
    bool ext = false;        // the header carried an extended timestamp
    bool inMessage = false;  // a message has begun and not completed
    std::uint32_t got = 0;   // payload bytes of the message so far
    std::uint8_t peekLen = 0;
    std::array<std::uint8_t, kMediaPeek> peek{};
    std::vector<std::uint8_t> body;  // control and command messages only
  };
  enum class Phase : std::uint8_t { Basic, BasicExt, Header, Payload };

  Stream& stream(std::uint32_t csid);
  Error headerDone();
  Error complete(Stream& s);

  RtmpHandler& h_;
  Phase phase_ = Phase::Basic;
  std::uint8_t fmt_ = 0;
  std::uint32_t csid_ = 0;
  std::array<std::uint8_t, 16> hdr_{};
  std::size_t have_ = 0, need_ = 0;
  std::size_t left_ = 0;  // payload bytes of the current chunk
  Stream* cur_ = nullptr;
  std::uint32_t chunkSize_ = 128;
  std::array<std::unique_ptr<Stream>, 64> low_{};
  std::unordered_map<std::uint32_t, std::unique_ptr<Stream>> high_;
};

}  // namespace halvec::bench
