/*
 * Turns RTMP message bodies into typed records and builds the payloads the server sends. Decoding
 * starts at GetRtmpMessage, which switches on the header's type id: control bodies are read in
 * place, user-control bodies go through userControl, and command bodies go to decodeCommandAMF0.
 * That function reads the name and transaction id, then looks up the decoder for the remaining
 * fields in kCommands. Command values are taken one after another from a single CommandReader, so
 * the order of the reads is the wire layout. The Encode methods work the other way, appending
 * big-endian integers or AMF values in wire order.
 */
#include "plugins/rtmp/wire/msg.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "halvec/base/logger.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::rtmp {

ChunkHeader newChunkHeader(std::uint8_t messageType) {
  return newRtmpHeader(kRtmpCsidControl, 0, 0, messageType, 0, 0);
}

ChunkHeader newRtmpHeader(std::uint32_t chunkID, std::uint32_t timestamp, std::uint32_t messageLength,
                          std::uint8_t messageType, std::uint32_t messageStreamID, std::uint32_t extendTimestamp) {
  // ChunkType keeps its default 0. The timestamp is stored as given: RealTimestamp() returns
  // extendTimestamp only if timestamp is exactly 0xFFFFFF, so the caller must pass that mark to
  // make the extended value count.
  ChunkHeader h;
  h.ChunkStreamID = chunkID;
  h.Timestamp = timestamp;
  h.MessageLength = messageLength;
  h.MessageTypeID = messageType;
  h.MessageStreamID = messageStreamID;
  h.ExtendTimestamp = extendTimestamp;
  return h;
}

namespace {

// Big-endian, high byte first: 0x0102 is appended as 01 02. The casts drop the higher bits.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Writes the high half first, so the whole value is big-endian: 524288 (0x00080000) becomes 00 08
// 00 00.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Copies the encoded bytes into a vector of their own, since the encoder is a local of the calling
// Encode and is gone once that returns.
std::vector<std::uint8_t> bytesOf(const AMF& a) {
  auto s = a.Bytes();
  return {s.begin(), s.end()};
}

// An absent object writes nothing, not even a null, so the next value moves up into its place. A
// present but empty map is still written as an object.
void writeObjectIf(AMF& a, const std::optional<AMFObjects>& o) {
  if (o) a.encodeObject(*o);
}

}  // namespace

std::vector<std::uint8_t> Uint32Message::Encode() const {
  std::vector<std::uint8_t> b;
  put32(b, Value);
  return b;
}

std::vector<std::uint8_t> SetPeerBandwidthMessage::Encode() const {
  std::vector<std::uint8_t> b;
  put32(b, AcknowledgementWindowsize);
  b.push_back(LimitType);
  return b;
}

// Encode is not virtual and the derived records hide it: called through a UserControlMessage
// reference, a StreamIDMessage would yield these two bytes only. None of the encoders sets
// EventType, so the caller must fill it in before encoding.
std::vector<std::uint8_t> UserControlMessage::Encode() const {
  std::vector<std::uint8_t> b;
  put16(b, EventType);
  return b;
}

std::vector<std::uint8_t> StreamIDMessage::Encode() const {
  std::vector<std::uint8_t> b;
  put16(b, EventType);
  put32(b, StreamID);
  return b;
}

std::vector<std::uint8_t> SetBufferMessage::Encode() const {
  std::vector<std::uint8_t> b;
  put16(b, EventType);
  put32(b, StreamID);
  put32(b, Millisecond);
  return b;
}

std::vector<std::uint8_t> PingRequestMessage::Encode() const {
  std::vector<std::uint8_t> b;
  put16(b, EventType);
  put32(b, Timestamp);
  return b;
}

std::vector<std::uint8_t> CallMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  writeObjectIf(a, Object);
  writeObjectIf(a, Optional);
  return bytesOf(a);
}

std::vector<std::uint8_t> CreateStreamMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  writeObjectIf(a, Object);
  return bytesOf(a);
}

