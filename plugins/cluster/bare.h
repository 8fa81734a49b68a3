#pragma once
// The bare protocol between an edge and its origin, as plain codecs over bytes.
//
// Edge to origin, every message: a command byte, a body without 0x00, 0x00.
// Origin to edge: media packets (command, 4-byte timestamp, 4-byte length,
// payload), auth replies (4, result, the request's body and its 0x00),
// summary requests (5, 1 or 0) and script data (6, the body in base64, 0x00).
// Decoders take whatever bytes have arrived, consume what they can and say
// when a message is complete.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "halvec/base/error.h"
#include "halvec/pool/slice.h"

namespace halvec::cluster {

inline constexpr std::uint8_t CMD_AUDIO = 1;
inline constexpr std::uint8_t CMD_VIDEO = 2;
inline constexpr std::uint8_t CMD_SUBSCRIBE = 3;
inline constexpr std::uint8_t CMD_AUTH = 4;
inline constexpr std::uint8_t CMD_SUMMARY = 5;
// The stream's description (an FLV script tag body, onMetaData) for a pull
// link: the origin sends the one its room keeps before the media and again
// whenever the publisher sends a new one.
inline constexpr std::uint8_t kCmdScript = 6;

inline constexpr std::uint8_t kAuthAccepted = 1;
inline constexpr std::uint8_t kAuthRefused = 2;

// The largest media payload and the longest 0x00-terminated body taken from a
// peer. Both are announced or delimited by the peer alone, so without a bound
// one connection could make this process take any amount of memory.
inline constexpr std::size_t kMaxBareMessage = 16u << 20;

inline const Error ErrBareBodyTooLong = Error::New("bare body too long");
inline const Error ErrBarePayloadTooLong = Error::New("bare payload too long");

// The 9-byte head of a media message: type - 7, timestamp, payload length.
inline constexpr std::size_t kMediaHeadSize = 9;
std::array<std::uint8_t, kMediaHeadSize> MediaHead(std::uint8_t flvType, std::uint32_t timestamp, std::uint32_t length);

// An edge's message: cmd, body, 0x00. The body must not contain 0x00.
std::string EncodeRequest(std::uint8_t cmd, std::string_view body);
// The reply to an auth request whose body (without its 0x00) was `body`.
std::string EncodeAuthReply(std::uint8_t result, std::string_view body);
// 5 and 1 (start reporting) or 0 (stop).
std::array<std::uint8_t, 2> EncodeSummaryRequest(bool start);

// A script-data message: 6, the body in base64, 0x00. Edges of earlier
// builds skip a command byte they do not know on its own and read on from
// the next byte; base64 holds no byte that is a command code or 0x00, so they
// pass over the whole message one byte at a time and nothing of it is taken
// for media or an auth reply.
std::size_t ScriptMessageSize(std::size_t bodySize);
// Writes the message for `body` into `out`, which holds ScriptMessageSize bytes.
void PutScriptMessage(std::span<const std::uint8_t> body, std::uint8_t* out);

// Reads edge-to-origin messages.
class RequestDecoder {
 public:
  struct Result {
    std::size_t Consumed = 0;
    bool Complete = false;  // Cmd() and Body() hold a message until the next Put
    Error Err{};            // the connection is unusable from here
  };

  Result Put(std::span<const std::uint8_t> in);
  std::uint8_t Cmd() const { return cmd_; }
  const std::string& Body() const { return body_; }
  // The message completed was a summary report longer than kMaxSummaryReport:
  // its bytes were passed over, not kept, and Body() is empty.
  bool Oversize() const { return skipping_; }

 private:
  bool haveCmd_ = false;
  bool skipping_ = false;
  bool complete_ = false;
  std::uint8_t cmd_ = 0;
  std::string body_;
};

// Whether JSON text nests arrays and objects deeper than `depth` (brackets
// inside strings do not count). A parser builds one node per level, so the
// depth is checked before it runs.
bool JSONDepthOver(std::string_view json, std::size_t depth);

// Reads origin-to-edge messages. On a control link only summary requests
// mean anything; on a pull link media packets, auth replies and script data.
// Any other byte is skipped on its own.
class ReplyDecoder {
 public:
  enum class Link { Control, Pull };
  enum class Kind { None, Media, AuthReply, SummaryRequest, Script };
  struct Result {
    std::size_t Consumed = 0;
    Kind Got = Kind::None;  // the message completed by this call
    Error Err{};
  };

  explicit ReplyDecoder(Link link) : link_(link) {}

  Result Put(std::span<const std::uint8_t> in);

  // While a payload is being read: what of it is still to come, which a
  // caller may fill straight from its socket and then report with Filled.
  std::span<std::uint8_t> PayloadSpace();
  Result Filled(std::size_t n);

  // The last message completed (valid until the next Put or Filled): its
  // FLV tag type (8 audio, 9 video, 18 script data), a media packet's
  // timestamp, and the payload of media or the decoded body of script data.
  std::uint8_t FLVType() const { return cmd_ == kCmdScript ? 18 : cmd_ + 7; }
  std::uint32_t Timestamp() const { return ts_; }
  Slice TakePayload() { return std::move(payload_); }
  std::uint8_t AuthResult() const { return arg_; }
  const std::string& AuthBody() const { return body_; }  // without its 0x00
  bool SummaryStart() const { return arg_ == 1; }

 private:
  enum class State { Cmd, Head, Payload, Arg, Body, Script };
  Result begin(std::uint8_t cmd);
  Result finishHead();
  Result finishScript();

  Link link_;
  State state_ = State::Cmd;
  std::uint8_t cmd_ = 0;
  std::uint8_t arg_ = 0;
  std::array<std::uint8_t, 8> head_{};
  std::size_t headLen_ = 0;
  std::uint32_t ts_ = 0;
  Slice payload_;
  std::size_t filled_ = 0;
  std::string body_;
};

}  // namespace halvec::cluster
