#pragma once
// RTMP message records: the chunk header the chunk reader fills, the decoded
// form of every control, user-control and command message, and the encoders of
// the payloads the server sends. No I/O here: bodies in, records out, and back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/pool/slice.h"
#include "plugins/rtmp/wire/amf.h"

namespace halvec::rtmp {

// Message type ids.
inline constexpr std::uint8_t kRtmpMsgChunkSize = 1;
inline constexpr std::uint8_t kRtmpMsgAbort = 2;
inline constexpr std::uint8_t kRtmpMsgAck = 3;
inline constexpr std::uint8_t kRtmpMsgUserControl = 4;
inline constexpr std::uint8_t kRtmpMsgAckSize = 5;
inline constexpr std::uint8_t kRtmpMsgBandwidth = 6;
inline constexpr std::uint8_t kRtmpMsgEdge = 7;
inline constexpr std::uint8_t kRtmpMsgAudio = 8;
inline constexpr std::uint8_t kRtmpMsgVideo = 9;
inline constexpr std::uint8_t kRtmpMsgAmf3Metadata = 15;
inline constexpr std::uint8_t kRtmpMsgAmf3Shared = 16;
inline constexpr std::uint8_t kRtmpMsgAmf3Command = 17;
inline constexpr std::uint8_t kRtmpMsgAmf0Metadata = 18;
inline constexpr std::uint8_t kRtmpMsgAmf0Shared = 19;
inline constexpr std::uint8_t kRtmpMsgAmf0Command = 20;
inline constexpr std::uint8_t kRtmpMsgAggregate = 22;

// User-control event types.
inline constexpr std::uint16_t kRtmpUserStreamBegin = 0;
inline constexpr std::uint16_t kRtmpUserStreamEof = 1;
inline constexpr std::uint16_t kRtmpUserStreamDry = 2;
inline constexpr std::uint16_t kRtmpUserSetBufferLength = 3;
inline constexpr std::uint16_t kRtmpUserStreamIsRecorded = 4;
inline constexpr std::uint16_t kRtmpUserPingRequest = 6;
inline constexpr std::uint16_t kRtmpUserPingResponse = 7;

// Chunk streams the server writes on.
inline constexpr std::uint32_t kRtmpCsidControl = 2;
inline constexpr std::uint32_t kRtmpCsidVideo = 5;
inline constexpr std::uint32_t kRtmpCsidAudio = 6;
// Script data (the publisher's onMetaData), apart from the media so that it
// never breaks their chains of relative headers.
inline constexpr std::uint32_t kRtmpCsidData = 4;

// A timestamp field of this value means the extended timestamp holds the value.
inline constexpr std::uint32_t kExtendedTimestampMark = 0xFFFFFF;

struct ChunkBasicHeader {
  std::uint32_t ChunkStreamID = 0;
  std::uint8_t ChunkType = 0;  // format of the chunk read last on the stream
};

struct ChunkMessageHeader {
  std::uint32_t Timestamp = 0;  // as the wire carries it: a delta for formats 1 and 2
  std::uint32_t MessageLength = 0;
  std::uint8_t MessageTypeID = 0;
  std::uint32_t MessageStreamID = 0;
};

struct ChunkExtendedTimestamp {
  std::uint32_t ExtendTimestamp = 0;
};

struct ChunkHeader : ChunkBasicHeader, ChunkMessageHeader, ChunkExtendedTimestamp {
  // The timestamp this header stands for: the extended one when the field says so.
  std::uint32_t RealTimestamp() const { return Timestamp == kExtendedTimestampMark ? ExtendTimestamp : Timestamp; }
  ChunkHeader Clone() const { return *this; }
  friend bool operator==(const ChunkHeader& a, const ChunkHeader& b) {
    return a.ChunkStreamID == b.ChunkStreamID && a.ChunkType == b.ChunkType && a.Timestamp == b.Timestamp &&
           a.MessageLength == b.MessageLength && a.MessageTypeID == b.MessageTypeID &&
           a.MessageStreamID == b.MessageStreamID && a.ExtendTimestamp == b.ExtendTimestamp;
  }
};

// Chunk stream 2, timestamp 0, message stream 0; the caller sets the length.
ChunkHeader newChunkHeader(std::uint8_t messageType);
ChunkHeader newRtmpHeader(std::uint32_t chunkID, std::uint32_t timestamp, std::uint32_t messageLength,
                          std::uint8_t messageType, std::uint32_t messageStreamID, std::uint32_t extendTimestamp);

// ---- control records ----

struct Uint32Message {
  std::uint32_t Value = 0;
  std::vector<std::uint8_t> Encode() const;
};

struct SetPeerBandwidthMessage {
  std::uint32_t AcknowledgementWindowsize = 0;
  std::uint8_t LimitType = 0;
  std::vector<std::uint8_t> Encode() const;
};

struct UserControlMessage {
  std::uint16_t EventType = 0;
  std::vector<std::uint8_t> EventData;  // the bytes after the event type, as received
  // The event type alone: EventData is never written.
  std::vector<std::uint8_t> Encode() const;
};

struct StreamIDMessage : UserControlMessage {
  std::uint32_t StreamID = 0;
  std::vector<std::uint8_t> Encode() const;
};

struct SetBufferMessage : StreamIDMessage {
  std::uint32_t Millisecond = 0;
  std::vector<std::uint8_t> Encode() const;
};

struct PingRequestMessage : UserControlMessage {
  std::uint32_t Timestamp = 0;
  std::vector<std::uint8_t> Encode() const;
};

// ---- command records ----

struct CommandMessage {
  std::string CommandName;
  std::uint64_t TransactionId = 0;
};

struct CallMessage : CommandMessage {
  std::optional<AMFObjects> Object;
  std::optional<AMFObjects> Optional;
  std::vector<std::uint8_t> Encode() const;
};

struct CreateStreamMessage : CommandMessage {
  std::optional<AMFObjects> Object;
  std::vector<std::uint8_t> Encode() const;
};

struct CURDStreamMessage : CommandMessage {
  std::uint32_t StreamId = 0;
};

struct PlayMessage : CommandMessage {
  std::string StreamName;
  std::uint64_t Start = 0;
  std::uint64_t Duration = 0;
  bool Rest = false;
  std::vector<std::uint8_t> Encode() const;
};

struct Play2Message : CommandMessage {
  std::uint64_t StartTime = 0;
  std::string OldStreamName;
  std::string StreamName;
  std::uint64_t Duration = 0;
  std::string Transition;
};

struct PauseMessage : CommandMessage {
  bool Pause = false;
  std::uint64_t Milliseconds = 0;
};

struct SeekMessage : CommandMessage {
  std::uint64_t Milliseconds = 0;
};

struct PublishMessage : CommandMessage {
  std::string PublishingName;
  std::string PublishingType;
};

struct ReceiveAVMessage : CommandMessage {
  bool BoolFlag = false;
};

struct ResponseMessage : CommandMessage {
  std::optional<AMFObjects> Properties;
  std::optional<AMFObjects> Infomation;
  std::string Description;
};

struct ResponseConnectMessage : CommandMessage {
  std::optional<AMFObjects> Properties;
  std::optional<AMFObjects> Infomation;
  std::vector<std::uint8_t> Encode() const;
};

struct ResponseCreateStreamMessage : CommandMessage {
  std::optional<AMFObjects> Object;  // never written
  std::uint32_t StreamId = 0;
  std::vector<std::uint8_t> Encode() const;
};

struct ResponsePlayMessage : CommandMessage {
  std::optional<AMFObjects> Object;
  std::string Description;
  std::uint32_t StreamID = 0;
  std::uint32_t GetStreamID() const { return StreamID; }
  std::vector<std::uint8_t> Encode() const;
};

struct ResponsePublishMessage : CommandMessage {
  std::optional<AMFObjects> Properties;
  std::optional<AMFObjects> Infomation;
  std::uint32_t StreamID = 0;
  std::uint32_t GetStreamID() const { return StreamID; }
  std::vector<std::uint8_t> Encode() const;
};

// The decoded form of a message; monostate for types without one (media, data,
// FCPublish, unknown commands, malformed control bodies).
using MsgData = std::variant<std::monostate, Uint32Message, SetPeerBandwidthMessage, UserControlMessage,
                             StreamIDMessage, SetBufferMessage, PingRequestMessage, CommandMessage, CallMessage,
                             CreateStreamMessage, CURDStreamMessage, PlayMessage, Play2Message, PauseMessage,
                             SeekMessage, PublishMessage, ReceiveAVMessage, ResponseMessage>;

// One complete message. It owns its body, a buffer of the shared pool: an audio
// or video body can be moved out into a media packet; anything left goes back to
// the pool with the Chunk.
struct Chunk {
  ChunkHeader Header;
  Slice Body;
  halvec::rtmp::MsgData MsgData;
  // The message's timestamp on its chunk stream: a format 0 header gives it,
  // formats 1 and 2 (and a format 3 that starts a message) add their field to
  // the stream's previous one, modulo 2^32. Header keeps the fields as carried.
  std::uint32_t Timestamp = 0;

  // Drops body and decoded form (the record itself is a plain value).
  void Recycle() {
    Body.Reset();
    MsgData = std::monostate{};
  }
};

// The command part of a decoded command record; nullptr when MsgData holds no command.
const CommandMessage* GetCommand(const MsgData& data);

// Decodes chunk.Body by the header's message type into chunk.MsgData. A control
// or user-control body shorter than its fields leaves MsgData empty: such a
// message is dropped, and nothing is read past the body.
void GetRtmpMessage(Chunk& chunk);
// Decodes an AMF0 command body (never fails; unknown names are logged).
void decodeCommandAMF0(Chunk& chunk);
// The same over a body that starts elsewhere (type 17 skips its first byte).
MsgData decodeCommandAMF0(std::span<const std::uint8_t> body);

}  // namespace halvec::rtmp