std::vector<std::uint8_t> PlayMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  a.writeNull();
  a.writeString(StreamName);
  // A zero Start or Duration is left out rather than sent as 0. With both at zero, the boolean
  // follows the stream name directly.
  if (Start != 0) a.writeNumber(static_cast<double>(Start));
  if (Duration != 0) a.writeNumber(static_cast<double>(Duration));
  a.writeBool(Rest);
  return bytesOf(a);
}

std::vector<std::uint8_t> ResponseConnectMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  // The properties may carry lists and maps (the codecs an enhanced client is told of).
  if (Properties) a.EncodeNestedObject(*Properties);
  writeObjectIf(a, Infomation);
  return bytesOf(a);
}

std::vector<std::uint8_t> ResponseCreateStreamMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  a.writeNull();
  a.writeNumber(static_cast<double>(StreamId));
  return bytesOf(a);
}

std::vector<std::uint8_t> ResponsePlayMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  a.writeNull();
  writeObjectIf(a, Object);
  // Written even when empty, as a zero-length string. StreamID is not part of the payload; the
  // sender gets it from GetStreamID().
  a.writeString(Description);
  return bytesOf(a);
}

std::vector<std::uint8_t> ResponsePublishMessage::Encode() const {
  AMF a = newAMFEncoder();
  a.writeString(CommandName);
  a.writeNumber(static_cast<double>(TransactionId));
  a.writeNull();
  writeObjectIf(a, Properties);
  writeObjectIf(a, Infomation);
  return bytesOf(a);
}

// The pointer refers into data, so it is valid only while that variant lives and keeps the same
// alternative.
const CommandMessage* GetCommand(const MsgData& data) {
  return std::visit(
      [](const auto& m) -> const CommandMessage* {
        using T = std::decay_t<decltype(m)>;
        // Decided at compile time for each alternative, so a new record derived from
        // CommandMessage is covered without a change here. The lambda's explicit return type is
        // needed because the two branches return different types.
        if constexpr (std::is_base_of_v<CommandMessage, T>) {
          return &m;
        } else {
          return nullptr;
        }
      },
      data);
}

