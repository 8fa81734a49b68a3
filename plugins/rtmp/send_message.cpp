#include "plugins/rtmp/send_message.h"

#include <fmt/format.h>

#include <utility>

#include "plugins/rtmp/wire/chunk.h"
#include "plugins/rtmp/wire/msg.h"

namespace halvec::rtmp {

namespace {

using Builder = OutgoingMessage (*)(const SendArg& args, const SendContext& c);

// Fills only err, so the payload stays empty and the caller has to test err first. A play without
// a map gives "Send Play Message, The parameter only one(map)!".
OutgoingMessage paramError(const SendContext& c, std::string_view what) {
  OutgoingMessage m;
  m.err = Error::New(fmt::format("{}, {}", c.name, what));
  return m;
}

// Stream 0 is the default; the two onStatus builders are the ones that pass another stream.
OutgoingMessage message(std::uint8_t type, std::vector<std::uint8_t> payload, std::uint32_t streamID = 0) {
  OutgoingMessage m;
  m.type = type;
  m.streamID = streamID;
  m.payload = std::move(payload);
  return m;
}

// Relaxed order is enough because only the number itself is used; no other data is published
// through it.
std::uint32_t streamOf(const SendContext& c) { return c.streamID.load(std::memory_order_relaxed); }

std::uint32_t truncUint32(double d) {
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(d);
}

// ---- protocol control ----

OutgoingMessage chunkSize(const SendArg& args, const SendContext& c) {
  auto* size = std::get_if<std::uint32_t>(&args);
  if (!size) return paramError(c, "The parameter only one(size uint32)!");
  // Outgoing chunks are built with this size from the next message on; the
  // encoders cannot write chunks of 0 or more than 65536 bytes.
  if (*size == 0 || *size > kMaxWriteChunkSize) return {.err = ErrChunk};
  OutgoingMessage m = message(kRtmpMsgChunkSize, Uint32Message{*size}.Encode());
  m.newChunkSize = *size;
  return m;
}

OutgoingMessage acknowledgement(const SendArg& args, const SendContext& c) {
  auto* n = std::get_if<std::uint32_t>(&args);
  if (!n) return paramError(c, "The parameter only one(number uint32)!");
  return message(kRtmpMsgAck, Uint32Message{*n}.Encode());
}

OutgoingMessage windowAckSize(const SendArg& args, const SendContext& c) {
  auto* size = std::get_if<std::uint32_t>(&args);
  if (!size) return paramError(c, "The parameter only one(size uint32)!");
  return message(kRtmpMsgAckSize, Uint32Message{*size}.Encode());
}

OutgoingMessage peerBandwidth(const SendArg& args, const SendContext& c) {
  auto* size = std::get_if<std::uint32_t>(&args);
  if (!size) return paramError(c, "The parameter only one(size uint32)!");
  return message(kRtmpMsgBandwidth, SetPeerBandwidthMessage{*size, 2}.Encode());
}

// ---- user control events ----

bool none(const SendArg& args) { return std::holds_alternative<std::monostate>(args); }

template <std::uint16_t Event>
OutgoingMessage streamEvent(const SendArg& args, const SendContext& c) {
  if (!none(args)) return paramError(c, "The parameter is nil");
  StreamIDMessage m;
  m.EventType = Event;
  m.StreamID = streamOf(c);
  return message(kRtmpMsgUserControl, m.Encode());
}

OutgoingMessage setBufferLength(const SendArg& args, const SendContext& c) {
  if (!none(args)) return paramError(c, "The parameter is nil");
  SetBufferMessage m;
  m.EventType = kRtmpUserSetBufferLength;
  m.StreamID = streamOf(c);
  m.Millisecond = 100;
  return message(kRtmpMsgUserControl, m.Encode());
}

// Both pings carry the 4-byte timestamp of the event's definition: players
// refuse a ping request without it. A response's stays 0.
template <bool Request>
OutgoingMessage ping(const SendArg& args, const SendContext& c) {
  if (!none(args)) return paramError(c, "The parameter is nil");
  PingRequestMessage m;
  m.EventType = Request ? kRtmpUserPingRequest : kRtmpUserPingResponse;
  if (Request) {
    m.Timestamp = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.start).count());
  }
  return message(kRtmpMsgUserControl, m.Encode());
}

