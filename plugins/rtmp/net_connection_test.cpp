/*
 * Tests a server connection by the bytes on its wire: input is built by hand with Wire and
 * amfBytes, and what the connection writes is read back with parse. Conn joins a NetConnection to
 * an in-memory peer and runs one coroutine at a time on the connection's strand. Input is sent
 * before Run, since the coroutine then finds it already buffered, and output is examined after Run
 * has returned. The two tests that need real concurrency build their own context and run it on
 * several threads, joining them before they look at any result.
 */
#include "plugins/rtmp/net_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/testing/rtmp_wire.h"

namespace halvec::rtmp {
namespace {

using wire::Bytes;
using wire::Wire;
namespace test = boost::beast::test;

// Runs f on a fresh encoder and copies the encoded bytes out, because the encoder is local and is
// gone when the function returns.
Bytes amfBytes(const std::function<void(AMF&)>& f) {
  AMF a = newAMFEncoder();
  f(a);
  return {a.Bytes().begin(), a.Bytes().end()};
}

// One message as the peer sees it. The body is a copy of its own, so it outlives the Chunk it was
// taken from, which lasts for one turn of the loop in parse.
struct Out {
  ChunkHeader h;
  Bytes body;
  MsgData data;
};

// What the server wrote, read back as messages the way a player reads them.
std::vector<Out> parse(const std::string& s) {
  // Feeds the bytes to a ChunkReader of its own, which starts with the default chunk size. Put may
  // stop short of the end of the input, so the loop drops what was consumed and offers the rest
  // again, taking one message for each completed Put.
  std::vector<Out> out;
  ChunkReader r;
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  while (!in.empty()) {
    auto res = r.Put(in);
    in = in.subspan(res.Consumed);
    EXPECT_FALSE(res.Err) << res.Err.String();
    if (res.Err) break;
    if (!res.Complete) break;
    Chunk c = r.Take();
    if (c.Header.MessageTypeID == kRtmpMsgChunkSize) {
      // The reader has to follow a size the server announces, or the later chunks would be cut in
      // the wrong places. After a size of 512, for example, a continuation header is expected
      // after 512 body bytes and not after 128.
      if (auto* m = std::get_if<Uint32Message>(&c.MsgData)) r.readChunkSize = m->Value;
    }
    out.push_back({c.Header, Bytes(c.Body.begin(), c.Body.end()), c.MsgData});
  }
  EXPECT_TRUE(in.empty()) << "a message was left incomplete";
  return out;
}

// A log sink that keeps the lines in memory. Write locks because a sink may be called from several
// threads; the test reads the lines without the lock once the previous sink is back in place.
class CaptureLog : public Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A connection over an in-memory stream; `peer` is the client's end.
struct Conn {
  // Declared first so that it is destroyed last: the peer stream and the connection are both built
  // on this context.
  asio::io_context ioc;
  test::stream peer{ioc};
  std::shared_ptr<NetConnection> nc;