namespace {

// AMF0 numbers become unsigned integers by truncation; values outside the range
// (negative, NaN, huge) have no defined conversion in C++, so they are clamped.
std::uint64_t toUint64(double d) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0.
  if (!(d > 0)) return 0;
  // The literal rounds to 2^64 as a double, so everything that passes this test fits: 3.9 becomes
  // 3, and 1e30 becomes UINT64_MAX.
  if (d >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(d);
}

// Command values: the readers' errors are dropped; a value missing at the end
// of the body takes what the reader gives there.
struct CommandReader {
  AMF a;
  std::string Str() { return a.readString().first; }
  std::uint64_t Num() { return toUint64(a.readNumber().first); }
  bool Boolean() { return a.readBool().first; }
  void Null() { a.readNull(); }
  std::optional<AMFObjects> Object() { return a.readObject().first; }
};

// Splits off the two-byte event type, then picks a record by event. In each result EventData keeps
// all bytes after the type, including those also decoded into fields.
MsgData userControl(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return std::monostate{};
  UserControlMessage base;
  base.EventType = bigEndian::Uint16(b.data());
  base.EventData.assign(b.begin() + 2, b.end());
  const auto& d = base.EventData;
  switch (base.EventType) {
    case kRtmpUserStreamBegin: {
      StreamIDMessage m;
      // The base is moved first here, which empties what d refers to, so the next line has to read
      // from m.EventData. Fewer than four data bytes are accepted for this event and leave
      // StreamID at 0.
      static_cast<UserControlMessage&>(m) = std::move(base);
      if (m.EventData.size() >= 4) m.StreamID = bigEndian::Uint32(m.EventData.data());
      return m;
    }
    case kRtmpUserStreamEof:
    case kRtmpUserStreamDry:
    case kRtmpUserStreamIsRecorded: {
      if (d.size() < 4) return std::monostate{};
      StreamIDMessage m;
      // Read before base is moved away, because d refers to base.EventData. The set-buffer and
      // ping cases below depend on the same order.
      m.StreamID = bigEndian::Uint32(d.data());
      static_cast<UserControlMessage&>(m) = std::move(base);
      return m;
    }
    case kRtmpUserSetBufferLength: {
      if (d.size() < 8) return std::monostate{};
      SetBufferMessage m;
      m.StreamID = bigEndian::Uint32(d.data());
      m.Millisecond = bigEndian::Uint32(d.data() + 4);
      static_cast<UserControlMessage&>(m) = std::move(base);
      return m;
    }
    case kRtmpUserPingRequest: {
      if (d.size() < 4) return std::monostate{};
      PingRequestMessage m;
      m.Timestamp = bigEndian::Uint32(d.data());
      static_cast<UserControlMessage&>(m) = std::move(base);
      return m;
    }
    default:
      return base;
  }
}

// ---- commands ----
//
// Each decoder reads the fields that follow the command name and transaction
// id, which it is handed in `cmd`.

template <typename M>
MsgData with(M m, CommandMessage&& cmd) {
  // Assigns only the CommandMessage part, so the fields the decoder has already filled in m stay
  // as they are.
  static_cast<CommandMessage&>(m) = std::move(cmd);
  return m;
}

MsgData decodeCall(CommandReader& r, CommandMessage&& cmd) {
  CallMessage m;
  m.Object = r.Object();
  // If the body ends after the first object, Optional comes back present but empty, not as
  // nullopt.
  m.Optional = r.Object();
  return with(std::move(m), std::move(cmd));
}

MsgData decodeCreateStream(CommandReader& r, CommandMessage&& cmd) {
  CreateStreamMessage m;
  r.Null();
  m.Object = r.Object();
  return with(std::move(m), std::move(cmd));
}

MsgData decodePlay(CommandReader& r, CommandMessage&& cmd) {
  PlayMessage m;
  r.Null();
  m.StreamName = r.Str();
  m.Start = r.Num();
  m.Duration = r.Num();
  m.Rest = r.Boolean();
  return with(std::move(m), std::move(cmd));
}

MsgData decodePlay2(CommandReader& r, CommandMessage&& cmd) {
  Play2Message m;
  r.Null();
  m.StartTime = r.Num();
  // Old name first, then new. Both are strings, so swapping these reads would compile and silently
  // exchange them.
  m.OldStreamName = r.Str();
  m.StreamName = r.Str();
  m.Duration = r.Num();
  m.Transition = r.Str();
  return with(std::move(m), std::move(cmd));
}

MsgData decodePublish(CommandReader& r, CommandMessage&& cmd) {
  PublishMessage m;
  r.Null();
  m.PublishingName = r.Str();
  m.PublishingType = r.Str();
  return with(std::move(m), std::move(cmd));
}

MsgData decodePause(CommandReader& r, CommandMessage&& cmd) {
  PauseMessage m;
  r.Null();
  m.Pause = r.Boolean();
  m.Milliseconds = r.Num();
  return with(std::move(m), std::move(cmd));
}

MsgData decodeSeek(CommandReader& r, CommandMessage&& cmd) {
  SeekMessage m;
  r.Null();
  m.Milliseconds = r.Num();
  return with(std::move(m), std::move(cmd));
}

MsgData decodeStreamCommand(CommandReader& r, CommandMessage&& cmd) {
  CURDStreamMessage m;
  r.Null();
  // Num() has already turned negatives and NaN into 0; the cast then keeps the low 32 bits.
  m.StreamId = static_cast<std::uint32_t>(r.Num());
  return with(std::move(m), std::move(cmd));
}

MsgData decodeReceiveAV(CommandReader& r, CommandMessage&& cmd) {
  ReceiveAVMessage m;
  r.Null();
  m.BoolFlag = r.Boolean();
  return with(std::move(m), std::move(cmd));
}

MsgData decodeResponse(CommandReader& r, CommandMessage&& cmd) {
  ResponseMessage m;
  // No null is read first, unlike in most decoders here: the object directly follows the
  // transaction id. Description stays empty.
  m.Properties = r.Object();
  m.Infomation = r.Object();
  return with(std::move(m), std::move(cmd));
}

// Known, and nothing is done with them.
MsgData ignore(CommandReader&, CommandMessage&&) { return std::monostate{}; }

struct CommandDecoder {
  std::string_view name;
  MsgData (*decode)(CommandReader& r, CommandMessage&& cmd);
};

// Searched from the top for an exact, case-sensitive match. Names that share a decoder yield the
// same record type, so CommandName is what tells deleteStream from closeStream.
constexpr CommandDecoder kCommands[] = {
    {"connect", decodeCall},
    {"call", decodeCall},
    {"createStream", decodeCreateStream},
    {"play", decodePlay},
    {"play2", decodePlay2},
    {"publish", decodePublish},
    {"pause", decodePause},
    {"seek", decodeSeek},
    {"deleteStream", decodeStreamCommand},
    {"closeStream", decodeStreamCommand},
    {"releaseStream", decodeStreamCommand},
    {"receiveAudio", decodeReceiveAV},
    {"receiveVideo", decodeReceiveAV},
    {"_result", decodeResponse},
    {"_error", decodeResponse},
    {"onStatus", decodeResponse},
    {"FCPublish", ignore},
    {"FCUnpublish", ignore},
};

}  // namespace

