// The connection flow over in-memory streams: a scripted client on one end, the
// connection handler on the other, the engine's rooms in between.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "plugins/rtmp/net_connection.h"
#include "plugins/rtmp/net_stream.h"
#include "plugins/rtmp/wire/amf.h"
#include "plugins/rtmp/wire/chunk.h"

namespace halvec::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TestStream = boost::beast::test::stream;

// Runs the process io_context on this thread until pred holds or time is up.
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The predicate runs between slices of the loop, outside its handlers, so it may read peer
  // state, send more bytes or call runUntil again, as the idle test does through WaitClosed. It is
  // tested before the deadline, so a condition that already holds succeeds whatever the limit. A
  // time-out can be noticed one 5 ms slice late.
  auto& ioc = IoContext();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that has run out of work counts as stopped, and run_for would then return at
    // once. Restarting it before each slice lets handlers queued since the last one run.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The predicate is constantly false, so this spends the full 100 ms and drops the result. It is
// used before checking that something did not happen, where there is no event to wait for.
void settle() {
  runUntil([] { return false; }, std::chrono::milliseconds(100));
}

// The bytes are copied out because the encoder is local and ends with this function.
Bytes amf(const std::function<void(AMF&)>& fill) {
  AMF a = newAMFEncoder();
  fill(a);
  return Bytes(a.Bytes().begin(), a.Bytes().end());
}

// One message as a client writes it: a format 0 chunk, then format 3 chunks of 128 bytes.
Bytes chunked(std::uint8_t csid, std::uint8_t type, std::uint32_t streamID, std::uint32_t timestamp,
              const Bytes& body) {
  // The basic header is a single byte with its two format bits clear, so csid has to lie between 2
  // and 63. Timestamp and length are three bytes, high byte first, while the stream id is four
  // bytes, low byte first. No extended timestamp is written, so the timestamp has to stay below
  // 0xFFFFFF.
  Bytes out = {csid,
               std::uint8_t(timestamp >> 16),
               std::uint8_t(timestamp >> 8),
               std::uint8_t(timestamp),
               std::uint8_t(body.size() >> 16),
               std::uint8_t(body.size() >> 8),
               std::uint8_t(body.size()),
               type,
               std::uint8_t(streamID),
               std::uint8_t(streamID >> 8),
               std::uint8_t(streamID >> 16),
               std::uint8_t(streamID >> 24)};
  // A body of 300 bytes goes out as pieces of 128, 128 and 44, the second and third each behind a
  // one-byte format 3 header, 0xC4 on chunk stream 4. An empty body gives the 12 header bytes
  // alone. 128 is the protocol's chunk size until a Set Chunk Size message changes it.
  for (std::size_t i = 0; i < body.size(); i += 128) {
    if (i) out.push_back(0xC0 | csid);
    out.insert(out.end(), body.begin() + i, body.begin() + std::min(body.size(), i + 128));
  }
  return out;
}

// The raw body is kept for every type, so tests can compare it byte for byte. The values stay
// empty unless the message is an AMF0 command.
struct Received {
  std::uint8_t type;
  std::uint32_t streamID;
  std::uint32_t chunkStream;
  Bytes body;
  std::vector<AMFObject> values;  // for commands
};

// A client whose server end is served by an RtmpConnection.
class Peer {
 public:
  explicit Peer(std::string remote = "10.0.0.1:5000", std::chrono::steady_clock::duration idle = kIdleTimeout)
      : client_(IoContext()) {
    TestStream server(IoContext());
    // The two ends are joined before the server end is moved into the connection. From then on
    // what client_ writes is what the connection reads, and the server's output collects in
    // client_'s own buffer.
    server.connect(client_);
    auto strand = NewStrand();
    nc_ = std::make_shared<NetConnection>(std::make_unique<StreamOf<TestStream>>(std::move(server)), strand);
    conn_ = std::make_shared<RtmpConnection>(nc_, std::move(remote), idle);
    // The coroutine holds its own reference to the connection but a bare pointer to this Peer,
    // which it writes to when Serve returns. The Peer must therefore outlive it, which is what the
    // destructor's wait is for. Nothing runs yet at this point: the coroutine advances when a test
    // runs the loop.
    asio::co_spawn(
        strand,
        [c = conn_, this]() -> asio::awaitable<void> {
          co_await c->Serve();
          served_ = true;
        },
        asio::detached);
  }
  ~Peer() {
    // Closing the client end makes the server's read fail, so Serve can return. The loop is then
    // run until the coroutine has set served_, since it still points at this object.
    client_.close();
    runUntil([this] { return served_; });
  }

