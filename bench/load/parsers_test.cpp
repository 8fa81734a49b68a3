// The readers that turn what a player receives into media events. Every stream
// is also fed split at every byte: a reader that loses its place on a read
// boundary counts false losses under load, when reads split anywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/load/flv_stream.h"
#include "bench/load/rtmp_client.h"
#include "bench/load/stamp.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One callback as the tests compare it. For media, length is the full body length while data holds
// only the kept first bytes, so the two differ for long bodies. Control and command events leave
// ts at 0.
struct Event {
  std::string kind;  // "control", "command", "media"
  std::uint8_t type = 0;
  std::uint32_t ts = 0;  // media only
  std::uint32_t length = 0;
  Bytes data;  // control/command body, or the media head
  bool operator==(const Event&) const = default;
};

// Prints the size of data and not its bytes, so two events that differ only in content look the
// same in a failure message.
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << e.kind << " type " << int(e.type) << " ts " << e.ts << " len " << e.length << " data " << e.data.size();
}

// Takes the callbacks of all the readers, so one list shows the order across control, command and
// media events. The bodies are copied because the spans point into memory that need not outlive
// the call.
struct Recorder : RtmpHandler, MediaSink {
  std::vector<Event> events;
  void OnControl(std::uint8_t type, std::span<const std::uint8_t> body) override {
    events.push_back({"control", type, 0, static_cast<std::uint32_t>(body.size()), Bytes(body.begin(), body.end())});
  }
  void OnCommand(std::uint8_t type, std::uint32_t, std::span<const std::uint8_t> body) override {
    events.push_back({"command", type, 0, static_cast<std::uint32_t>(body.size()), Bytes(body.begin(), body.end())});
  }
  void OnMedia(std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> head, std::uint32_t length) override {
    events.push_back({"media", type, ts, length, Bytes(head.begin(), head.end())});
  }
};

// Neighbouring bytes differ by 31 modulo 256, so a reader that is off by one byte yields a
// different head. The seed tells bodies apart: seed 3 starts 3, 34, 65.
Bytes body(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// The part of a body a reader is expected to report: its first kMediaPeek bytes, or all of it when
// shorter, down to none for an empty body.
Bytes head(const Bytes& b) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kMediaPeek)));
}

// Feeds in whole, then split into two at every byte, then one byte at a time;
// each run must give the same events and error.
template <class MakeParser>
void feedEverySplit(const Bytes& in, const std::vector<Event>& want, const Error& wantErr, MakeParser make) {
  // Each run gets a new recorder and parser, so no state carries over from the previous split. The
  // recorder is declared first and so outlives the parser, which reports into it.
  auto run = [&](const std::vector<std::pair<std::size_t, std::size_t>>& parts, const std::string& how) {
    Recorder r;
    auto p = make(r);
    Error err;
    for (auto [off, len] : parts) {
      err = p->Put(std::span<const std::uint8_t>(in).subspan(off, len));
      // Stops at the first error, since another Put would overwrite the result that is compared
      // below.
      if (err) break;
    }
    EXPECT_EQ(err, wantErr) << how << ": " << err.Text();
    EXPECT_EQ(r.events, want) << how;
  };
  run({{0, in.size()}}, "whole");
  // Every cut reads the whole input again, so the cost grows with the square of its length. Keep
  // inputs to this helper short.
  for (std::size_t cut = 1; cut < in.size(); ++cut)
    run({{0, cut}, {cut, in.size() - cut}}, "split at " + std::to_string(cut));
  // A single cut interrupts only one field; this pass makes every multi-byte field and every body
  // resume over and over.
  std::vector<std::pair<std::size_t, std::size_t>> bytes;
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back({i, 1});
  run(bytes, "byte by byte");
}

// Returns a factory, as feedEverySplit needs a new reader for each run. The result only has to act
// as a pointer to something with Put.
auto rtmpReader() {
  return [](Recorder& r) {
    struct P {
      std::unique_ptr<RtmpReader> rd;
      Error Put(std::span<const std::uint8_t> in) { return rd->Put(in); }
    };
    auto p = std::make_unique<P>();
    p->rd = std::make_unique<RtmpReader>(r);
    return p;
  };
}