// ---- commands a client sends ----

const char* const kConnectProps[] = {"app",     "flashVer",     "swfUrl",        "tcUrl",
                                     "fpad",    "audioCodecs",  "videoCodecs",   "videoFunction",
                                     "pageUrl", "capabilities", "objectEncoding"};

// Any parameter will do: the properties of a connect come from an AMFObjects
// one, the others are ignored.
OutgoingMessage connect(const SendArg& args, const SendContext&) {
  CallMessage m;
  m.CommandName = "connect";
  m.TransactionId = 1;
  m.Object = AMFObjects{};
  if (auto* in = std::get_if<AMFObjects>(&args)) {
    for (const char* k : kConnectProps) {
      if (auto it = in->find(k); it != in->end()) (*m.Object)[k] = it->second;
    }
  }
  m.Optional = AMFObjects{};
  return message(kRtmpMsgAmf0Command, m.Encode());
}

OutgoingMessage createStream(const SendArg& args, const SendContext& c) {
  if (!none(args)) return paramError(c, "The parameter is nil");
  CreateStreamMessage m;
  m.CommandName = "createStream";
  m.TransactionId = 1;
  return message(kRtmpMsgAmf0Command, m.Encode());
}

OutgoingMessage play(const SendArg& args, const SendContext& c) {
  auto* in = std::get_if<SendArgMap>(&args);
  if (!in) return paramError(c, "The parameter only one(map)!");
  PlayMessage m;
  m.CommandName = "play";
  m.TransactionId = 1;
  // A value of another kind than expected leaves its field at the default.
  for (const auto& [k, v] : *in) {
    if (k == "StreamPath") {
      if (auto* s = std::any_cast<std::string>(&v)) m.StreamName = *s;
    } else if (k == "Start") {
      if (auto* n = std::any_cast<std::uint64_t>(&v)) m.Start = *n;
    } else if (k == "Duration") {
      if (auto* n = std::any_cast<std::uint64_t>(&v)) m.Duration = *n;
    } else if (k == "Rest") {
      if (auto* b = std::any_cast<bool>(&v)) m.Rest = *b;
    }
  }
  return message(kRtmpMsgAmf0Command, m.Encode());
}

// ---- answers a server sends ----

// The parameter is the objectEncoding, or an object holding it together with
// further properties for the result (what an enhanced client is told).
OutgoingMessage connectResponse(const SendArg& args, const SendContext& c) {
  const double* enc = std::get_if<double>(&args);
  const AMFObjects* extra = std::get_if<AMFObjects>(&args);
  if (extra) {
    auto it = extra->find("objectEncoding");
    if (it != extra->end()) enc = it->second.Get<double>();
  }
  if (!enc) return paramError(c, "The parameter only one(objectEncoding float64)!");
  ResponseConnectMessage m;
  m.CommandName = "_result";
  m.TransactionId = 1;
  m.Properties = AMFObjects{
      {"fmsVer", "velotrix/1.0"},
      {"capabilities", 31.0},
      {"mode", 1.0},
      {"Author", "zeltar"},
      {"level", "status"},
      {"code", "NetConnection.Connect.Success"},
      {"objectEncoding", truncUint32(*enc)},
  };
  if (extra) {
    for (const auto& [k, v] : *extra) m.Properties->try_emplace(k, v);
  }
  // Clients such as GStreamer read the status from the information object
  // and refuse a connect without it; the properties keep it as well.
  m.Infomation = AMFObjects{
      {"level", "status"},
      {"code", "NetConnection.Connect.Success"},
      {"description", "Connection succeeded."},
      {"objectEncoding", truncUint32(*enc)},
  };
  return message(kRtmpMsgAmf0Command, m.Encode());
}

OutgoingMessage createStreamResponse(const SendArg& args, const SendContext& c) {
  auto* txn = std::get_if<std::uint64_t>(&args);
  if (!txn) return paramError(c, "The parameter only one(TransactionId uint64)!");
  ResponseCreateStreamMessage m;
  m.CommandName = "_result";
  m.TransactionId = *txn;
  m.StreamId = streamOf(c);
  return message(kRtmpMsgAmf0Command, m.Encode());
}