  void Send(std::uint8_t csid, std::uint8_t type, std::uint32_t streamID, const Bytes& body, std::uint32_t ts = 0) {
    // The in-memory stream copies the bytes into the other end's buffer, so b may go out of scope
    // at once. The server handles them later, when the loop runs, which is why tests follow a send
    // with a wait.
    Bytes b = chunked(csid, type, streamID, ts, body);
    client_.write_some(asio::buffer(b));
  }
  void Command(const std::function<void(AMF&)>& fill, std::uint32_t streamID = 0) {
    Send(3, kRtmpMsgAmf0Command, streamID, amf(fill));
  }
  void Connect(const std::string& app = "live") {
    Command([&](AMF& a) {
      a.writeString("connect");
      a.writeNumber(1);
      a.encodeObject(AMFObjects{{"app", AMFObject(app)}});
    });
    // A failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_TRUE(WaitCommand("_result"));
  }
  std::uint32_t CreateStream() {
    Command([](AMF& a) {
      a.writeString("createStream");
      a.writeNumber(2);
      a.writeNull();
    });
    // The answer holds the command name, the transaction id, a null and then the new stream id,
    // hence index 3. The earlier "_result" of connect is not matched again, because WaitCommand
    // has moved past it. Without an answer the result is 0, which tests can tell from a real id.
    auto r = WaitCommand("_result");
    if (!r) return 0;
    return static_cast<std::uint32_t>(*r->values.at(3).Get<double>());
  }
  void Publish(const std::string& name, std::uint32_t sid) {
    Command(
        [&](AMF& a) {
          a.writeString("publish");
          a.writeNumber(0);
          a.writeNull();
          a.writeString(name);
          a.writeString("live");
        },
        sid);
  }
  void Play(const std::string& name, std::uint32_t sid) {
    Command(
        [&](AMF& a) {
          a.writeString("play");
          a.writeNumber(0);
          a.writeNull();
          a.writeString(name);
        },
        sid);
  }
  void CloseStream(std::uint32_t sid) {
    Command(
        [&](AMF& a) {
          // The id is given twice, as the message stream the command travels on and as its
          // argument. StreamCommand is the variant in which the two can differ.
          a.writeString("closeStream");
          a.writeNumber(0);
          a.writeNull();
          a.writeNumber(sid);
        },
        sid);
  }

  void Raw(const Bytes& b) { client_.write_some(asio::buffer(b)); }
  // closeStream or deleteStream sent on message stream `on`, naming `arg`.
  void StreamCommand(const char* name, std::uint32_t on, std::uint32_t arg) {
    Command(
        [&](AMF& a) {
          a.writeString(name);
          a.writeNumber(0);
          a.writeNull();
          a.writeNumber(arg);
        },
        on);
  }