TEST(RtmpReaderTest, MessagesAcrossChunkSizes) {
  Bytes video = body(10000, 1), audio = body(300, 2), cmd = CreateStreamCommand(2);
  Bytes setSize = Uint32Payload(4000), window = Uint32Payload(2500000);
  Bytes in;
  AppendMessage(in, 2, 5, 0, 0, window, 128);
  AppendMessage(in, 3, 20, 0, 0, cmd, 128);
  AppendMessage(in, 6, 9, 1, 40, video, 128);
  // This message is itself still cut at 128; the new size holds from the next chunk on. The
  // 10000-byte video takes 79 chunks before it and 3 after, and both must give the same head and
  // length.
  AppendMessage(in, 2, 1, 0, 0, setSize, 128);
  AppendMessage(in, 6, 9, 1, 80, video, 4000);         // after Set Chunk Size
  AppendMessage(in, 4, 8, 1, 0x1000000, audio, 4000);  // extended timestamp on every chunk
  AppendMessage(in, 4, 8, 1, 0, {}, 4000);             // empty message
  std::vector<Event> want = {
      {"control", 5, 0, 4, window},
      {"command", 20, 0, static_cast<std::uint32_t>(cmd.size()), cmd},
      {"media", 9, 40, 10000, head(video)},
      {"control", 1, 0, 4, setSize},
      {"media", 9, 80, 10000, head(video)},
      {"media", 8, 0x1000000, 300, head(audio)},
      {"media", 8, 0, 0, {}},
  };
  feedEverySplit(in, want, Error(), rtmpReader());
}

TEST(RtmpReaderTest, InterleavedStreamsAndHeaderFormats) {
  // Video (csid 6) of 200 bytes in chunks of 128 with an audio message (csid 4)
  // between its chunks; then format 1, 2 and 3 headers carrying deltas; then a
  // three-byte basic header (csid 320).
  Bytes v = body(200, 3), a = body(10, 4), b = body(20, 5);
  // Format 0 on csid 6: timestamp 0x64 = 100, length 0xC8 = 200, type 9, stream 1. Only 128 of the
  // 200 bytes follow here, so the message stays open.
  Bytes in = {0x06, 0x00, 0x00, 0x64, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00};
  in.insert(in.end(), v.begin(), v.begin() + 128);
  Bytes audioHead = {0x04, 0x00, 0x00, 0x05, 0x00, 0x00, 0x0A, 0x08, 0x01, 0x00, 0x00, 0x00};
  in.insert(in.end(), audioHead.begin(), audioHead.end());
  in.insert(in.end(), a.begin(), a.end());
  // 0xC6 is format 3 on csid 6. As that stream has an unfinished message, it continues it with the
  // remaining 72 bytes instead of starting a new one.
  in.push_back(0xC6);
  in.insert(in.end(), v.begin() + 128, v.end());
  // format 1 on csid 4: delta 20, length 20, audio
  Bytes f1 = {0x44, 0x00, 0x00, 0x14, 0x00, 0x00, 0x14, 0x08};
  in.insert(in.end(), f1.begin(), f1.end());
  in.insert(in.end(), b.begin(), b.end());
  // format 2 on csid 4: delta 30, same length and type
  Bytes f2 = {0x84, 0x00, 0x00, 0x1E};
  in.insert(in.end(), f2.begin(), f2.end());
  in.insert(in.end(), b.begin(), b.end());
  // format 3 on csid 4 starts a new message with the previous delta
  in.push_back(0xC4);
  in.insert(in.end(), b.begin(), b.end());
  // csid 320 = 64 + 0 + 256 * 1, format 0, video of 10 bytes
  Bytes f0 = {0x01, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x0A, 0x09, 0x01, 0x00, 0x00, 0x00};
  in.insert(in.end(), f0.begin(), f0.end());
  in.insert(in.end(), a.begin(), a.end());
  // Events come in order of completion, so the audio precedes the video that began before it. The
  // csid 4 timestamps add up from the deltas: 5, then 5 + 20 = 25, 25 + 30 = 55 and 55 + 30 = 85.
  std::vector<Event> want = {
      {"media", 8, 5, 10, head(a)},  {"media", 9, 100, 200, head(v)}, {"media", 8, 25, 20, head(b)},
      {"media", 8, 55, 20, head(b)}, {"media", 8, 85, 20, head(b)},   {"media", 9, 7, 10, head(a)},
  };
  feedEverySplit(in, want, Error(), rtmpReader());
}