  // With a fail_count the server's end is built on it, and its stream operations fail once the
  // count is reached. The counter is held by reference, so it must outlive this object.
  explicit Conn(test::fail_count* fc = nullptr) {
    test::stream server = fc ? test::stream(ioc, *fc) : test::stream(ioc);
    server.connect(peer);
    nc = std::make_shared<NetConnection>(std::make_unique<StreamOf<test::stream>>(std::move(server)),
                                         NetConnection::Strand(ioc.get_executor()));
  }
  // Writes synchronously into the in-memory stream, so the bytes wait at the server's end before
  // any coroutine runs.
  void Send(const Bytes& b) { asio::write(peer, asio::buffer(b)); }
  // Runs f on the connection's strand until it finishes.
  Error Run(std::function<asio::awaitable<Error>()> f) {
    // Empty until the coroutine ends, which tells a coroutine that never finished from one that
    // returned success, since a default Error means success.
    std::optional<Error> result;
    // f is itself a coroutine lambda, whose captures live in the lambda object and not in the
    // coroutine frame. Keeping f as a parameter of Run holds them alive while the context runs.
    asio::co_spawn(
        nc->ConnStrand(), [&]() -> asio::awaitable<void> { result = co_await f(); }, asio::detached);
    // Returns early when no work is left; the five seconds only bound a coroutine that hangs.
    ioc.run_for(std::chrono::seconds(5));
    // A context that ran out of work stays stopped, and the next Run on the same Conn would return
    // at once without this.
    ioc.restart();
    EXPECT_TRUE(result.has_value()) << "did not finish";
    return result.value_or(Error::New("did not finish"));
  }
  // Nothing reads from the peer in the tests built on Conn, so this is everything written since
  // the connection was made, not only during the last Run.
  std::string Written() { return peer.str(); }
};

// The body of a connect command with transaction id 1. The app is passed as an AMFObject so that a
// test can give it a wrong type, and objectEncoding can be left out altogether.
Bytes connectBody(bool withEncoding, const AMFObject& app = AMFObject("live")) {
  return amfBytes([&](AMF& a) {
    a.writeString("connect");
    a.writeNumber(1);
    AMFObjects o{{"app", app}, {"tcUrl", "rtmp://h/live"}};
    if (withEncoding) o["objectEncoding"] = 3.0;
    a.encodeObject(o);
  });
}

TEST(NetConnection, ConnectExchangeAsBytes) {
  for (bool withEncoding : {true, false}) {
    SCOPED_TRACE(withEncoding);
    Conn c;
    c.Send(Wire().Msg(20, connectBody(withEncoding)).b);
    auto log = std::make_shared<CaptureLog>();
    auto prev = LogOutput();
    // The log output is global. It is put back before the first assertion, because a failing
    // ASSERT leaves the test at once and would otherwise keep the capture installed for the tests
    // after it.
    SetLogOutput(log);
    Error err = c.Run([&] { return c.nc->OnConnect(); });
    SetLogOutput(prev);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(c.nc->appName, "live");
    EXPECT_EQ(c.nc->objectEncoding, withEncoding ? 3 : 0);
    ASSERT_EQ(log->lines.size(), 1u);
    // The field falls back to 0 when the client sends no objectEncoding, but the log line still
    // tells the two apart by printing <nil>.
    EXPECT_NE(log->lines[0].find(withEncoding ? "app:live,objectEncoding:3" : "app:live,objectEncoding:<nil>"),
              std::string::npos)
        << log->lines[0];

    const std::string w = c.Written();
    // The three control messages in full, 16 + 17 + 18 = 51 bytes. 0x02 is a format 0 header on
    // chunk stream 2, then come timestamp, length, type and the little-endian message stream id.
    // The window and the peer bandwidth are both 0x00080000 = 524288, the initial value of
    // bandwidth, and the last message is a Stream Begin for stream 0.
    Wire head;
    head.Raw({0x02}).U24(0).U24(4).Raw({5}).Le32(0).Raw({0, 8, 0, 0});
    head.Raw({0x02}).U24(0).U24(5).Raw({6}).Le32(0).Raw({0, 8, 0, 0, 2});
    head.Raw({0x02}).U24(0).U24(6).Raw({4}).Le32(0).Raw({0, 0, 0, 0, 0, 0});
    // Stops the test when too little was written; the next line would otherwise build a range past
    // the end of the string.
    ASSERT_GE(w.size(), head.b.size());
    EXPECT_EQ(Bytes(w.begin(), w.begin() + head.b.size()), head.b);

    auto msgs = parse(w);
    ASSERT_EQ(msgs.size(), 4u);
    const Out& res = msgs[3];
    EXPECT_EQ(res.h.ChunkStreamID, 2u);
    EXPECT_EQ(res.h.MessageTypeID, 20);
    EXPECT_EQ(res.h.MessageStreamID, 0u);
    auto& r = std::get<ResponseMessage>(res.data);
    EXPECT_EQ(r.CommandName, "_result");
    EXPECT_EQ(r.TransactionId, 1u);
    ASSERT_TRUE(r.Properties);
    // Compared as a whole map, so a property added for enhanced clients that leaked into a classic
    // client's answer would fail here too.
    const AMFObjects want{{"fmsVer", "velotrix/1.0"},
                          {"capabilities", 31.0},
                          {"mode", 1.0},
                          {"Author", "zeltar"},
                          {"level", "status"},
                          {"code", "NetConnection.Connect.Success"},
                          {"objectEncoding", withEncoding ? 3.0 : 0.0}};
    EXPECT_EQ(*r.Properties, want);
    ASSERT_TRUE(r.Infomation);
    const AMFObjects info{{"level", "status"},
                          {"code", "NetConnection.Connect.Success"},
                          {"description", "Connection succeeded."},
                          {"objectEncoding", withEncoding ? 3.0 : 0.0}};
    EXPECT_EQ(*r.Infomation, info);
  }
}

// A client that announces enhanced RTMP learns what the server forwards; the
// classic properties stay as they are.
TEST(NetConnection, EnhancedClientsAreToldTheCodecs) {
  // Each announcement is tried alone, because any one of them has to be enough to get the enhanced
  // properties.
  const std::vector<std::pair<const char*, AMFObject>> announcements = {
      {"fourCcList", AMFObject(AMFArray{AMFObject("hvc1"), AMFObject("av01")})},
      {"videoFourCcInfoMap", AMFObject(AMFObjects{{"hvc1", AMFObject(1.0)}})},
      {"capsEx", AMFObject(6.0)},
  };
  for (const auto& [key, value] : announcements) {
    SCOPED_TRACE(key);
    Conn c;
    c.Send(Wire()
               .Msg(20, amfBytes([&, &k = key, &v = value](AMF& a) {
                      a.writeString("connect");
                      a.writeNumber(1);
                      // Two of the three values are an array and an object, whereas connectBody
                      // writes nothing but strings and numbers.
                      a.EncodeNestedObject({{"app", "live"}, {"objectEncoding", 0.0}, {k, v}});
                    }))
               .b);
    auto log = std::make_shared<CaptureLog>();
    auto prev = LogOutput();
    SetLogOutput(log);
    Error err = c.Run([&] { return c.nc->OnConnect(); });
    SetLogOutput(prev);
    ASSERT_FALSE(err) << err.String();
    auto msgs = parse(c.Written());
    ASSERT_EQ(msgs.size(), 4u);
    auto& r = std::get<ResponseMessage>(msgs[3].data);
    ASSERT_TRUE(r.Properties);
    const AMFObjects& p = *r.Properties;
    EXPECT_EQ(p.at("code"), AMFObject("NetConnection.Connect.Success"));
    EXPECT_EQ(p.at("fmsVer"), AMFObject("velotrix/1.0"));
    EXPECT_EQ(p.at("objectEncoding"), AMFObject(0.0));
    const auto* list = p.at("fourCcList").Get<AMFArray>();
    ASSERT_TRUE(list);
    // The list is the server's own and not an echo of the client's: vp09, avc1 and Opus are
    // expected although no announcement names them, and the capsEx case names no codec at all.
    for (const char* f : {"hvc1", "av01", "vp09", "avc1", "Opus"}) {
      EXPECT_NE(std::find(list->begin(), list->end(), AMFObject(f)), list->end()) << f;
    }
    const auto* video = p.at("videoFourCcInfoMap").Get<AMFObjects>();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->at("hvc1"), AMFObject(4.0));  // can forward
    EXPECT_EQ(video->at("*"), AMFObject(4.0));
    const auto* audio = p.at("audioFourCcInfoMap").Get<AMFObjects>();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->at("Opus"), AMFObject(4.0));
    EXPECT_EQ(p.at("capsEx"), AMFObject(6.0));  // multitrack and ModEx pass through
  }
  // Called directly with a classic connect object, which must yield no value rather than an empty
  // set of properties.
  EXPECT_FALSE(EnhancedConnectProperties({{"app", "live"}, {"tcUrl", "rtmp://h/live"}}));
}

