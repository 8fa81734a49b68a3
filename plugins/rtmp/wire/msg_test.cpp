/*
 * Checks message decoding and encoding against bytes laid out by hand. The decoding tests build a
 * body, often with Cmd, pass it through chunkOf, which runs GetRtmpMessage, and inspect the record
 * left in MsgData. The encoding test goes the other way and compares each Encode result with the
 * expected payload. Most cases sit in tables whose loops put the case name into failure messages,
 * so a new message usually needs just one more row.
 */
#include "plugins/rtmp/wire/msg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace halvec::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a message as if it had arrived whole and returns it already decoded. MessageLength is
// filled in for consistency only; GetRtmpMessage goes by the size of the body.
Chunk chunkOf(std::uint8_t type, Bytes body) {
  Chunk c;
  c.Header = newChunkHeader(type);
  c.Header.MessageLength = static_cast<std::uint32_t>(body.size());
  c.Body = SliceOf(body);
  GetRtmpMessage(c);
  return c;
}

// AMF0 command bytes built by hand.
struct Cmd {
  // Open to the tests, which append raw bytes to it, put a byte in front of a command, or cut it
  // into prefixes.
  Bytes b;
  // String marker, 16-bit big-endian length, then the characters: "live" becomes 02 00 04 6C 69 76
  // 65. Like the other builders it returns *this, so calls chain in wire order.
  Cmd& Str(std::string_view s) {
    b.push_back(0x02);
    b.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Takes its nine bytes, a marker and an eight-byte double, from the encoder under test. The
  // payload comparisons therefore check where a number stands, not how its bytes are formed.
  Cmd& Num(double d) {
    AMF a = newAMFEncoder();
    a.writeNumber(d);
    b.insert(b.end(), a.Bytes().begin(), a.Bytes().end());
    return *this;
  }
  Cmd& Null() {
    b.push_back(0x05);
    return *this;
  }
  Cmd& Boolean(bool v) {
    b.push_back(0x01);
    b.push_back(v ? 1 : 0);
    return *this;
  }
  // An object with one string property. The key has a length but no type marker, and its high
  // length byte is fixed at 0, so keys must stay below 256 bytes. The object ends with an empty
  // key and the end marker: ("k", "v") gives 03 00 01 6B 02 00 01 76 00 00 09.
  Cmd& Obj(std::string_view k, std::string_view v) {
    b.push_back(0x03);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(k.size()));
    b.insert(b.end(), k.begin(), k.end());
    Str(v);
    b.insert(b.end(), {0, 0, 9});
    return *this;
  }
};

struct ControlCase {
  const char* name;
  std::uint8_t type;
  Bytes body;
  // Receives the decoded record. std::get throws if the variant holds another alternative, so a
  // wrong record type fails the case even before a field is compared.
  std::function<void(const MsgData&)> check;
};