TEST(RtmpReaderTest, AbortAndErrors) {
  Bytes v = body(200, 6);
  // Abort (type 2) naming csid 6 drops its partial message; a new one follows.
  Bytes in = {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00};
  in.insert(in.end(), v.begin(), v.begin() + 128);
  Bytes abortMsg;
  Bytes six = Uint32Payload(6);
  AppendMessage(abortMsg, 2, 2, 0, 0, six, 128);
  in.insert(in.end(), abortMsg.begin(), abortMsg.end());
  // Starts with a format 0 header on csid 6, which is accepted only because the abort cleared the
  // 128 bytes held there. The dropped message has timestamp 1 and must not show up among the
  // events.
  AppendMessage(in, 6, 9, 1, 2, v, 128);
  feedEverySplit(in, {{"control", 2, 0, 4, six}, {"media", 9, 2, 200, head(v)}}, Error(), rtmpReader());

  // A format 0 header where a continuation was due.
  Bytes bad = {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00};
  bad.insert(bad.end(), v.begin(), v.begin() + 128);
  bad.insert(bad.end(), {0x06, 0x00, 0x00, 0x01, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00});
  Recorder r;
  RtmpReader rd(r);
  // All but the last header byte must pass, since the reader cannot judge the header until it is
  // complete. The final byte then brings the error.
  EXPECT_FALSE(rd.Put(std::span<const std::uint8_t>(bad).first(bad.size() - 1)));
  EXPECT_TRUE(rd.Put(std::span<const std::uint8_t>(bad).last(1)));
  EXPECT_TRUE(r.events.empty());

  // The two sizes just outside the valid range: 0 could never carry any data, and 0x1000000 is one
  // above the largest 24-bit value.
  for (std::uint32_t size : {0u, 0x1000000u}) {
    Bytes in2;
    Bytes p = Uint32Payload(size);
    AppendMessage(in2, 2, 1, 0, 0, p, 128);
    Recorder r2;
    RtmpReader rd2(r2);
    EXPECT_EQ(rd2.Put(in2), ErrRTMPChunkSize) << size;
  }
}

TEST(RtmpCommandTest, RoundTrip) {
  auto [c, err] = ParseCommand(PlayCommand(3, "test?sign=1"));
  ASSERT_FALSE(err);
  EXPECT_EQ(c.Name, "play");
  EXPECT_EQ(c.Txn, 3);
  ASSERT_EQ(c.Args.size(), 3u);
  EXPECT_TRUE(c.Args[0].IsNull());
  EXPECT_EQ(*c.Args[1].Get<std::string>(), "test?sign=1");

  auto [conn, err2] = ParseCommand(ConnectCommand("live", "rtmp://127.0.0.1/live", false));
  ASSERT_FALSE(err2);
  EXPECT_EQ(conn.Name, "connect");
  ASSERT_EQ(conn.Args.size(), 1u);
  EXPECT_EQ(*rtmp::DecodeAMFObject(conn.Args[0], "app").Get<std::string>(), "live");
  EXPECT_EQ(*rtmp::DecodeAMFObject(conn.Args[0], "tcUrl").Get<std::string>(), "rtmp://127.0.0.1/live");

  // onStatus: "onStatus", 0, null, {level, code}
  auto a = rtmp::newAMFEncoder();
  a.writeString("onStatus"), a.writeNumber(0), a.writeNull();
  a.encodeObject(rtmp::AMFObjects{{"code", "NetStream.Play.Start"}, {"level", "status"}});
  auto b = a.Bytes();
  auto [st, err3] = ParseCommand(Bytes(b.begin(), b.end()));
  ASSERT_FALSE(err3);
  EXPECT_EQ(StatusCode(st), "NetStream.Play.Start");
  // A play command has no status object, so the code comes back empty and not as an error.
  EXPECT_EQ(StatusCode(c), "");

  // A string marker that announces 5 bytes with only one present, so the parser must stop at the
  // end of its input.
  auto [bad, err4] = ParseCommand(Bytes{0x02, 0x00, 0x05, 'a'});
  EXPECT_TRUE(err4);
}