  // Messages the server wrote, decoded as they come.
  std::vector<Received>& Messages() {
    // The returned list holds everything received since the start and is not affected by
    // WaitCommand's position. A later call may append to it, so references to its elements should
    // not be kept across calls.
    pump();
    return got_;
  }
  // Waits for a command whose name, or whose status object's code, is `what`.
  std::optional<Received> WaitCommand(const std::string& what) {
    // The search starts at seen_ and moves it forward for good, also over messages that do not
    // match. Waits must therefore follow the order in which the server answers: waiting for
    // Play.Start first would skip the Play.Reset sent ahead of it. The result is a copy, since
    // got_ may reallocate on later pumps.
    std::optional<Received> found;
    runUntil([&] {
      pump();
      for (; seen_ < got_.size(); ++seen_) {
        const Received& m = got_[seen_];
        if (m.type != kRtmpMsgAmf0Command) continue;
        bool hit = !m.values.empty() && m.values[0] == AMFObject(what);
        for (const auto& v : m.values) hit = hit || DecodeAMFObject(v, "code") == AMFObject(what);
        if (hit) {
          found = m;
          // Stepping past the hit makes the next wait for the same name find a new answer, as when
          // one connection publishes or plays twice.
          ++seen_;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // A false result means that the connection stayed open for the whole limit. Tests that expect
    // it to stay pass a short limit, because that time is spent in full.
    return runUntil(
        [&] {
          pump();
          return closed_;
        },
        limit);
  }
  RtmpConnection& Conn() { return *conn_; }

 private:
  void pump() {
    // The view points into the stream's buffer, so its bytes are copied to pending_ before the
    // buffer is cleared.
    std::string_view in = client_.str();
    if (!in.empty()) {
      pending_.insert(pending_.end(), in.begin(), in.end());
      client_.clear();
    }
    std::size_t pos = 0;
    while (pos < pending_.size()) {
      auto r = reader_.Put(std::span(pending_).subspan(pos));
      ASSERT_FALSE(r.Err) << r.Err.Text();
      // The position moves before the check for a complete message. Bytes the reader has taken in
      // for an unfinished message are then erased below and not fed to it a second time on the
      // next pump.
      pos += r.Consumed;
      if (!r.Complete) break;
      Chunk c = reader_.Take();
      Received m{c.Header.MessageTypeID,
                 c.Header.MessageStreamID,
                 c.Header.ChunkStreamID,
                 Bytes(c.Body.begin(), c.Body.end()),
                 {}};
      // The new size applies to the chunks that follow, so it has to be set before the next Put.
      // That is why messages are taken and handled one by one. A body of 00 00 02 00 gives 512.
      if (m.type == kRtmpMsgChunkSize && m.body.size() == 4)
        reader_.readChunkSize = (m.body[0] << 24) | (m.body[1] << 16) | (m.body[2] << 8) | m.body[3];
      if (m.type == kRtmpMsgAmf0Command) {
        AMF d = newAMFDecoder(m.body);
        // Decoding stops at the first value that fails, and the values before it are kept.
        while (d.Len() > 0) {
          auto [v, err] = d.decodeObject();
          if (err) break;
          m.values.push_back(std::move(v));
        }
      }
      got_.push_back(std::move(m));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    // This is updated after the decoding above, so when WaitClosed reports the end, the server's
    // last messages are already in got_.
    closed_ = closed_ || served_;
  }

  TestStream client_;
  std::shared_ptr<NetConnection> nc_;
  std::shared_ptr<RtmpConnection> conn_;
  // It keeps the chunk size and any half-read message from one pump to the next, so there must be
  // one reader for the life of the connection.
  ChunkReader reader_;
  Bytes pending_;
  std::vector<Received> got_;
  // Index into got_ of the first message WaitCommand has not looked at yet.
  std::size_t seen_ = 0;
  bool served_ = false;
  bool closed_ = false;
};

const Bytes kAVCHeader = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00,
                          0x04, 0x67, 0x64, 0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
const Bytes kAACHeader = {0xAF, 0x00, 0x12, 0x10};

// The result is n bytes long, or 5 if n is smaller: a fixed five-byte start and then a counter
// that wraps after 255. Frames of different lengths have different bodies, so a test can recognise
// the one it sent.
Bytes keyFrame(std::size_t n) {
  Bytes f = {0x17, 0x01, 0x00, 0x00, 0x00};
  for (std::size_t i = 0; f.size() < n; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

std::string uniquePath(const char* base) {
  // Rooms are found by path in a registry shared by the whole process, so tests must not reuse a
  // name. One counter serves all the bases, which makes each suffix unique.
  static int n = 0;
  return std::string(base) + std::to_string(++n);
}

TEST(RtmpFlow, PublishPlayAndEnd) {
  const std::string name = uniquePath("flow");
  // The publisher sits in a unique_ptr so that the test can end it partway through with reset().
  // The reference pub must not be used after that.
  auto pubHolder = std::make_unique<Peer>();
  Peer& pub = *pubHolder;
  pub.Connect();
  std::uint32_t sid = pub.CreateStream();
  ASSERT_GE(sid, 65u);
  pub.Publish(name + "?token=1", sid);
  auto start = pub.WaitCommand("NetStream.Publish.Start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->streamID, sid);
  // Stream Begin for the new stream went out before the answer.
  bool begin = false;
  // The body is two bytes of event type, 0 for Stream Begin, and four of stream id, high byte
  // first. Only the last id byte is filled in here, so the comparison holds for ids below 256.
  for (const auto& m : pub.Messages())
    begin = begin || (m.type == kRtmpMsgUserControl && m.body == Bytes{0, 0, 0, 0, 0, std::uint8_t(sid)});
  EXPECT_TRUE(begin);
  // The query was cut from the name for the path, so the room is found without "?token=1".
  auto room = AllRoom().Find("live/" + name);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Info().Type, "RTMP");
  EXPECT_EQ(pub.Conn().PublishedRoom(), room);

  pub.Send(4, kRtmpMsgVideo, sid, kAVCHeader);
  pub.Send(4, kRtmpMsgAudio, sid, kAACHeader);
  const Bytes frame = keyFrame(1000);
  pub.Send(4, kRtmpMsgVideo, sid, frame, 40);
  // The sends above have merely queued bytes. Running the loop here lets the connection read them,
  // and the wait ensures that both headers are in the room before a player joins.
  ASSERT_TRUE(runUntil([&] { return room->VideoTag() && room->AudioTag(); }));
  // The encoder's "@setDataFrame", "onMetaData", values: the room keeps "onMetaData", values.
  const Bytes onMetaData = {0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 0, 0, 0, 9};
  Bytes setDataFrame = {0x02, 0, 13, '@', 's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
  setDataFrame.insert(setDataFrame.end(), onMetaData.begin(), onMetaData.end());
  pub.Send(4, kRtmpMsgAmf0Metadata, sid, setDataFrame, 40);
  ASSERT_TRUE(runUntil([&] { return static_cast<bool>(room->MetaData()); }));
  EXPECT_EQ(Bytes(room->MetaData()->Payload.begin(), room->MetaData()->Payload.end()), onMetaData);

  Peer player("10.0.0.2:6000");
  player.Connect();
  std::uint32_t psid = player.CreateStream();
  // Two connections get consecutive ids, so the ids come from a counter they share and not from
  // one per connection.
  EXPECT_EQ(psid, sid + 1);
  player.Play(name, psid);
  ASSERT_TRUE(player.WaitCommand("NetStream.Play.Reset"));
  auto playStart = player.WaitCommand("NetStream.Play.Start");
  ASSERT_TRUE(playStart);
  EXPECT_EQ(playStart->streamID, psid);
  // The count is waited for, since the Start answer alone is not taken as proof that the
  // subscriber is already in the room.
  ASSERT_TRUE(runUntil([&] { return room->SubscriberCount() == 1; }));
  room->ForEachSubscriber([&](OutputStream& s) {
    EXPECT_EQ(s.SubscriberInfo.ID, "10.0.0.2:6000|" + std::to_string(psid));
    EXPECT_EQ(s.SubscriberInfo.Type, "RTMP");
  });

  // Set Chunk Size 512, Stream Is Recorded and Stream Begin come before the answers.
  std::vector<std::uint8_t> controlTypes;
  // The scan starts at the first message and stops at the Reset answer. Control messages of the
  // same types may have come with the connect exchange or createStream, so just the last three
  // before Reset are compared.
  for (const auto& m : player.Messages()) {
    if (m.type == kRtmpMsgAmf0Command && m.values.size() > 3 &&
        DecodeAMFObject(m.values[3], "code") == AMFObject("NetStream.Play.Reset"))
      break;
    if (m.type == kRtmpMsgChunkSize || m.type == kRtmpMsgUserControl) controlTypes.push_back(m.type);
  }
  ASSERT_GE(controlTypes.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(controlTypes.end() - 3, controlTypes.end()),
            (std::vector<std::uint8_t>{kRtmpMsgChunkSize, kRtmpMsgUserControl, kRtmpMsgUserControl}));

  // Media published now reaches the player, each header ahead of the first
  // message of its kind, bodies unchanged, on the player's message stream.
  const Bytes frame2 = keyFrame(700);
  const Bytes audio = {0xAF, 0x01, 0x21, 0x10, 0x04};
  pub.Send(4, kRtmpMsgVideo, sid, frame2, 40);
  pub.Send(4, kRtmpMsgAudio, sid, audio, 41);
  auto media = [&] {
    std::vector<Received> out;
    for (const auto& m : player.Messages())
      if (m.type == kRtmpMsgAudio || m.type == kRtmpMsgVideo) out.push_back(m);
    return out;
  };
  auto indexOf = [&](const std::vector<Received>& got, const Bytes& body) -> int {
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].body == body) return static_cast<int>(i);
    return -1;
  };
  ASSERT_TRUE(runUntil([&] { return indexOf(media(), audio) >= 0; }));
  auto got = media();
  // Each index is the first message with that body, or -1. The AVC header must be the very first
  // media message, while the AAC header only has to come before the audio frame, since audio and
  // video may interleave.
  int avc = indexOf(got, kAVCHeader), aac = indexOf(got, kAACHeader), v = indexOf(got, frame2), a = indexOf(got, audio);
  EXPECT_EQ(avc, 0);
  EXPECT_GT(v, avc);
  ASSERT_GE(aac, 0);
  EXPECT_GT(a, aac);
  EXPECT_EQ(got[avc].chunkStream, kRtmpCsidVideo);
  EXPECT_EQ(got[aac].chunkStream, kRtmpCsidAudio);
  for (const auto& m : got) EXPECT_EQ(m.streamID, psid);

  // closeStream ends the subscription; a second one changes nothing.
  player.CloseStream(psid);
  ASSERT_TRUE(runUntil([&] { return room->SubscriberCount() == 0 && player.Conn().Playing().empty(); }));
  player.CloseStream(psid);
  // Nothing observable marks the second closeStream as handled, so the loop is given time to
  // process it before the connection is checked.
  settle();
  EXPECT_FALSE(player.WaitClosed(std::chrono::milliseconds(300))) << "closeStream must not end the connection";

  // Play again, then the publisher leaves: the room closes and the player's connection ends.
  player.Play(name, psid);
  ASSERT_TRUE(runUntil([&] { return room->SubscriberCount() == 1; }));
  // Destroying the Peer closes its client end and runs the loop until its Serve has returned, as
  // when an encoder drops off.
  pubHolder.reset();
  ASSERT_TRUE(runUntil([&] { return room->Closed(); }));
  EXPECT_TRUE(player.WaitClosed());
}

// The user control event `event` naming stream `sid`, as the server wrote it.
bool sawStreamEvent(Peer& peer, std::uint8_t event, std::uint32_t sid) {
  // For event 0 and stream 66 the body is 0 0 0 0 0 66. The search covers what has arrived so far
  // and does not wait, so it belongs after an answer that the server sends later than the event.
  const Bytes body = {
      0, event, std::uint8_t(sid >> 24), std::uint8_t(sid >> 16), std::uint8_t(sid >> 8), std::uint8_t(sid)};
  for (const auto& m : peer.Messages())
    if (m.type == kRtmpMsgUserControl && m.body == body) return true;
  return false;
}

class CaptureLog : public Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A client closed for a bound it ran into leaves one line naming it and the
// bound; one that stays within the bounds leaves none.
TEST(RtmpFlow, ClientsClosedAtABoundAreLogged) {
  // One-byte data messages on chunk streams 64, 65, ... (two-byte basic
  // headers); the connect took chunk stream 3.
  auto manyStreams = [](std::size_t n) {
    // The first byte 0x00 selects format 0 and a two-byte basic header, whose second byte plus 64
    // is the chunk stream id: i = 0 gives 64, i = 255 gives 319. The index has to fit one byte, so
    // n may be at most 256. The length of 1 makes each message complete at once.
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) {
      b.insert(b.end(), {0x00, std::uint8_t(i), 0, 0, 0, 0, 0, 1, kRtmpMsgAmf0Metadata, 0, 0, 0, 0, 0x05});
    }
    return b;
  };
  // A message of 1 MiB announced on chunk stream 5, in chunks of 64 KiB, and
  // more of it than a client that has not published may leave waiting.
  auto bigPartial = [] {
    // Set Chunk Size announces 0x00010000, which is 65536. The message head then announces
    // 0x100000, or 1048576 bytes, of which two chunks, 131072 bytes, are sent. The message stays
    // incomplete and its bytes have to be held; 0xC5 is the format 3 header that continues chunk
    // stream 5.
    Bytes b = chunked(2, kRtmpMsgChunkSize, 0, 0, {0x00, 0x01, 0x00, 0x00});
    Bytes head = {5, 0, 0, 0, 0x10, 0x00, 0x00, kRtmpMsgAmf0Metadata, 0, 0, 0, 0};
    b.insert(b.end(), head.begin(), head.end());
    b.resize(b.size() + 65536, 0x05);
    b.push_back(0xC5);
    b.resize(b.size() + 65536, 0x05);
    return b;
  };
  // Chunk stream 3 of the connect counts too. 255 further streams make exactly 256 and are
  // accepted, while 256 make 257 and end the connection.
  struct Case {
    const char* name;
    Bytes sent;
    const char* line;  // nullptr: the client stays and nothing is logged
  } cases[] = {
      {"chunk streams up to the bound", manyStreams(kMaxChunkStreams - 1), nullptr},
      {"one chunk stream past the bound", manyStreams(kMaxChunkStreams),
       "rtmp client 10.0.0.7:7000 closed: more than 256 chunk streams"},
      {"partial messages past the bound", bigPartial(),
       "rtmp client 10.0.0.7:7000 closed: incomplete messages exceed the memory limit"},
  };
  static_assert(kMaxChunkStreams == 256, "the line above names the bound");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CaptureLog>();
    auto prev = LogOutput();
    // The log output is shared by the process. It is put back after the inner block, once the Peer
    // is gone, so lines written while it shuts down are captured. It is also back before the
    // ASSERT below, which would leave the test if it failed.
    SetLogOutput(log);
    {
      Peer peer("10.0.0.7:7000");
      peer.Connect();
      peer.Raw(c.sent);
      EXPECT_EQ(peer.WaitClosed(std::chrono::milliseconds(c.line ? 5000 : 300)), c.line != nullptr);
    }
    SetLogOutput(prev);
    std::vector<std::string> bound;
    // Other log lines are allowed, so just those about a closed client are counted. The text is
    // searched for rather than compared whole, as the logger may put something in front of it.
    for (const auto& l : log->Lines())
      if (l.find("closed:") != std::string::npos) bound.push_back(l);
    if (c.line) {
      ASSERT_EQ(bound.size(), 1u);
      EXPECT_NE(bound[0].find(c.line), std::string::npos) << bound[0];
    } else {
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty vector.
      EXPECT_TRUE(bound.empty()) << bound.front();
    }
  }
}

// A client that has created two streams names the one it means by the message
// stream of its command: the answers, the stream events, the subscription and
// its media are that stream's, not the one created last. A command on stream 0,
// or on one the server never handed out, means the last one.
TEST(RtmpFlow, CommandsActOnTheStreamTheyCameOn) {
  const std::string name = uniquePath("which");
  Peer pub;
  pub.Connect();
  const std::uint32_t first = pub.CreateStream();
  const std::uint32_t last = pub.CreateStream();
  ASSERT_NE(first, last);
  pub.Publish(name, first);
  auto published = pub.WaitCommand("NetStream.Publish.Start");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->streamID, first);
  EXPECT_TRUE(sawStreamEvent(pub, kRtmpUserStreamBegin, first));
  EXPECT_FALSE(sawStreamEvent(pub, kRtmpUserStreamBegin, last));
  auto room = AllRoom().Find("live/" + name);
  ASSERT_TRUE(room);
  pub.Send(4, kRtmpMsgVideo, first, kAVCHeader);
  pub.Send(4, kRtmpMsgVideo, first, keyFrame(300), 40);
  ASSERT_TRUE(runUntil([&] { return static_cast<bool>(room->VideoTag()); }));

  enum class On { First, Zero, NotGiven };
  struct Case {
    const char* name;
    On on;
  } cases[] = {
      {"play on the first of two streams", On::First},
      {"play on stream 0", On::Zero},
      {"play on a stream it was not given", On::NotGiven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer player("10.0.0.4:4000");
    player.Connect();
    const std::uint32_t s1 = player.CreateStream();
    const std::uint32_t s2 = player.CreateStream();
    // Stream 0 and an unknown id both fall back to the stream created last, s2. Id 1 serves as the
    // unknown one, as the ids handed out are above 64.
    const std::uint32_t want = c.on == On::First ? s1 : s2;
    player.Play(name, c.on == On::First ? s1 : c.on == On::Zero ? 0 : 1);
    auto reset = player.WaitCommand("NetStream.Play.Reset");
    auto start = player.WaitCommand("NetStream.Play.Start");
    ASSERT_TRUE(reset && start);
    EXPECT_EQ(reset->streamID, want);
    EXPECT_EQ(start->streamID, want);
    EXPECT_TRUE(sawStreamEvent(player, kRtmpUserStreamIsRecorded, want));
    EXPECT_TRUE(sawStreamEvent(player, kRtmpUserStreamBegin, want));
    EXPECT_FALSE(sawStreamEvent(player, kRtmpUserStreamBegin, want == s1 ? s2 : s1));
    EXPECT_EQ(player.Conn().Playing(), std::vector<std::uint32_t>{want});
    ASSERT_TRUE(runUntil([&] { return room->SubscriberCount() == 1; }));
    room->ForEachSubscriber(
        [&](OutputStream& s) { EXPECT_EQ(s.SubscriberInfo.ID, "10.0.0.4:4000|" + std::to_string(want)); });

    const Bytes frame = keyFrame(200);
    pub.Send(4, kRtmpMsgVideo, first, frame, 80);
    std::vector<Received> media;
    ASSERT_TRUE(runUntil([&] {
      media.clear();
      for (const auto& m : player.Messages())
        if (m.type == kRtmpMsgVideo) media.push_back(m);
      return !media.empty() && media.back().body == frame;
    }));
    for (const auto& m : media) EXPECT_EQ(m.streamID, want);
    // The room is shared by all the cases, so it has to be empty again before the next one waits
    // for a count of exactly one.
    player.CloseStream(want);
    ASSERT_TRUE(runUntil([&] { return room->SubscriberCount() == 0; }));
  }
}

// closeStream closes the stream it is sent on (Flash players send it there with
// no id), or on stream 0 the one it names; deleteStream, sent on stream 0,
// closes the one it names. The connection's other stream plays on.
TEST(RtmpFlow, ClosingOneOfTwoStreamsLeavesTheOther) {
  const std::string name = uniquePath("twoplays");
  struct Case {
    const char* name;
    const char* command;
    bool onTheStream;  // sent on the stream it closes, with id 0; else on stream 0 naming it
  } cases[] = {
      {"closeStream on the stream", "closeStream", true},
      {"closeStream on stream 0", "closeStream", false},
      {"deleteStream on stream 0", "deleteStream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer player;
    player.Connect();
    const std::uint32_t s1 = player.CreateStream();
    const std::uint32_t s2 = player.CreateStream();
    // Nobody publishes this name. Playing it is still answered with Start, and the player waits in
    // the room.
    player.Play(name, s1);
    ASSERT_TRUE(player.WaitCommand("NetStream.Play.Start"));
    player.Play(name, s2);
    ASSERT_TRUE(player.WaitCommand("NetStream.Play.Start"));
    // Playing lists the ids in ascending order, so the comparison with {s1, s2} does not depend on
    // which subscription started first.
    ASSERT_TRUE(runUntil([&] { return player.Conn().Playing() == std::vector<std::uint32_t>{s1, s2}; }));
    if (c.onTheStream) {
      player.StreamCommand(c.command, s1, 0);
    } else {
      player.StreamCommand(c.command, 0, s1);
    }
    EXPECT_TRUE(runUntil([&] { return player.Conn().Playing() == std::vector<std::uint32_t>{s2}; }));
    EXPECT_FALSE(player.WaitClosed(std::chrono::milliseconds(100)));
  }
}

TEST(RtmpFlow, RefusedPublishKeepsTheConnection) {
  const std::string name = uniquePath("busy");
  Peer first;
  first.Connect();
  std::uint32_t sid = first.CreateStream();
  first.Publish(name, sid);
  ASSERT_TRUE(first.WaitCommand("NetStream.Publish.Start"));

  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {name, "NetStream.Publish.BadName"},
      {name + "?other=1", "NetStream.Publish.BadName"},
      {"../../etc/x", "NetStream.Publish.BadName"},
  };
  // One connection makes all the attempts, each on a new stream, so a refusal that ended it would
  // fail the next case. The name with "?other=1" is refused because it leads to the same path as
  // the one already published.
  Peer second("10.0.0.3:7000");
  second.Connect();
  for (const auto& c : cases) {
    std::uint32_t s2 = second.CreateStream();
    ASSERT_NE(s2, 0u);
    second.Publish(c.name, s2);
    auto answer = second.WaitCommand(c.code);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->streamID, s2);
    EXPECT_EQ(DecodeAMFObject(answer->values.at(3), "level"), AMFObject("error")) << c.name;
    EXPECT_FALSE(second.Conn().PublishedRoom()) << c.name;
  }
  // Media of the refused client reaches no room; the first publisher's room is untouched.
  auto room = AllRoom().Find("live/" + name);
  ASSERT_TRUE(room);
  second.Send(4, kRtmpMsgVideo, 1, kAVCHeader);
  settle();
  EXPECT_FALSE(room->VideoTag());
  EXPECT_FALSE(room->Closed());
  EXPECT_EQ(first.Conn().PublishedRoom(), room);
}

TEST(RtmpFlow, RoomStoppedElsewhereClosesThePublisher) {
  const std::string name = uniquePath("stopped");
  Peer pub;
  pub.Connect();
  std::uint32_t sid = pub.CreateStream();
  pub.Publish(name, sid);
  ASSERT_TRUE(pub.WaitCommand("NetStream.Publish.Start"));
  auto room = AllRoom().Find("live/" + name);
  ASSERT_TRUE(room);
  // The room is cancelled directly and not through the connection, so the connection has to notice
  // the end by itself and close.
  room->Cancel();
  EXPECT_TRUE(pub.WaitClosed());
}

// Connected clients that go idle are closed after the idle time-out: one that
// neither publishes nor plays, and a publisher that stops sending media (its
// room ends). A player, and a publisher that keeps sending, stay.
TEST(RtmpFlow, IdleClientsAndSilentPublishersAreClosed) {
  // The idle watch ticks at a third of the time-out, here every 100 ms, and closes after three
  // silent ticks in a row.
  const auto idle = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    bool publish, play, media, closed;
  } cases[] = {
      {"connected, nothing more", false, false, false, true},
      {"publisher without media", true, false, false, true},
      {"publisher sending media", true, false, true, false},
      {"player", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = uniquePath("idle");
    Peer peer("10.0.0.9:1", idle);
    peer.Connect();
    std::uint32_t sid = peer.CreateStream();
    if (c.publish) {
      peer.Publish(name, sid);
      ASSERT_TRUE(peer.WaitCommand("NetStream.Publish.Start"));
      peer.Send(4, kRtmpMsgVideo, sid, kAVCHeader);
    }
    if (c.play) {
      peer.Play(name, sid);
      ASSERT_TRUE(peer.WaitCommand("NetStream.Play.Start"));
    }
    std::uint32_t ts = 0;
    const bool closed = runUntil(
        [&] {
          // Each pass sends a frame and then runs the loop for about 40 ms, so every 100 ms tick
          // sees new media. The whole watch lasts 1200 ms, four times the time-out, long enough
          // for a client wrongly counted as idle to be closed.
          if (c.media) peer.Send(4, kRtmpMsgVideo, sid, keyFrame(64), ts += 40);
          return peer.WaitClosed(std::chrono::milliseconds(40));
        },
        idle * 4);
    EXPECT_EQ(closed, c.closed);
    if (c.publish && c.closed) {
      EXPECT_FALSE(AllRoom().Find("live/" + name));
    }
  }
}

TEST(RtmpFlow, SecondPublishOnOneConnectionClosesTheFirstRoom) {
  const std::string a = uniquePath("first"), b = uniquePath("second");
  Peer pub;
  pub.Connect();
  std::uint32_t sid = pub.CreateStream();
  pub.Publish(a, sid);
  ASSERT_TRUE(pub.WaitCommand("NetStream.Publish.Start"));
  auto roomA = AllRoom().Find("live/" + a);
  ASSERT_TRUE(roomA);
  pub.Publish(b, sid);
  ASSERT_TRUE(pub.WaitCommand("NetStream.Publish.Start"));
  // The connection closes this room itself when it publishes again. It also closes itself when its
  // room ends elsewhere, so the test then checks that the two are told apart.
  EXPECT_TRUE(runUntil([&] { return roomA->Closed(); }));
  auto roomB = AllRoom().Find("live/" + b);
  ASSERT_TRUE(roomB);
  EXPECT_FALSE(roomB->Closed());
  settle();
  EXPECT_FALSE(pub.WaitClosed(std::chrono::milliseconds(300)))
      << "closing the earlier room must not end the connection";
}

TEST(RtmpFlow, StreamsPlayedByOneConnectionAreBounded) {
  // Every name played waits in a room of its own while nobody publishes it.
  const std::size_t roomsBefore = AllRoom().Waiting();
  Peer player;
  player.Connect();
  for (std::size_t i = 0; i < kMaxPlaysPerConnection; ++i) {
    player.Play(uniquePath("many"), player.CreateStream());
    ASSERT_TRUE(player.WaitCommand("NetStream.Play.Start")) << i;
  }
  ASSERT_TRUE(runUntil([&] { return player.Conn().Playing().size() == kMaxPlaysPerConnection; }));
  // The last id listed is the highest, which is also the one created last.
  const std::uint32_t last = player.Conn().Playing().back();
  for (int i = 0; i < 3; ++i) {
    const std::string refused = uniquePath("many");
    player.Play(refused, player.CreateStream());
    ASSERT_TRUE(player.WaitCommand("NetStream.Play.Failed")) << i;
    // A refused play must not leave a waiting room behind, or a client could add rooms without
    // limit by asking again.
    EXPECT_FALSE(AllRoom().Find("live/" + refused));
  }
  EXPECT_EQ(player.Conn().Playing().size(), kMaxPlaysPerConnection);
  // The count is compared with the one taken at the start, because rooms from other tests may
  // still be waiting.
  EXPECT_EQ(AllRoom().Waiting(), roomsBefore + kMaxPlaysPerConnection);
  // Closing one makes room for another.
  player.CloseStream(last);
  ASSERT_TRUE(runUntil([&] { return player.Conn().Playing().size() == kMaxPlaysPerConnection - 1; }));
  player.Play(uniquePath("many"), player.CreateStream());
  ASSERT_TRUE(player.WaitCommand("NetStream.Play.Start"));
}

TEST(RtmpFlow, PlayersPresentTheirSign) {
  const std::string name = uniquePath("signed");
  // A default Error means success, so only the sign "good" is admitted. A name without a sign
  // parameter gives an empty string and is refused like a wrong one.
  AuthHooks.AddHook([](const std::string& sign) { return sign == "good" ? Error() : Error::New("bad sign"); });
  struct Case {
    std::string query;
    const char* code;
  } cases[] = {
      {"", "NetStream.Play.Failed"},
      {"?sign=bad", "NetStream.Play.Failed"},
      {"?x=1&sign=good", "NetStream.Play.Start"},
  };
  for (const auto& c : cases) {
    Peer player;
    player.Connect();
    std::uint32_t sid = player.CreateStream();
    player.Play(name + c.query, sid);
    auto answer = player.WaitCommand(c.code);
    ASSERT_TRUE(answer) << c.query;
    EXPECT_EQ(player.Conn().Playing().size(), std::string(c.code) == "NetStream.Play.Start" ? 1u : 0u) << c.query;
  }
  // The hook list is shared by the process, so without this later tests would have their players
  // refused.
  AuthHooks.Clear();
}

// A client over loopback TCP, served by processRtmp with a short connect
// deadline: those that stall before their first message is served are closed,
// one that has connected keeps its connection past the deadline.
TEST(RtmpFlow, ClientsThatStallBeforeConnectingAreClosed) {
  using asio::ip::tcp;
  const auto limit = std::chrono::milliseconds(200);
  // C0 is the one version byte and C1 the 1536 bytes after it, 1537 in all. C2 below is plain
  // zeros and not an echo of the server's S1; the last case expects the server to accept that.
  Bytes c0c1(1 + 1536, 0);
  c0c1[0] = 3;  // simple handshake
  Bytes c2(1536, 0);
  Bytes connect = chunked(3, kRtmpMsgAmf0Command, 0, 0, amf([](AMF& a) {
                            a.writeString("connect");
                            a.writeNumber(1);
                            a.encodeObject(AMFObjects{{"app", AMFObject("live")}});
                          }));
  struct Case {
    const char* name;
    Bytes sent;
    bool closed;
  } cases[] = {
      {"nothing sent", {}, true},
      {"half of C0+C1", Bytes(c0c1.begin(), c0c1.begin() + 700), true},
      {"handshake, no connect",
       [&] {
         Bytes b = c0c1;
         b.insert(b.end(), c2.begin(), c2.end());
         return b;
       }(),
       true},
      {"handshake and connect",
       [&] {
         Bytes b = c0c1;
         b.insert(b.end(), c2.begin(), c2.end());
         b.insert(b.end(), connect.begin(), connect.end());
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system pick a free port. The blocking connect completes against the
    // listening socket's queue, so one thread can connect first and accept afterwards.
    tcp::acceptor acc(IoContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(IoContext());
    client.connect(acc.local_endpoint());
    auto strand = NewStrand();
    tcp::socket server(strand);
    acc.accept(server);
    bool served = false;
    // The coroutine refers to the locals of this loop pass, such as served and limit, so the pass
    // must not end before it has finished.
    asio::co_spawn(
        strand,
        [&, s = std::move(server)]() mutable -> asio::awaitable<void> {
          co_await processRtmp(std::move(s), strand, limit);
          served = true;
        },
        asio::detached);
    if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    // Everything the server writes is drained; end of stream means it closed.
    std::array<std::uint8_t, 8192> buf{};
    bool eof = false;
    // The handler starts the next read itself, so one read is pending until an error or the end of
    // the stream. Buffer, flag and function are captured by reference and have to outlive it.
    std::function<void()> readMore = [&] {
      client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
        if (ec) {
          eof = true;
          return;
        }
        readMore();
      });
    };
    readMore();
    // Closed means that the client saw the end of the stream and that processRtmp has returned.
    // The wait lasts five times the deadline, 1000 ms, so a connected client still open by then is
    // no longer subject to it.
    const bool closed = runUntil([&] { return eof && served; }, limit * 5);
    EXPECT_EQ(closed, c.closed);
    // For the client that stayed, this close is what ends processRtmp; in the other cases it has
    // already returned.
    client.close();
    EXPECT_TRUE(runUntil([&] { return served; }));
  }
}

}  // namespace
}  // namespace halvec::rtmp