TEST(NetConnection, ConnectRefusalsAndOtherFirstMessages) {
  struct Case {
    const char* name;
    Bytes body;
    // An empty Error here means that OnConnect succeeds. It does so for a first message that is
    // another command, so success alone does not tell a caller that a connect took place; the
    // empty appName does.
    Error err;
  };
  const std::vector<Case> cases = {
      {"createStream first",
       amfBytes([](AMF& a) {
         a.writeString("createStream");
         a.writeNumber(2);
         a.writeNull();
       }),
       {}},
      {"no app", amfBytes([](AMF& a) {
         a.writeString("connect");
         a.writeNumber(1);
         a.encodeObject({{"tcUrl", "x"}});
       }),
       ErrConnectApp},
      {"app is a number", connectBody(false, AMFObject(5.0)), ErrConnectApp},
      {"objectEncoding is text", amfBytes([](AMF& a) {
         a.writeString("connect");
         a.writeNumber(1);
         a.encodeObject({{"app", "live"}, {"objectEncoding", "3"}});
       }),
       ErrConnectObjectEncoding},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conn c;
    c.Send(Wire().Msg(20, k.body).b);
    Error err = c.Run([&] { return c.nc->OnConnect(); });
    EXPECT_EQ(err, k.err) << err.String();
    // Nothing may have gone out in any of the cases, so the app and the encoding have to be
    // checked before the window, bandwidth and Stream Begin messages are written.
    EXPECT_EQ(c.Written(), "");
    EXPECT_EQ(c.nc->appName, "");
  }
}

TEST(NetConnection, ConnectReadFailureIsReturned) {
  Conn c;
  Bytes b = Wire().Msg(20, connectBody(true)).b;
  // Leaves the basic header byte and 4 of the 11 bytes that follow it in a format 0 header. An end
  // of stream inside a header is reported as unexpected EOF with the failing step in front, while
  // an end between messages is ErrEOF, as AcknowledgesAfterTheWindow expects.
  b.resize(5);
  c.Send(b);
  c.peer.close();
  Error err = c.Run([&] { return c.nc->OnConnect(); });
  EXPECT_EQ(err.String(), "get chunk type error :unexpected EOF");
}

// Rows of the table below leave out what they do not check.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct SendCase {
  const char* name;
  std::string message;
  SendArg arg;
  std::string err;  // empty: success
  std::uint8_t type = 0;
  std::uint32_t msid = 0;
  Bytes payload;  // expected exactly, when not empty
  // Run only for a message that was sent, for what a fixed payload cannot express, such as header
  // fields or a body that varies from run to run.
  std::function<void(const Out&)> check = nullptr;
};

// Returns a raw packet whose reference belongs to the caller, who hands it to PacketRef::Adopt.
AVPacket* packetOf(std::uint8_t type, Bytes payload) {
  AVPacket* p = NewAVPacket(type);
  p->Payload = SliceOf(payload);
  return p;
}