// ---- FLV, chunked, WebSocket ----

Bytes flvTag(std::uint8_t type, std::uint32_t ts, const Bytes& b, std::int64_t prevAdjust = 0) {
  // The timestamp is split: its low 24 bits go to bytes 4 to 6 and its top 8 bits to byte 7. For
  // 0x1234567 that is 23 45 67, then 01.
  Bytes t = {type, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(ts >> 24), 0, 0, 0};
  bigEndian::PutUint24(t.data() + 1, static_cast<std::uint32_t>(b.size()));
  bigEndian::PutUint24(t.data() + 4, ts);
  t.insert(t.end(), b.begin(), b.end());
  std::uint8_t prev[4];
  // The trailer counts the 11-byte tag header as well as the body, so a 100-byte body gives 111.
  // prevAdjust shifts the number to make a wrong trailer.
  bigEndian::PutUint32(prev, static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size() + 11) + prevAdjust));
  t.insert(t.end(), prev, prev + 4);
  return t;
}

// The 9-byte file header, whose last four bytes state its own length, followed by the zero size
// that stands before the first tag.
const Bytes kFLVHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

auto flvParser() {
  return [](Recorder& r) { return std::make_unique<FlvParser>(r); };
}

TEST(FlvParserTest, Tags) {
  Bytes v = body(100, 7), a = body(5, 8), meta = body(30, 9);
  Bytes in = kFLVHeader;
  // The type 18 tag gives no event, but its body and trailer must still be consumed exactly or the
  // tags after it would be misread.
  for (const Bytes& t : {flvTag(18, 0, meta), flvTag(9, 40, v), flvTag(8, 0x1234567, a), flvTag(9, 80, {})})
    in.insert(in.end(), t.begin(), t.end());
  std::vector<Event> want = {
      {"media", 9, 40, 100, head(v)}, {"media", 8, 0x1234567, 5, head(a)}, {"media", 9, 80, 0, {}}};
  feedEverySplit(in, want, Error(), flvParser());

  // A header with a 4-byte extension before PreviousTagSize0.
  Bytes ext = {'F', 'L', 'V', 1, 5, 0, 0, 0, 13, 1, 2, 3, 4, 0, 0, 0, 0};
  Bytes t = flvTag(8, 1, a);
  ext.insert(ext.end(), t.begin(), t.end());
  feedEverySplit(ext, {{"media", 8, 1, 5, head(a)}}, Error(), flvParser());
}

TEST(FlvParserTest, Errors) {
  Bytes v = body(50, 1);
  Bytes wrongPrev = kFLVHeader;
  Bytes t = flvTag(9, 0, v, -1);
  wrongPrev.insert(wrongPrev.end(), t.begin(), t.end());
  // The tag's media event comes before its trailer is checked.
  feedEverySplit(wrongPrev, {{"media", 9, 0, 50, head(v)}}, ErrFLVPrevTagSize, flvParser());
  // Exactly 13 bytes, as long as a full header with its zero size, so a reader that waits for all
  // of it still gets to check the signature.
  Bytes notFLV = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', ' '};
  feedEverySplit(notFLV, {}, ErrFLVSignature, flvParser());
}