// The status object of the onStatus answers: code and level as given,
// clientid 1; streamid, when it is an unsigned 32-bit value, names the message stream.
std::pair<AMFObjects, std::uint32_t> statusObject(const SendArg& args) {
  AMFObjects status;
  std::uint32_t sid = 0;
  // A parameter of another kind is no error here: the result is then just clientid on stream 0, so
  // the onStatus builders never refuse a parameter.
  if (auto* in = std::get_if<AMFObjects>(&args)) {
    for (const auto& [k, v] : *in) {
      if (k == "code" || k == "level") {
        status[k] = v;
      } else if (k == "streamid") {
        // Get matches the exact kind, so a streamid held as the double 1.0 or as a 64-bit integer
        // leaves the stream at 0.
        if (auto* u = v.Get<std::uint32_t>()) sid = *u;
      }
    }
  }
  status["clientid"] = 1.0;
  return {std::move(status), sid};
}

OutgoingMessage playStatus(const SendArg& args, const SendContext&) {
  auto [status, sid] = statusObject(args);
  ResponsePlayMessage m;
  m.CommandName = "onStatus";
  m.TransactionId = 0;
  m.Object = std::move(status);
  m.StreamID = sid;
  return message(kRtmpMsgAmf0Command, m.Encode(), m.GetStreamID());
}

OutgoingMessage publishStatus(const SendArg& args, const SendContext&) {
  auto [status, sid] = statusObject(args);
  ResponsePublishMessage m;
  m.CommandName = "onStatus";
  m.TransactionId = 0;
  m.Infomation = std::move(status);
  m.StreamID = sid;
  return message(kRtmpMsgAmf0Command, m.Encode(), m.GetStreamID());
}

// ---- media ----

template <bool Audio, bool First>
OutgoingMessage media(const SendArg& args, const SendContext& c) {
  auto* p = std::get_if<SendPacket>(&args);
  if (!p) return paramError(c, "The parameter is AVPacket");
  OutgoingMessage m;
  // The packet is not copied, so the caller must keep the parameter alive until it has been sent.
  // type and payload keep their defaults; a non-null av marks this kind of result.
  m.av = p;
  m.isAudio = Audio;
  m.isFirst = First;
  return m;
}

// A view of a literal and a plain function pointer, which lets the whole table be constexpr.
struct Route {
  std::string_view name;
  Builder build;
};

constexpr Route kRoutes[] = {
    {"Send Chunk Size Message", chunkSize},
    {"Send Acknowledgement Message", acknowledgement},
    {"Send Window Acknowledgement Size Message", windowAckSize},
    {"Send Set Peer Bandwidth Message", peerBandwidth},
    {"Send Stream Begin Message", streamEvent<kRtmpUserStreamBegin>},
    {"Send Stream Is Recorded Message", streamEvent<kRtmpUserStreamIsRecorded>},
    {"Send Set Buffer Lengh Message", setBufferLength},
    {"Send Ping Request Message", ping<true>},
    {"Send Ping Response Message", ping<false>},
    {"Send Connect Message", connect},
    {"Send Create Stream Message", createStream},
    {"Send Play Message", play},
    {"Send Connect Response Message", connectResponse},
    {"Send Create Stream Response Message", createStreamResponse},
    {"Send Play Response Message", playStatus},
    {"Send Publish Response Message", publishStatus},
    {"Send Publish Start Message", publishStatus},
    {"Send Full Audio Message", media<true, true>},
    {"Send Audio Message", media<true, false>},
    {"Send Full Video Message", media<false, true>},
    {"Send Video Message", media<false, false>},
};

}  // namespace

// Names are compared whole and case-sensitively, and the first match wins. The name is settled
// before the parameter is looked at, so an unknown name gives ErrSendMessageNoExist whatever args
// holds.
OutgoingMessage BuildSendMessage(const SendArg& args, const SendContext& c) {
  for (const Route& r : kRoutes) {
    if (r.name == c.name) return r.build(args, c);
  }
  return {.err = ErrSendMessageNoExist};
}

}  // namespace halvec::rtmp