TEST(NetConnection, SendMessageByName) {
  Bytes audio = {0xAF, 1, 2, 3};
  PacketRef pkt = PacketRef::Adopt(packetOf(8, audio));
  PacketRef empty = PacketRef::Adopt(packetOf(8, {}));
  // SendPacket holds a plain pointer, so pkt and empty must live until the loop over the table is
  // done. The packet is of type 8, yet the video rows expect type 9: the message name decides the
  // type, not the packet.
  const SendPacket sp{77, pkt.get()};
  const SendPacket spEmpty{1, empty.get()};

  auto cmd = [](std::function<void(AMF&)> f) { return amfBytes(f); };
  // The parameter's exact type counts, not its value: 4096 as a uint32 is a valid chunk size and
  // goes out as 0, 0, 0x10, 0, while the same number as a uint64 is refused. Rows that expect 65
  // in a payload or as the stream id get it from the streamID which the loop below sets.
  const std::vector<SendCase> cases = {
      {"chunk size", "Send Chunk Size Message", std::uint32_t{4096}, "", 1, 0, {0, 0, 0x10, 0}},
      {"chunk size wrong kind", "Send Chunk Size Message", std::uint64_t{4096},
       "Send Chunk Size Message, The parameter only one(size uint32)!"},
      {"chunk size zero", "Send Chunk Size Message", std::uint32_t{0}, "chunk error"},
      {"ack", "Send Acknowledgement Message", std::uint32_t{9}, "", 3, 0, {0, 0, 0, 9}},
      {"ack wrong kind", "Send Acknowledgement Message", 9.0,
       "Send Acknowledgement Message, The parameter only one(number uint32)!"},
      {"window", "Send Window Acknowledgement Size Message", std::uint32_t{524288}, "", 5, 0, {0, 8, 0, 0}},
      {"window wrong kind",
       "Send Window Acknowledgement Size Message",
       {},
       "Send Window Acknowledgement Size Message, The parameter only one(size uint32)!"},
      {"peer bandwidth", "Send Set Peer Bandwidth Message", std::uint32_t{524288}, "", 6, 0, {0, 8, 0, 0, 2}},
      {"peer bandwidth wrong kind", "Send Set Peer Bandwidth Message", std::uint64_t{1},
       "Send Set Peer Bandwidth Message, The parameter only one(size uint32)!"},
      {"stream begin", "Send Stream Begin Message", {}, "", 4, 0, {0, 0, 0, 0, 0, 65}},
      {"stream begin with a parameter", "Send Stream Begin Message", std::uint32_t{1},
       "Send Stream Begin Message, The parameter is nil"},
      {"recorded", "Send Stream Is Recorded Message", {}, "", 4, 0, {0, 4, 0, 0, 0, 65}},
      {"recorded with a parameter", "Send Stream Is Recorded Message", 1.0,
       "Send Stream Is Recorded Message, The parameter is nil"},
      {"buffer length", "Send Set Buffer Lengh Message", {}, "", 4, 0, {0, 3, 0, 0, 0, 65, 0, 0, 0, 100}},
      {"buffer length with a parameter", "Send Set Buffer Lengh Message", std::uint32_t{1},
       "Send Set Buffer Lengh Message, The parameter is nil"},
      {"ping request",
       "Send Ping Request Message",
       {},
       "",
       4,
       0,
       {},
       [](const Out& o) {
         // The other four bytes are not compared, since they are not a fixed value; only the
         // length and the event number 6 are.
         ASSERT_EQ(o.body.size(), 6u);
         EXPECT_EQ(o.body[1], 6);
       }},
      {"ping request with a parameter", "Send Ping Request Message", std::uint32_t{1},
       "Send Ping Request Message, The parameter is nil"},
      {"ping response", "Send Ping Response Message", {}, "", 4, 0, {0, 7, 0, 0, 0, 0}},
      {"ping response with a parameter", "Send Ping Response Message", std::uint32_t{1},
       "Send Ping Response Message, The parameter is nil"},
      {"connect", "Send Connect Message", AMFObjects{{"app", "live"}, {"tcUrl", "u"}, {"other", "x"}}, "", 20, 0,
       cmd([](AMF& a) {
         a.writeString("connect");
         a.writeNumber(1);
         // Only the known keys are passed on, so "other" does not appear, and an empty object
         // follows.
         a.encodeObject({{"app", "live"}, {"tcUrl", "u"}});
         a.encodeObject({});
       })},
      {"connect without object", "Send Connect Message", std::uint32_t{1}, "", 20, 0, cmd([](AMF& a) {
         a.writeString("connect");
         a.writeNumber(1);
         // A parameter that is not an object is no error for this message: it is sent with an
         // empty object instead.
         a.encodeObject({});
         a.encodeObject({});
       })},
      {"create stream", "Send Create Stream Message", {}, "", 20, 0, cmd([](AMF& a) {
         a.writeString("createStream");
         a.writeNumber(1);
       })},
      {"create stream with a parameter", "Send Create Stream Message", std::uint32_t{1},
       "Send Create Stream Message, The parameter is nil"},
      {"play", "Send Play Message",
       SendArgMap{{"StreamPath", std::string("live/a")}, {"Start", std::uint64_t{5}}, {"Rest", true}, {"x", 1}}, "", 20,
       0, cmd([](AMF& a) {
         // The keys are picked by name and written in the fixed order path, start, reset flag; the
         // unknown key "x" is ignored.
         a.writeString("play");
         a.writeNumber(1);
         a.writeNull();
         a.writeString("live/a");
         a.writeNumber(5);
         a.writeBool(true);
       })},
      {"connect response",
       "Send Connect Response Message",
       3.0,
       "",
       20,
       0,
       {},
       [](const Out& o) {
         auto& r = std::get<ResponseMessage>(o.data);
         EXPECT_EQ(r.CommandName, "_result");
         EXPECT_EQ(r.Properties->at("objectEncoding").Number(), 3);
       }},
      {"connect response wrong kind", "Send Connect Response Message", std::uint32_t{3},
       "Send Connect Response Message, The parameter only one(objectEncoding float64)!"},
      {"create stream response", "Send Create Stream Response Message", std::uint64_t{4}, "", 20, 0, cmd([](AMF& a) {
         a.writeString("_result");
         a.writeNumber(4);
         a.writeNull();
         // The transaction id 4 comes from the parameter, the stream id 65 from the connection.
         a.writeNumber(65);
       })},
      {"create stream response wrong kind", "Send Create Stream Response Message", std::uint32_t{4},
       "Send Create Stream Response Message, The parameter only one(TransactionId uint64)!"},
      {"play response", "Send Play Response Message",
       AMFObjects{
           {"code", "NetStream.Play.Start"}, {"level", "status"}, {"streamid", std::uint32_t{1}}, {"description", "d"}},
       "", 20, 1, cmd([](AMF& a) {
         a.writeString("onStatus");
         a.writeNumber(0);
         a.writeNull();
         // The "streamid" entry is not encoded: it becomes the message stream id in the chunk
         // header, 1 in this row, and a clientid is added to the object.
         a.encodeObject({{"code", "NetStream.Play.Start"}, {"level", "status"}, {"clientid", 1.0}});
         a.writeString("");
       })},
      {"play response without object", "Send Play Response Message", std::uint32_t{1}, "", 20, 0, cmd([](AMF& a) {
         a.writeString("onStatus");
         a.writeNumber(0);
         a.writeNull();
         // Without an object there is no stream to name, so the message goes out on message stream
         // 0 and still carries the clientid.
         a.encodeObject({{"clientid", 1.0}});
         a.writeString("");
       })},
      {"publish response", "Send Publish Response Message",
       AMFObjects{{"code", "NetStream.Publish.BadName"}, {"level", "error"}, {"streamid", std::uint32_t{66}}}, "", 20,
       66, cmd([](AMF& a) {
         a.writeString("onStatus");
         a.writeNumber(0);
         a.writeNull();
         a.encodeObject({{"code", "NetStream.Publish.BadName"}, {"level", "error"}, {"clientid", 1.0}});
       })},
      {"publish start, stream id of another kind", "Send Publish Start Message",
       AMFObjects{{"code", "NetStream.Publish.Start"}, {"level", "status"}, {"streamid", 66.0}}, "", 20, 0,
       cmd([](AMF& a) {
         a.writeString("onStatus");
         a.writeNumber(0);
         a.writeNull();
         // The stream id is taken only when it is a uint32. Here it is the double 66.0, so the
         // message falls back to stream 0, while the row above with a uint32 66 goes out on stream
         // 66.
         a.encodeObject({{"code", "NetStream.Publish.Start"}, {"level", "status"}, {"clientid", 1.0}});
       })},
      {"full audio", "Send Full Audio Message", sp, "", 8, 65, audio,
       [](const Out& o) {
         // Audio goes out on chunk stream 6 and video on 5. A full message uses format 0, which
         // carries the absolute timestamp.
         EXPECT_EQ(o.h.ChunkStreamID, 6u);
         EXPECT_EQ(o.h.ChunkType, 0);
         EXPECT_EQ(o.h.Timestamp, 77u);
       }},
      {"audio", "Send Audio Message", sp, "", 8, 65, audio},
      {"full video", "Send Full Video Message", sp, "", 9, 65, audio,
       [](const Out& o) { EXPECT_EQ(o.h.ChunkStreamID, 5u); }},
      {"video", "Send Video Message", sp, "", 9, 65, audio},
      {"audio wrong kind", "Send Audio Message", std::uint32_t{1}, "Send Audio Message, The parameter is AVPacket"},
      {"full video wrong kind", "Send Full Video Message", {}, "Send Full Video Message, The parameter is AVPacket"},
      {"empty audio", "Send Full Audio Message", spEmpty, "chunk error"},
      {"unpublish", "Send Unpublish Response Message", {}, "send message no exist"},
      {"unknown", "send chunk size message", std::uint32_t{1}, "send message no exist"},
  };
  for (const SendCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection for each row, since the chunk writer remembers earlier headers and the
    // chunk size, and one row would otherwise change the bytes of the next.
    Conn c;
    c.nc->streamID = 65;
    Error err = c.Run([&] { return c.nc->SendMessage(k.message, k.arg); });
    EXPECT_EQ(err.String(), k.err);
    auto msgs = parse(c.Written());
    if (!k.err.empty()) {
      // A refused message must leave no bytes behind, not even part of a header.
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    const Out& o = msgs[0];
    EXPECT_EQ(o.h.MessageTypeID, k.type);
    EXPECT_EQ(o.h.MessageStreamID, k.msid);
    // Commands and control messages share chunk stream 2 and carry timestamp 0; only media has its
    // own chunk streams and times.
    if (k.type != 8 && k.type != 9) {
      EXPECT_EQ(o.h.ChunkStreamID, 2u);
      EXPECT_EQ(o.h.Timestamp, 0u);
    }
    if (!k.payload.empty()) {
      EXPECT_EQ(o.body, k.payload);
    }
    if (k.check) k.check(o);
  }
}

TEST(NetConnection, ChunkSizeAppliesFromTheNextMessage) {
  Conn c;
  Bytes big(1000, 0x11);
  PacketRef pkt = PacketRef::Adopt(packetOf(8, big));
  Error err = c.Run([&]() -> asio::awaitable<Error> {
    if (Error e = co_await c.nc->SendMessage("Send Chunk Size Message", std::uint32_t{512})) co_return e;
    if (Error e = co_await c.nc->SendMessage("Send Full Audio Message", SendPacket{0, pkt.get()})) co_return e;
    co_return co_await c.nc->SendMessage("Send Audio Message", SendPacket{40, pkt.get()});
  });
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(c.nc->writeChunkSize(), 512u);
  const std::string w = c.Written();
  // Set Chunk Size (16), audio 12 + 512 + 1 + 488, then the second audio in format 1.
  ASSERT_EQ(w.size(), 16u + 1013u + 8u + 512u + 1u + 488u);
  // The top two bits of a basic header are the format and the low six the chunk stream. So 0x06 is
  // format 0 on stream 6, 0xC6 a format 3 continuation and 0x46 format 1, which leaves out the
  // message stream id.
  EXPECT_EQ(std::uint8_t(w[16]), 0x06);
  EXPECT_EQ(std::uint8_t(w[16 + 12 + 512]), 0xC6);
  const std::size_t second = 16 + 1013;
  EXPECT_EQ(std::uint8_t(w[second]), 0x46);
  // The timestamp field is three bytes, big-endian, right after the basic header, so offset 3 is
  // its lowest byte.
  EXPECT_EQ(std::uint8_t(w[second + 3]), 40);  // the delta from the previous audio message
  // A format 1 header takes 1 + 7 = 8 bytes, and the first chunk's 512 body bytes follow it.
  EXPECT_EQ(std::uint8_t(w[second + 8 + 512]), 0xC6);
  auto msgs = parse(w);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].body, big);
}