TEST(ChunkedDecoderTest, DecodesAcrossChunks) {
  Bytes v = body(300, 2);
  Bytes flv = kFLVHeader;
  Bytes t = flvTag(9, 10, v);
  flv.insert(flv.end(), t.begin(), t.end());
  // The FLV stream cut into chunks that do not follow tag boundaries, with an
  // upper-case size and an extension.
  std::string enc;
  // The stream is 13 + 11 + 300 + 4 = 328 bytes. The first cut falls inside the file header and
  // the second inside the tag body; the 0 entry stands for the remaining 123 bytes.
  std::size_t cuts[] = {5, 200, 0};
  std::size_t off = 0;
  for (std::size_t n : cuts) {
    if (n == 0) n = flv.size() - off;
    char line[32];
    std::snprintf(line, sizeof line, off == 0 ? "%zX;ext=1\r\n" : "%zx\r\n", n);
    enc += line;
    enc.append(reinterpret_cast<const char*>(flv.data() + off), n);
    enc += "\r\n";
    off += n;
  }
  enc += "0\r\n\r\n";
  Bytes in(enc.begin(), enc.end());
  // Owns both stages, because the decoder keeps only a reference to the FLV parser. The decoder is
  // declared last and so is destroyed first.
  struct P {
    std::unique_ptr<FlvParser> flv;
    std::unique_ptr<ChunkedDecoder> dec;
    Error Put(std::span<const std::uint8_t> b) { return dec->Put(b); }
  };
  auto make = [](Recorder& r) {
    auto p = std::make_unique<P>();
    p->flv = std::make_unique<FlvParser>(r);
    p->dec = std::make_unique<ChunkedDecoder>(*p->flv);
    return p;
  };
  feedEverySplit(in, {{"media", 9, 10, 300, head(v)}}, Error(), make);

  struct Bad {
    std::string in;
    const Error* err;
  };
  // In order: no hex digits, an empty size line, LF without CR, data not followed by CR, CR not
  // followed by LF, and a nine-digit size. The data byte is F, a valid start of an FLV stream, so
  // the error can come only from the chunk framing.
  const Bad bad[] = {{"zz\r\n", &ErrChunkedSize},    {"\r\n", &ErrChunkedSize},
                     {"5\n", &ErrChunkedSize},       {"1\r\nFx\n", &ErrChunkedCRLF},
                     {"1\r\nF\rx", &ErrChunkedCRLF}, {"123456789\r\n", &ErrChunkedSize}};
  for (const Bad& b : bad) {
    Bytes x(b.in.begin(), b.in.end());
    feedEverySplit(x, {}, *b.err, make);
  }
}

