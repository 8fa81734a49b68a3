#pragma once
// The messages a connection sends by name ("Send Chunk Size Message", ...):
// one small builder per name checks the parameter and encodes the message,
// and NetConnection::SendMessage writes what it built.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/pool/packet.h"
#include "plugins/rtmp/wire/amf.h"

namespace halvec::rtmp {

inline const Error ErrSendMessageNoExist = Error::New("send message no exist");

// The parameter of SendMessage: exactly one kind per message name.
using SendArgMap = std::map<std::string, std::any>;  // "Send Play Message"
using SendArg = std::variant<std::monostate, std::uint32_t, std::uint64_t, double, AMFObjects, SendArgMap, SendPacket>;

// What the builders read of their connection.
struct SendContext {
  std::string_view name;                        // the message's name, for errors
  const std::atomic<std::uint32_t>& streamID;   // the message stream of stream events
  std::chrono::steady_clock::time_point start;  // ping requests carry the time since
};

// What a message name gives: a message to write, an audio or video packet
// to send, or the error that refused the parameter.
struct OutgoingMessage {
  Error err;
  std::uint8_t type = 0;
  std::uint32_t streamID = 0;
  std::vector<std::uint8_t> payload{};  // {}: results built as {.err = ...} leave it empty without a warning
  std::uint32_t newChunkSize = 0;       // "Send Chunk Size Message": the size from the next message on
  const SendPacket* av = nullptr;       // points into the parameter
  bool isAudio = false;
  bool isFirst = false;
};

// Builds the message named c.name from `args`; ErrSendMessageNoExist when no
// message has that name.
OutgoingMessage BuildSendMessage(const SendArg& args, const SendContext& c);

}  // namespace halvec::rtmp