TEST(NetConnection, ProtocolControlIsConsumed) {
  // Set Chunk Size, Abort, Acknowledgement, Window, Peer Bandwidth, type 7, a
  // ping and a malformed user control come before the one message returned.
  Conn c;
  Wire all;
  // Raises the peer's chunk size to 0x1000 = 4096, so the partial message below can put 4096 bytes
  // into its first chunk.
  all.Msg(1, {0, 0, 0x10, 0});
  all.Raw({4}).U24(0).U24(5000).Raw({9}).Le32(1).Data(Bytes(4096, 0xEE));  // the first chunk of 5000 bytes on stream 4
  all.Msg(2, {0, 0, 0, 4}, 0, 4096);                                       // abort stream 4
  all.Msg(3, {0, 0, 0, 1}, 0, 4096);
  all.Msg(5, {0, 0x10, 0, 0}, 0, 4096);
  // 0x200000 replaces the 0x100000 of the window message before it: both types set the same
  // bandwidth, and the later one wins.
  all.Msg(6, {0, 0x20, 0, 0, 2}, 0, 4096);
  all.Msg(7, {1}, 0, 4096);
  all.Msg(4, {0, 6, 0, 0, 0, 0x2A}, 0, 4096);
  // Too short to hold a timestamp. It must be skipped without an answer and without ending the
  // connection.
  all.Msg(4, {0, 6, 0}, 0, 4096);
  // Starts chunk stream 4 afresh after the abort: 4096 bytes of 2, then a continuation with the
  // remaining 904 bytes of 3, together 5000.
  all.Raw({4}).U24(5).U24(5000).Raw({9}).Le32(1).Data(Bytes(4096, 2)).Raw({0xC4}).Data(Bytes(904, 3));
  c.Send(all.b);
  Chunk got;
  Error err = c.Run([&] { return c.nc->RecvMessage(got); });
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(got.Header.MessageTypeID, 9);
  EXPECT_EQ(got.Header.ChunkStreamID, 4u);
  ASSERT_EQ(got.Body.size(), 5000u);
  // Had the abort not dropped the partial message, the body would begin with its 0xEE bytes.
  EXPECT_EQ(got.Body[0], 2);
  EXPECT_EQ(got.Body[4999], 3);
  EXPECT_EQ(c.nc->readChunkSize(), 4096u);
  EXPECT_EQ(c.nc->bandwidth.load(), 0x200000u);
  EXPECT_EQ(c.nc->writeChunkSize(), 128u);  // the peer's size is for its own chunks
  // Only the one well-formed ping was answered, with its timestamp.
  auto msgs = parse(c.Written());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].h.MessageTypeID, 4);
  EXPECT_EQ(msgs[0].body, (Bytes{0, 7, 0, 0, 0, 0x2A}));
}