// Builds an unmasked frame with the shortest length form: one byte below 126, a 16-bit field below
// 65536, otherwise a 64-bit field. The first byte holds the final flag and the opcode, such as
// 0x82 for a whole binary message.
Bytes wsFrame(std::uint8_t first, const Bytes& payload) {
  Bytes f = {first};
  if (payload.size() < 126) {
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126), f.push_back(static_cast<std::uint8_t>(payload.size() >> 8)),
        f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Kind 1 is reported as media type 8 and kind 2 as type 9. The five head bytes do not count
// towards the reported length.
Bytes plainPayload(std::uint8_t kind, std::uint32_t ts, const Bytes& b) {
  Bytes p = {kind, 0, 0, 0, 0};
  bigEndian::PutUint32(p.data() + 1, ts);
  p.insert(p.end(), b.begin(), b.end());
  return p;
}

TEST(WsFrameParserTest, PlainMode) {
  Bytes v = body(70000, 3), a = body(200, 4), s = body(10, 5);
  Bytes in;
  for (const Bytes& f : {wsFrame(0x82, plainPayload(2, 0x01020304, v)), wsFrame(0x89, {1, 2}),  // a ping between
                         wsFrame(0x82, plainPayload(1, 7, a))})
    in.insert(in.end(), f.begin(), f.end());
  // A message in two fragments, split inside the 5-byte head.
  Bytes whole = plainPayload(2, 9, s);
  // The first fragment carries the kind and two of the four timestamp bytes, so the reader must
  // keep a partial head across frames. 0x02 opens the message without the final flag, and 0x80
  // continues and ends it.
  Bytes f1 = wsFrame(0x02, Bytes(whole.begin(), whole.begin() + 3));
  Bytes f2 = wsFrame(0x80, Bytes(whole.begin() + 3, whole.end()));
  in.insert(in.end(), f1.begin(), f1.end());
  in.insert(in.end(), f2.begin(), f2.end());
  std::vector<Event> want = {
      {"media", 9, 0x01020304, 70000, head(v)}, {"media", 8, 7, 200, head(a)}, {"media", 9, 9, 10, head(s)}};
  auto make = [](Recorder& r) { return std::make_unique<WsFrameParser>(static_cast<MediaSink&>(r)); };
  // 70 000 bytes split at every byte is slow; the large frame is checked whole
  // and at the byte-by-byte pass through feedEverySplit on a shorter stream.
  {
    Recorder r;
    WsFrameParser p(static_cast<MediaSink&>(r));
    ASSERT_FALSE(p.Put(in));
    EXPECT_EQ(r.events, want);
  }
  Bytes small;
  Bytes sv = body(300, 6);
  for (const Bytes& f : {wsFrame(0x82, plainPayload(2, 5, sv)), f1, f2}) small.insert(small.end(), f.begin(), f.end());
  feedEverySplit(small, {{"media", 9, 5, 300, head(sv)}, {"media", 9, 9, 10, head(s)}}, Error(), make);
}

TEST(WsFrameParserTest, FlvModeAndErrors) {
  Bytes v = body(400, 7);
  // The file header and the tag arrive in separate messages; the FLV parser must see them as one
  // stream, with message ends meaning nothing to it.
  Bytes in = wsFrame(0x82, kFLVHeader);
  Bytes t = wsFrame(0x82, flvTag(9, 33, v));
  in.insert(in.end(), t.begin(), t.end());
  struct P {
    std::unique_ptr<FlvParser> flv;
    std::unique_ptr<WsFrameParser> ws;
    Error Put(std::span<const std::uint8_t> b) { return ws->Put(b); }
  };
  auto make = [](Recorder& r) {
    auto p = std::make_unique<P>();
    p->flv = std::make_unique<FlvParser>(r);
    p->ws = std::make_unique<WsFrameParser>(*p->flv);
    return p;
  };
  feedEverySplit(in, {{"media", 9, 33, 400, head(v)}}, Error(), make);

  auto plain = [](Recorder& r) { return std::make_unique<WsFrameParser>(static_cast<MediaSink&>(r)); };
  struct Bad {
    const char* name;
    Bytes in;
    const Error* err;
  };
  // 0x81 sets the mask bit on a length of 1, 0xC2 is 0x82 with a reserved bit added, and 126 bytes
  // is one more than a control frame may carry. The last case is a complete message of 3 bytes,
  // too short for the 5-byte head.
  const Bad bad[] = {
      {"masked", {0x82, 0x81, 1, 2, 3, 4, 0}, &ErrWSMasked},
      {"close", wsFrame(0x88, {0x03, 0xE8}), &ErrWSClosed},
      {"reserved bits", wsFrame(0xC2, {1, 2, 3, 4, 5}), &ErrWSFrame},
      {"long control frame", wsFrame(0x89, Bytes(126, 0)), &ErrWSFrame},
      {"plain frame without head", wsFrame(0x82, {1, 2, 3}), &ErrWSPlainHead},
  };
  for (const Bad& b : bad) feedEverySplit(b.in, {}, *b.err, plain);
}

TEST(HTTPHeadTest, Parses) {
  // Covers a name in mixed case, spaces around a value, a coding name with a capital, and a last
  // line with an empty value and no CRLF.
  auto [h, err] = ParseHTTPHead("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding:  Chunked \r\nX-A:");
  ASSERT_FALSE(err);
  EXPECT_EQ(h.Status, 200);
  EXPECT_TRUE(h.Chunked());
  EXPECT_EQ(h.Headers["content-type"], "video/x-flv");
  EXPECT_EQ(h.Headers["x-a"], "");
  auto [h2, err2] = ParseHTTPHead("HTTP/1.0 404 Not Found");
  ASSERT_FALSE(err2);
  EXPECT_EQ(h2.Status, 404);
  EXPECT_FALSE(h2.Chunked());
  // In order: no status line, a non-digit in the status, another protocol name, a header line
  // without a colon, and a status of two digits.
  for (const char* bad : {"", "HTTP/1.1 2x0 OK", "ICY 200 OK\r\n", "HTTP/1.1 200 OK\r\nno colon", "HTTP/1.1 20"})
    EXPECT_EQ(ParseHTTPHead(bad).second, ErrHTTPHead) << bad;
  // RFC 6455's own example.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace halvec::bench