// Most layouts appear at full length and again cut short. A short body must give monostate, except
// for stream begin, which is accepted without its stream id.
TEST(GetRtmpMessage, ControlAndUserControl) {
  const std::vector<ControlCase> cases = {
      {"set chunk size",
       1,
       {0, 0, 0x10, 0},
       [](const MsgData& d) { EXPECT_EQ(std::get<Uint32Message>(d).Value, 4096u); }},
      {"set chunk size short",
       1,
       {0x10, 0},
       [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"abort", 2, {0, 0, 0, 4}, [](const MsgData& d) { EXPECT_EQ(std::get<Uint32Message>(d).Value, 4u); }},
      {"ack short", 3, {1, 2, 3}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"window", 5, {0, 8, 0, 0}, [](const MsgData& d) { EXPECT_EQ(std::get<Uint32Message>(d).Value, 524288u); }},
      {"peer bandwidth 4 bytes",
       6,
       {0, 8, 0, 0},
       [](const MsgData& d) {
         // Four bytes are enough: the window is 0x00080000, and the missing fifth byte reads as
         // limit type 0.
         auto& m = std::get<SetPeerBandwidthMessage>(d);
         EXPECT_EQ(m.AcknowledgementWindowsize, 524288u);
         EXPECT_EQ(m.LimitType, 0);
       }},
      {"peer bandwidth 5 bytes",
       6,
       {0, 8, 0, 0, 2},
       [](const MsgData& d) { EXPECT_EQ(std::get<SetPeerBandwidthMessage>(d).LimitType, 2); }},
      {"peer bandwidth short",
       6,
       {0, 8, 0},
       [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"stream begin without data",
       4,
       {0, 0},
       [](const MsgData& d) {
         // Only the event type is present, so the record is still a StreamIDMessage, with its id
         // at the default.
         auto& m = std::get<StreamIDMessage>(d);
         EXPECT_EQ(m.EventType, 0);
         EXPECT_EQ(m.StreamID, 0u);
       }},
      {"stream begin",
       4,
       {0, 0, 0, 0, 0, 1},
       [](const MsgData& d) { EXPECT_EQ(std::get<StreamIDMessage>(d).StreamID, 1u); }},
      {"stream eof",
       4,
       {0, 1, 0, 0, 0, 9},
       [](const MsgData& d) { EXPECT_EQ(std::get<StreamIDMessage>(d).StreamID, 9u); }},
      {"stream eof short",
       4,
       {0, 1, 0, 0, 9},
       [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"recorded short", 4, {0, 4}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"set buffer",
       4,
       {0, 3, 0, 0, 0, 1, 0, 0, 0, 100},
       [](const MsgData& d) {
         // The first four data bytes are the stream id and the next four the milliseconds. The
         // short case below lacks just the last of these eight bytes.
         auto& m = std::get<SetBufferMessage>(d);
         EXPECT_EQ(m.StreamID, 1u);
         EXPECT_EQ(m.Millisecond, 100u);
       }},
      {"set buffer short",
       4,
       {0, 3, 0, 0, 0, 1, 0, 0, 0},
       [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"ping",
       4,
       {0, 6, 0, 0, 0, 0x2A},
       [](const MsgData& d) {
         // The timestamp is decoded from EventData but not removed from it, so both views of 0x2A
         // must be there.
         auto& m = std::get<PingRequestMessage>(d);
         EXPECT_EQ(m.Timestamp, 42u);
         EXPECT_EQ(m.EventData, (Bytes{0, 0, 0, 0x2A}));
       }},
      {"ping short", 4, {0, 6, 0, 0}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"ping response",
       4,
       {0, 7, 1},
       [](const MsgData& d) {
         // Event 7 has no record of its own and falls to the default branch. std::get matches the
         // exact alternative, so this would fail for a derived record such as PingRequestMessage.
         auto& m = std::get<UserControlMessage>(d);
         EXPECT_EQ(m.EventType, 7);
         EXPECT_EQ(m.EventData, (Bytes{1}));
       }},
      {"no event type", 4, {0}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"video", 9, {0x17, 0}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"empty amf3 command", 17, {}, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunk ch = chunkOf(c.type, c.body);
    c.check(ch.MsgData);
  }
}

// Covers each name in the command table, one name outside it, and one command carried under type
// 17. The bodies are built first so that the table below stays readable.
TEST(GetRtmpMessage, Commands) {
  Cmd connect;
  connect.Str("connect").Num(1).Obj("app", "live");
  Cmd create;
  create.Str("createStream").Num(2).Null();
  Cmd create17;
  // Type 17 has one byte ahead of the AMF0 command, which the decoder skips whatever its value.
  // The rest is the same as in create.
  create17.b.push_back(0);
  create17.Str("createStream").Num(2).Null();
  Cmd play;
  // The numbers exercise the conversion to unsigned: -2000 is clamped to 0 and 3.9 is truncated to
  // 3.
  play.Str("play").Num(4).Null().Str("test?x=1").Num(-2000).Num(3.9).Boolean(true);
  Cmd publish;
  publish.Str("publish").Num(5).Null().Str("test?a=1").Str("live");
  Cmd close;
  close.Str("closeStream").Num(0).Null().Num(65);
  Cmd release;
  // A string stands where the decoder reads a number. The case checks only that the command is
  // still recognised by name, not which StreamId results.
  release.Str("releaseStream").Num(3).Null().Str("x");
  Cmd result;
  result.Str("_result").Num(1).Obj("code", "ok");
  Cmd fc;
  fc.Str("FCPublish").Num(3).Null().Str("test");
  Cmd unknown;
  // This name is not in the command table, so it takes the path that logs and returns monostate.
  unknown.Str("getStreamLength").Num(3);
  Cmd call;
  call.Str("call").Num(6).Obj("k", "v");
  Cmd play2;
  // StartTime and Duration differ, as do the two stream names, so fields read in the wrong order
  // would show up.
  play2.Str("play2").Num(7).Null().Num(1500).Str("old").Str("new").Num(20).Str("switch");
  Cmd pause;
  pause.Str("pause").Num(8).Null().Boolean(true).Num(2500);
  Cmd seek;
  seek.Str("seek").Num(9).Null().Num(4000);
  Cmd remove;
  remove.Str("deleteStream").Num(10).Null().Num(66);
  Cmd audio;
  audio.Str("receiveAudio").Num(0).Null().Boolean(false);
  Cmd video;
  video.Str("receiveVideo").Num(0).Null().Boolean(true);
  Cmd error;
  error.Str("_error").Num(2).Obj("code", "NetConnection.Call.Failed");
  Cmd status;
  status.Str("onStatus").Num(0).Obj("code", "NetStream.Play.Start");
  Cmd fcun;
  fcun.Str("FCUnpublish").Num(4).Null().Str("test");

  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    std::function<void(const MsgData&)> check;
  };
  const std::vector<Case> cases = {
      {"connect", 20, connect.b,
       [](const MsgData& d) {
         auto& m = std::get<CallMessage>(d);
         EXPECT_EQ(m.CommandName, "connect");
         EXPECT_EQ(m.TransactionId, 1u);
         // An ASSERT, because the next line dereferences the optional. It returns from the lambda
         // alone, so the remaining cases still run.
         ASSERT_TRUE(m.Object);
         EXPECT_EQ(*m.Object->at("app").Get<std::string>(), "live");
         // The body has no second object, yet Optional is expected to be present and empty.
         ASSERT_TRUE(m.Optional);
         EXPECT_TRUE(m.Optional->empty());
       }},
      {"createStream", 20, create.b,
       [](const MsgData& d) {
         auto& m = std::get<CreateStreamMessage>(d);
         EXPECT_EQ(m.CommandName, "createStream");
         EXPECT_EQ(m.TransactionId, 2u);
       }},
      {"createStream as amf3", 17, create17.b,
       [](const MsgData& d) {
         // Apart from the skipped byte, the result must equal that of the type 20 case above.
         auto& m = std::get<CreateStreamMessage>(d);
         EXPECT_EQ(m.CommandName, "createStream");
         EXPECT_EQ(m.TransactionId, 2u);
       }},
      {"play", 20, play.b,
       [](const MsgData& d) {
         auto& m = std::get<PlayMessage>(d);
         EXPECT_EQ(m.StreamName, "test?x=1");
         EXPECT_EQ(m.Start, 0u);  // negative: no unsigned value
         EXPECT_EQ(m.Duration, 3u);
         EXPECT_TRUE(m.Rest);
         EXPECT_EQ(m.TransactionId, 4u);
       }},
      {"publish", 20, publish.b,
       [](const MsgData& d) {
         auto& m = std::get<PublishMessage>(d);
         EXPECT_EQ(m.PublishingName, "test?a=1");
         EXPECT_EQ(m.PublishingType, "live");
       }},
      {"closeStream", 20, close.b, [](const MsgData& d) { EXPECT_EQ(std::get<CURDStreamMessage>(d).StreamId, 65u); }},
      {"releaseStream with a name", 20, release.b,
       [](const MsgData& d) { EXPECT_EQ(std::get<CURDStreamMessage>(d).CommandName, "releaseStream"); }},
      {"_result", 20, result.b,
       [](const MsgData& d) {
         auto& m = std::get<ResponseMessage>(d);
         ASSERT_TRUE(m.Properties);
         EXPECT_EQ(*m.Properties->at("code").Get<std::string>(), "ok");
       }},
      {"FCPublish", 20, fc.b, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"unknown", 20, unknown.b, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
      {"call", 20, call.b,
       [](const MsgData& d) {
         auto& m = std::get<CallMessage>(d);
         EXPECT_EQ(m.CommandName, "call");
         EXPECT_EQ(m.TransactionId, 6u);
         ASSERT_TRUE(m.Object);
         EXPECT_EQ(*m.Object->at("k").Get<std::string>(), "v");
       }},
      {"play2", 20, play2.b,
       [](const MsgData& d) {
         auto& m = std::get<Play2Message>(d);
         EXPECT_EQ(m.TransactionId, 7u);
         EXPECT_EQ(m.StartTime, 1500u);
         EXPECT_EQ(m.OldStreamName, "old");
         EXPECT_EQ(m.StreamName, "new");
         EXPECT_EQ(m.Duration, 20u);
         EXPECT_EQ(m.Transition, "switch");
       }},
      {"pause", 20, pause.b,
       [](const MsgData& d) {
         auto& m = std::get<PauseMessage>(d);
         EXPECT_TRUE(m.Pause);
         EXPECT_EQ(m.Milliseconds, 2500u);
       }},
      {"seek", 20, seek.b, [](const MsgData& d) { EXPECT_EQ(std::get<SeekMessage>(d).Milliseconds, 4000u); }},
      {"deleteStream", 20, remove.b,
       [](const MsgData& d) {
         auto& m = std::get<CURDStreamMessage>(d);
         // Three stream commands share this record type, so the name has to survive decoding for
         // callers to tell them apart.
         EXPECT_EQ(m.CommandName, "deleteStream");
         EXPECT_EQ(m.StreamId, 66u);
       }},
      {"receiveAudio", 20, audio.b,
       [](const MsgData& d) {
         auto& m = std::get<ReceiveAVMessage>(d);
         EXPECT_EQ(m.CommandName, "receiveAudio");
         // False is also the field's default, so this alone does not prove that the byte was read;
         // the receiveVideo case, which expects true, does.
         EXPECT_FALSE(m.BoolFlag);
       }},
      {"receiveVideo", 20, video.b,
       [](const MsgData& d) {
         auto& m = std::get<ReceiveAVMessage>(d);
         EXPECT_EQ(m.CommandName, "receiveVideo");
         EXPECT_TRUE(m.BoolFlag);
       }},
      {"_error", 20, error.b,
       [](const MsgData& d) {
         auto& m = std::get<ResponseMessage>(d);
         EXPECT_EQ(m.CommandName, "_error");
         ASSERT_TRUE(m.Properties);
         EXPECT_EQ(*m.Properties->at("code").Get<std::string>(), "NetConnection.Call.Failed");
       }},
      {"onStatus", 20, status.b,
       [](const MsgData& d) {
         auto& m = std::get<ResponseMessage>(d);
         EXPECT_EQ(m.CommandName, "onStatus");
         ASSERT_TRUE(m.Properties);
         EXPECT_EQ(*m.Properties->at("code").Get<std::string>(), "NetStream.Play.Start");
       }},
      {"FCUnpublish", 20, fcun.b, [](const MsgData& d) { EXPECT_TRUE(std::holds_alternative<std::monostate>(d)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunk ch = chunkOf(c.type, c.body);
    c.check(ch.MsgData);
    const CommandMessage* cmd = GetCommand(ch.MsgData);
    // Each body here decodes either to a command or to monostate, so GetCommand must return a
    // pointer exactly when the variant is not empty. This would not hold for control messages,
    // which are neither.
    EXPECT_EQ(cmd != nullptr, !std::holds_alternative<std::monostate>(ch.MsgData));
  }
}

TEST(GetRtmpMessage, CutCommandsNeverReadPastTheBody) {
  // Every prefix of a command decodes without reading beyond it.
  Cmd play;
  // The full body is 44 bytes: 7 for the name, 9 for the transaction id, 1 for the null, 7 for the
  // stream name, 9 for each of the two numbers and 2 for the boolean.
  play.Str("play").Num(4).Null().Str("test").Num(0).Num(0).Boolean(true);
  // Both ends count: n = 0 is an empty body and n = 44 the complete command.
  for (std::size_t n = 0; n <= play.b.size(); ++n) {
    Chunk ch = chunkOf(20, Bytes(play.b.begin(), play.b.begin() + n));
    // From 16 bytes on, the name (3 + 4) and the transaction id (1 + 8) are complete, so the
    // record must be a PlayMessage however many later fields are missing. For shorter prefixes the
    // result is left open.
    if (n >= 7 + 9) {
      EXPECT_TRUE(std::holds_alternative<PlayMessage>(ch.MsgData)) << n;
    }
  }
}

// Several records set a field that must not be sent, or leave one out, to pin down what Encode
// omits.
TEST(MessageEncode, Payloads) {
  StreamIDMessage sb;
  // Set by hand in each user-control record, since the record type does not imply its event type.
  sb.EventType = 0;
  sb.StreamID = 1;
  SetBufferMessage buf;
  buf.EventType = 3;
  buf.StreamID = 1;
  buf.Millisecond = 100;
  UserControlMessage pong;
  pong.EventType = 7;
  // Must not appear in the output: the expected payload is 00 07 alone.
  pong.EventData = {1, 2};
  PingRequestMessage ping;
  ping.EventType = 6;
  ping.Timestamp = 0x0102;
  ResponseCreateStreamMessage rcs;
  rcs.CommandName = "_result";
  rcs.TransactionId = 4;
  rcs.StreamId = 1;
  // Set only to show that it is ignored; the expected bytes have a null in that place, then the
  // stream id.
  rcs.Object = AMFObjects{{"x", "y"}};
  PlayMessage pm;
  pm.CommandName = "play";
  pm.TransactionId = 1;
  pm.StreamName = "s";
  // Differs from pm in Start alone, so the two cases show one extra number appearing between the
  // stream name and the boolean.
  PlayMessage pmStart = pm;
  pmStart.Start = 2;
  ResponsePlayMessage rp;
  rp.CommandName = "onStatus";
  rp.Object = AMFObjects{{"code", "c"}};
  ResponsePublishMessage rpub;
  rpub.CommandName = "onStatus";
  // Present but empty, in contrast to Properties, which is left unset and must add no bytes.
  rpub.Infomation = AMFObjects{};
  // Object is unset, so the payload ends after the transaction id, without a null.
  CreateStreamMessage cs;
  cs.CommandName = "createStream";
  cs.TransactionId = 1;
  CallMessage call;
  call.CommandName = "connect";
  call.TransactionId = 1;
  call.Object = AMFObjects{{"app", "live"}};
  call.Optional = AMFObjects{};

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // The Encode calls run while this table is built, before the loop, so a crash inside one is not
  // labelled with its case name.
  const std::vector<Case> cases = {
      {"uint32", Uint32Message{0x01020304}.Encode(), {1, 2, 3, 4}},
      {"peer bandwidth", SetPeerBandwidthMessage{524288, 2}.Encode(), {0, 8, 0, 0, 2}},
      {"stream begin", sb.Encode(), {0, 0, 0, 0, 0, 1}},
      {"set buffer", buf.Encode(), {0, 3, 0, 0, 0, 1, 0, 0, 0, 0x64}},
      {"user control", pong.Encode(), {0, 7}},
      {"ping", ping.Encode(), {0, 6, 0, 0, 1, 2}},
      {"create stream response", rcs.Encode(), Cmd().Str("_result").Num(4).Null().Num(1).b},
      {"play without start and duration", pm.Encode(), Cmd().Str("play").Num(1).Null().Str("s").Boolean(false).b},
      {"play with start", pmStart.Encode(), Cmd().Str("play").Num(1).Null().Str("s").Num(2).Boolean(false).b},
      {"play response", rp.Encode(),
       [] {
         Cmd c;
         c.Str("onStatus").Num(0).Null().Obj("code", "c");
         // The unset Description still goes out, as a string marker with length 0.
         c.b.insert(c.b.end(), {0x02, 0, 0});
         return c.b;
       }()},
      {"publish response", rpub.Encode(),
       [] {
         Cmd c;
         c.Str("onStatus").Num(0).Null();
         // The empty Infomation map: an object marker followed at once by the end sequence.
         // Cmd::Obj always writes a property, so these bytes are added by hand.
         c.b.insert(c.b.end(), {0x03, 0, 0, 9});
         return c.b;
       }()},
      {"create stream", cs.Encode(), Cmd().Str("createStream").Num(1).b},
      {"connect", call.Encode(),
       [] {
         Cmd c;
         c.Str("connect").Num(1).Obj("app", "live");
         // Optional is present and empty, so a second, empty object follows the first.
         c.b.insert(c.b.end(), {0x03, 0, 0, 9});
         return c.b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace halvec::rtmp