TEST(NetConnection, AcknowledgesAfterTheWindow) {
  // Window 1000 from the peer; video messages of 600 bytes. The acknowledgement
  // goes out before the first read after 1000 bytes, carrying the total read.
  Conn c;
  Wire w;
  // 0x03E8 is 1000.
  w.Msg(5, {0, 0, 0x03, 0xE8});
  const std::size_t first = w.b.size();
  Bytes body(600, 9);
  for (int i = 0; i < 4; ++i) w.Msg(9, body, 1, 128);
  // Measured rather than written out. With a 12-byte first header and four one-byte continuation
  // headers it is 12 + 600 + 4 = 616: after one video message 16 + 616 = 632 bytes are read, below
  // the window, and after two 1248, above it.
  const std::size_t per = (w.b.size() - first) / 4;
  c.Send(w.b);
  // Everything already sent can still be read; after that the loop ends with ErrEOF.
  c.peer.close();
  std::vector<std::uint32_t> reads;
  Error err = c.Run([&]() -> asio::awaitable<Error> {
    for (;;) {
      Chunk m;
      if (Error e = co_await c.nc->RecvMessage(m)) co_return e;
      reads.push_back(c.nc->Reader().readSeqNum + c.nc->Reader().totalRead);
    }
  });
  EXPECT_EQ(err, ErrEOF);
  ASSERT_EQ(reads.size(), 4u);
  auto msgs = parse(c.Written());
  // Before message 3 (first + 2 * per >= 1000 bytes), and before the read after
  // message 4 (2 * per more).
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].h.MessageTypeID, 3);
  EXPECT_EQ(std::get<Uint32Message>(msgs[0].data).Value, first + 2 * per);
  EXPECT_EQ(std::get<Uint32Message>(msgs[1].data).Value, first + 4 * per);
  // The acknowledgement moves the bytes counted in readSeqNum over to totalRead. The second one
  // came just before the failing read, so everything is in totalRead and nothing is left to
  // acknowledge.
  EXPECT_EQ(c.nc->Reader().totalRead, first + 4 * per);
  EXPECT_EQ(c.nc->Reader().readSeqNum, 0u);
}