MsgData decodeCommandAMF0(std::span<const std::uint8_t> body) {
  CommandReader r{newAMFDecoder(body)};
  CommandMessage cmd;
  cmd.CommandName = r.Str();
  cmd.TransactionId = r.Num();
  for (const CommandDecoder& c : kCommands) {
    // The comparison uses CommandName before it is given away; the move itself happens later, in
    // with().
    if (c.name == cmd.CommandName) return c.decode(r, std::move(cmd));
  }
  // Reached only by names without a table entry. FCPublish and FCUnpublish have one, which keeps
  // them out of the log.
  Log("decode command amf0 cmd: {}", cmd.CommandName);
  return std::monostate{};
}

void decodeCommandAMF0(Chunk& chunk) { chunk.MsgData = decodeCommandAMF0(chunk.Body.Span()); }

// Every path assigns MsgData, so a Chunk that is decoded again never keeps the record of its
// earlier message.
void GetRtmpMessage(Chunk& chunk) {
  std::span<const std::uint8_t> b = chunk.Body.Span();
  switch (chunk.Header.MessageTypeID) {
    case kRtmpMsgChunkSize:
    case kRtmpMsgAbort:
    case kRtmpMsgAck:
    case kRtmpMsgAckSize:
      if (b.size() < 4) {
        chunk.MsgData = std::monostate{};
      } else {
        chunk.MsgData = Uint32Message{bigEndian::Uint32(b.data())};
      }
      return;
    case kRtmpMsgUserControl:
      chunk.MsgData = userControl(b);
      return;
    case kRtmpMsgBandwidth:
      if (b.size() < 4) {
        chunk.MsgData = std::monostate{};
      } else {
        // The limit type is an optional fifth byte: 00 08 00 00 gives window 524288 and limit 0.
        // The typed zero keeps the conditional a uint8_t, since an int would be a narrowing error
        // inside the braces.
        chunk.MsgData = SetPeerBandwidthMessage{bigEndian::Uint32(b.data()), b.size() > 4 ? b[4] : std::uint8_t{0}};
      }
      return;
    case kRtmpMsgAmf3Command:
      // The emptiness test must come first, because subspan(1) on an empty span is undefined. A
      // one-byte body is passed on as an empty command body.
      chunk.MsgData = b.empty() ? MsgData{} : decodeCommandAMF0(b.subspan(1));
      return;
    case kRtmpMsgAmf0Command:
      chunk.MsgData = decodeCommandAMF0(b);
      return;
    default:
      chunk.MsgData = std::monostate{};
      return;
  }
}

}  // namespace halvec::rtmp