TEST(NetConnection, AcknowledgementAndPingOnTheWriteSide) {
  Conn c;
  // The same window governs both directions, so lowering it here makes a single video message
  // exceed it.
  c.nc->bandwidth = 1000;
  Bytes big(1200, 5);
  PacketRef pkt = PacketRef::Adopt(packetOf(9, big));
  Error err = c.Run([&]() -> asio::awaitable<Error> {
    if (Error e = co_await c.nc->SendMessage("Send Full Video Message", SendPacket{0, pkt.get()})) co_return e;
    co_return co_await c.nc->SendMessage("Send Stream Begin Message");
  });
  ASSERT_FALSE(err);
  auto msgs = parse(c.Written());
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].h.MessageTypeID, 3);
  // 1200 bytes are nine chunks of 128 and one of 48. The value is the number of bytes written,
  // headers included, which makes 1221.
  EXPECT_EQ(std::get<Uint32Message>(msgs[1].data).Value, 12u + 1200u + 9u);  // 10 chunks of 128, 9 with 1-byte headers
  // Past the window a ping request follows the acknowledgement, and both go out ahead of the
  // Stream Begin that was asked for next.
  EXPECT_EQ(msgs[2].h.MessageTypeID, 4);
  EXPECT_EQ(msgs[2].body.size(), 6u);
  EXPECT_EQ(msgs[2].body[1], 6);
  EXPECT_EQ(msgs[3].h.MessageTypeID, 4);
  EXPECT_EQ(msgs[3].body[1], 0);
}

TEST(NetConnection, TooManyPartialBytesEndTheConnection) {
  // 16 MiB announced on chunk stream after chunk stream, 128 bytes sent on each:
  // the read fails once partial messages would hold more than the bound.
  Conn c;
  Wire w;
  for (std::uint32_t csid = 64; csid < 64 + 200; ++csid) {
    // Chunk stream ids from 64 on take a two-byte basic header: low bits 0, then the id less 64,
    // at most 199 here. None of the 200 messages is ever completed, and together they bring only
    // 200 * 128 = 25600 body bytes.
    w.Raw({0x00, std::uint8_t(csid - 64)}).U24(0).U24(0xFFFFFF).Raw({9}).Le32(1).Data(Bytes(128, 1));
  }
  c.Send(w.b);
  Chunk m;
  Error err = c.Run([&] { return c.nc->RecvMessage(m); });
  EXPECT_EQ(err, ErrIncompleteBodyLimit) << err.String();
  EXPECT_LE(c.nc->Reader().IncompleteBytes(), kMaxIncompleteBodyBytes);
}

TEST(NetConnection, ChunkSizeZeroEndsTheConnection) {
  // With a chunk size of 0 no chunk could carry a byte: the connection would
  // wait for ever on the next message.
  Conn c;
  Wire w;
  // Written out raw: a Set Chunk Size message whose four payload bytes are all zero.
  w.Raw({0x02}).U24(0).U24(4).Raw({1}).Le32(0).U32(0);
  c.Send(w.b);
  Chunk m;
  Error err = c.Run([&] { return c.nc->RecvMessage(m); });
  EXPECT_EQ(err, ErrZeroChunkSize) << err.String();
}

TEST(NetConnection, UnpublishedConnectionHoldsLittle) {
  Conn c;
  EXPECT_EQ(c.nc->Reader().IncompleteLimit(), kMaxIncompleteBytesBeforePublish);
}

TEST(NetConnection, WritesAfterAFailureFail) {
  // A count of 0 makes the very first stream operation fail. It is declared before the connection
  // so that it outlives the stream that refers to it.
  test::fail_count fc(0);
  Conn c(&fc);
  Error first = c.Run([&] { return c.nc->SendMessage("Send Stream Begin Message"); });
  EXPECT_TRUE(first);
  Error second = c.Run([&] { return c.nc->SendMessage("Send Stream Begin Message"); });
  // The later write reports the error of the first one, so a caller sees why the connection broke
  // whichever write it happens to make.
  EXPECT_EQ(second, first);
}

TEST(NetConnection, WritersFromManyStrandsNeverInterleave) {
  // Several subscriber tasks on their own strands and the connection's task
  // write at once on a pool of threads; every message reads back whole.
  asio::io_context ioc;
  test::stream peer(ioc);
  test::stream server(ioc);
  server.connect(peer);
  auto nc = std::make_shared<NetConnection>(std::make_unique<StreamOf<test::stream>>(std::move(server)),
                                            NetConnection::Strand(ioc.get_executor()));
  nc->streamID = 65;
  constexpr int kWriters = 4, kBatches = 30;
  std::vector<Bytes> payloads;
  // Each writer has its own length, 700 to 1600 bytes, and its own fill byte, i + 1, so a message
  // that was mixed up shows in both its size and its contents.
  for (int i = 0; i < kWriters; ++i) payloads.emplace_back(700 + i * 300, static_cast<std::uint8_t>(i + 1));
  std::atomic<int> failures{0};
  for (int wi = 0; wi < kWriters; ++wi) {
    // A strand for each writer lets the pool run them at the same time, so the connection itself
    // has to put their batches in order.
    auto strand = asio::make_strand(ioc);
    asio::co_spawn(
        strand,
        [&, wi]() -> asio::awaitable<void> {
          for (int b = 0; b < kBatches; ++b) {
            // SendAV refers to the items and payloads without copying them. The array stays in the
            // coroutine frame across the co_await, and the payloads outlive the threads.
            AVItem items[3];
            for (int k = 0; k < 3; ++k) items[k] = {std::uint32_t(b * 3 + k), wi % 2 == 0, k == 0, payloads[wi]};
            if (co_await nc->SendAV(items)) ++failures;
          }
        },
        asio::detached);
  }
  asio::co_spawn(
      nc->ConnStrand(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBatches; ++i)
          if (co_await nc->SendMessage("Send Stream Begin Message")) ++failures;
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run_for(std::chrono::seconds(10)); });
  for (auto& t : threads) t.join();
  // All threads are joined by now, so the counter and the peer's buffer are read with no writer
  // left.
  EXPECT_EQ(failures.load(), 0);
  auto msgs = parse(peer.str());
  std::size_t av = 0, control = 0;
  for (const Out& o : msgs) {
    if (o.h.MessageTypeID == 4) {
      ++control;
      continue;
    }
    ++av;
    ASSERT_FALSE(o.body.empty());
    // Recovers the writer from the fill byte. A byte of 0 would wrap round to a huge index, which
    // the next check stops before payloads is indexed.
    const std::size_t wi = o.body[0] - 1;
    ASSERT_LT(wi, payloads.size());
    EXPECT_EQ(o.body, payloads[wi]);
  }
  // 4 writers * 30 batches * 3 items = 360 media messages, so none was lost or sent twice.
  EXPECT_EQ(av, std::size_t(kWriters * kBatches * 3));
  EXPECT_EQ(control, std::size_t(kBatches));
}

TEST(NetConnection, OverATcpSocket) {
  // The socket path binds the connection's strand at each operation; messages
  // go both ways on a pool of threads.
  asio::io_context ioc;
  // Port 0 lets the system choose a free port, which the client then reads from the acceptor.
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  auto nc = std::make_shared<NetConnection>(std::make_unique<StreamOf<asio::ip::tcp::socket>>(std::move(server)),
                                            NetConnection::Strand(ioc.get_executor()));
  nc->streamID = 65;
  Bytes body(3000, 0x27);
  asio::write(client, asio::buffer(Wire().Msg(9, body, 1, 128).b));
  Bytes payload(5000, 0x17);
  std::optional<Error> recvErr, sendErr;
  Chunk got;
  asio::co_spawn(
      nc->ConnStrand(), [&]() -> asio::awaitable<void> { recvErr = co_await nc->RecvMessage(got); }, asio::detached);
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        AVItem items[2] = {{0, false, true, payload}, {40, false, false, payload}};
        sendErr = co_await nc->SendAV(items);
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run_for(std::chrono::seconds(5)); });
  std::string in;
  // 2 * (12 + 5000 + 39) - 4 = 10098 bytes. The length has to be exact, because the blocking read
  // below returns only when the string is full.
  in.resize(2 * (12 + 5000 + 39) - 4);  // 40 chunks of 128: the first header 12 bytes, then 1 each; format 1 is 8
  asio::read(client, asio::buffer(in));
  // The joins come before the optionals and the received chunk are looked at, since the pool's
  // threads write them.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(recvErr && !*recvErr);
  ASSERT_TRUE(sendErr && !*sendErr) << sendErr->String();
  EXPECT_EQ(Bytes(got.Body.begin(), got.Body.end()), body);
  auto msgs = parse(in);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].body, payload);
  // The second message carries only a time delta and no stream id: the reader adds 40 to the first
  // message's 0 and takes over stream 65 from its header.
  EXPECT_EQ(msgs[1].h.Timestamp, 40u);
  EXPECT_EQ(msgs[1].h.MessageStreamID, 65u);
}

TEST(StreamIDs, StartAt65AndNeverRepeat) {
  StreamIDs ids;
  EXPECT_EQ(ids.Next(), 65u);
  EXPECT_EQ(ids.Next(), 66u);
  std::set<std::uint32_t> seen;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Drawn outside the lock, so that the four threads really compete for the counter; the
        // mutex protects only the set.
        auto v = ids.Next();
        std::lock_guard lk(mu);
        EXPECT_TRUE(seen.insert(v).second);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*seen.begin(), 67u);
  // 4000 distinct ids with 67 as the lowest and 4066 as the highest leave no gap between them.
  EXPECT_EQ(*seen.rbegin(), 67u + 3999u);

  // Every connection draws from the one process-wide counter.
  Conn a, b;
  // The default function ignores its argument. Other tests may have drawn from the shared counter
  // already, so only the step between the two connections and the lower bound are checked.
  const std::uint32_t x = a.nc->nextStreamID(3);
  const std::uint32_t y = b.nc->nextStreamID(3);
  EXPECT_EQ(y, x + 1);
  EXPECT_GT(x, 64u);
}

}  // namespace
}  // namespace halvec::rtmp
