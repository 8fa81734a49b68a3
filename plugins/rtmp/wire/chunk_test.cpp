#include "plugins/rtmp/wire/chunk.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "halvec/testing/rtmp_wire.h"

namespace halvec {
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.Text() << '"'; }
}  // namespace halvec

namespace halvec::rtmp {
namespace {

using wire::Bytes;
using wire::Wire;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}
Bytes slice(const Bytes& v, std::size_t from, std::size_t n) { return Bytes(v.begin() + from, v.begin() + from + n); }

struct Got {
  ChunkHeader header;
  Bytes body;
};

struct Fed {
  std::vector<Got> msgs;
  Error err;
  std::uint32_t seq = 0;
};

// Feeds `in` in pieces cut at `cuts` (offsets), taking every message that completes.
Fed feed(const Bytes& in, const std::vector<std::size_t>& cuts, std::uint32_t chunkSize = 128) {
  ChunkReader r;
  r.readChunkSize = chunkSize;
  Fed f;
  std::size_t prev = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(in.size());
  for (std::size_t end : ends) {
    std::span<const std::uint8_t> piece(in.data() + prev, end - prev);
    prev = end;
    while (true) {
      auto res = r.Put(piece);
      piece = piece.subspan(res.Consumed);
      if (res.Err) {
        f.err = res.Err;
        f.seq = r.readSeqNum;
        return f;
      }
      if (res.Complete) {
        Chunk c = r.Take();
        f.msgs.push_back({c.Header, Bytes(c.Body.begin(), c.Body.end())});
        continue;
      }
      EXPECT_TRUE(piece.empty());
      break;
    }
  }
  f.seq = r.readSeqNum;
  return f;
}

// Every split at one byte, and byte by byte: each must give the same result.
std::vector<std::vector<std::size_t>> everySplit(std::size_t n) {
  std::vector<std::vector<std::size_t>> all;
  all.push_back({});
  for (std::size_t k = 1; k < n; ++k) all.push_back({k});
  std::vector<std::size_t> each(n > 0 ? n - 1 : 0);
  std::iota(each.begin(), each.end(), 1);
  all.push_back(each);
  return all;
}

struct WantMsg {
  std::uint32_t csid;
  std::uint32_t ts;
  std::uint32_t ext;
  std::uint8_t type;
  std::uint32_t msid;
  Bytes body;
};

struct ReadCase {
  const char* name;
  Bytes in;
  std::vector<WantMsg> want;
  Error err;  // expected error after the messages, if any
  std::uint32_t chunkSize = 128;
};

std::vector<ReadCase> readCases() {
  std::vector<ReadCase> cs;
  {
    // A 300-byte message in chunks of 128, 128 and 44 with a message of chunk
    // stream 4 between its chunks.
    Bytes body = pattern(300);
    Bytes other = pattern(10, 99);
    Wire w;
    w.Fmt0(3, 1000, 300, 9, 1).Data(slice(body, 0, 128));
    w.Fmt0(4, 7, 10, 8, 1).Data(other);
    w.Raw({0xC3}).Data(slice(body, 128, 128));
    w.Raw({0xC3}).Data(slice(body, 256, 44));
    cs.push_back({"interleaved", w.b, {{4, 7, 0, 8, 1, other}, {3, 1000, 0, 9, 1, body}}, {}});
  }
  {
    Wire w;
    w.Raw({0x00, 0x00}).U24(5).U24(1).Raw({18}).Le32(0).Raw({0xAA});
    w.Raw({0x00, 0xFF}).U24(6).U24(1).Raw({18}).Le32(0).Raw({0xBB});
    w.Raw({0x01, 0x00, 0x01}).U24(7).U24(1).Raw({18}).Le32(0).Raw({0xCC});
    w.Raw({0x01, 0xFF, 0xFF}).U24(8).U24(1).Raw({18}).Le32(0).Raw({0xDD});
    cs.push_back({"basic header escapes",
                  w.b,
                  {{64, 5, 0, 18, 0, {0xAA}},
                   {319, 6, 0, 18, 0, {0xBB}},
                   {320, 7, 0, 18, 0, {0xCC}},
                   {65599, 8, 0, 18, 0, {0xDD}}},
                  {}});
  }
  {
    Wire w;
    w.Raw({0x05}).U24(0xFFFFFF).U24(2).Raw({9}).Le32(1).Raw({0x00, 0x00, 0x01, 0x00}).Raw({1, 2});
    cs.push_back({"extended timestamp", w.b, {{5, 0xFFFFFF, 256, 9, 1, {1, 2}}}, {}});
  }
  {
    // The extended timestamp comes again in every format 3 chunk of the message.
    Bytes body = pattern(200);
    Wire w;
    w.Raw({0x05}).U24(0xFFFFFF).U24(200).Raw({9}).Le32(1).U32(0x01000000).Data(slice(body, 0, 128));
    w.Raw({0xC5}).U32(0x01000000).Data(slice(body, 128, 72));
    cs.push_back({"extended timestamp in format 3", w.b, {{5, 0xFFFFFF, 0x01000000, 9, 1, body}}, {}});
  }
  {
    // Format 3 with nothing pending starts a message like the previous one;
    // format 2 changes only the timestamp.
    Wire w;
    w.Fmt0(6, 10, 2, 8, 1).Raw({1, 2});
    w.Raw({0xC6, 3, 4});
    w.Raw({0x86}).U24(20).Raw({5, 6});
    cs.push_back({"format 3 and 2 reuse the header",
                  w.b,
                  {{6, 10, 0, 8, 1, {1, 2}}, {6, 10, 0, 8, 1, {3, 4}}, {6, 20, 0, 8, 1, {5, 6}}},
                  {}});
  }
  {
    Wire w;
    w.Fmt0(3, 0, 0, 18, 0);
    w.Fmt0(3, 1, 1, 18, 0).Raw({7});
    cs.push_back({"empty message", w.b, {{3, 0, 0, 18, 0, {}}, {3, 1, 0, 18, 0, {7}}}, {}});
  }
  {
    Wire w;
    w.Raw({0x87}).U24(5);
    w.Raw({0xC8});
    cs.push_back({"format 2 and 3 on new streams", w.b, {{7, 5, 0, 0, 0, {}}, {8, 0, 0, 0, 0, {}}}, {}});
  }
  {
    Wire w;
    w.Fmt0(4, 0, 200, 9, 1).Data(pattern(128));
    w.Fmt0(4, 0, 10, 9, 1).Data(pattern(10));
    cs.push_back({"format 0 over a partial message", w.b, {}, ErrIncompleteRtmpBody});
  }
  {
    Wire w;
    w.Fmt0(4, 0, 200, 9, 1).Data(pattern(128));
    w.Raw({0x44}).U24(0).U24(10).Raw({9});
    cs.push_back({"format 1 over a partial message", w.b, {}, ErrIncompleteRtmpBody});
  }
  {
    Bytes body = pattern(5000);
    Wire w;
    w.Fmt0(3, 0, 5000, 9, 1).Data(slice(body, 0, 4096));
    w.Raw({0xC3}).Data(slice(body, 4096, 904));
    cs.push_back({"chunk size 4096", w.b, {{3, 0, 0, 9, 1, body}}, {}, 4096});
  }
  return cs;
}

TEST(ChunkReader, ReassemblesAtEverySplit) {
  for (const ReadCase& c : readCases()) {
    for (const auto& cuts : everySplit(c.in.size())) {
      SCOPED_TRACE(std::string(c.name) + " cuts=" + std::to_string(cuts.size()) +
                   (cuts.empty() ? "" : " first=" + std::to_string(cuts[0])));
      Fed f = feed(c.in, cuts, c.chunkSize);
      EXPECT_EQ(f.err, c.err) << f.err.String();
      ASSERT_EQ(f.msgs.size(), c.want.size());
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        const auto& g = f.msgs[i];
        const auto& w = c.want[i];
        EXPECT_EQ(g.header.ChunkStreamID, w.csid);
        EXPECT_EQ(g.header.Timestamp, w.ts);
        EXPECT_EQ(g.header.ExtendTimestamp, w.ext);
        EXPECT_EQ(g.header.MessageTypeID, w.type);
        EXPECT_EQ(g.header.MessageStreamID, w.msid);
        EXPECT_EQ(g.header.MessageLength, w.body.size());
        EXPECT_EQ(g.body, w.body);
      }
      if (!c.err) {
        EXPECT_EQ(f.seq, c.in.size());
      }
    }
  }
}

// Message timestamps per chunk stream: format 0 is absolute, 1 and 2 add their
// delta, a format 3 that starts a message adds the stream's last field again.
TEST(ChunkReader, MessageTimestampsPerChunkStream) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::uint32_t> want;  // in the order the messages complete
  };
  std::vector<Case> cases;
  {
    // Audio on 4 and video on 6 interleaved, each with deltas of its own: one
    // running total over both would give 40, 63, 103, ...
    Wire w;
    w.Fmt0(4, 1000, 1, 8, 1).Raw({1});
    w.Fmt0(6, 1000, 1, 9, 1).Raw({2});
    w.Raw({0x84}).U24(23).Raw({3});            // format 2, audio +23
    w.Raw({0x46}).U24(40).U24(1).Raw({9, 4});  // format 1, video +40
    w.Raw({0xC4, 5});                          // format 3, audio +23 again
    w.Raw({0xC6, 6});                          // format 3, video +40 again
    cases.push_back({"two streams", w.b, {1000, 1000, 1023, 1040, 1046, 1080}});
  }
  {
    // A message in two chunks that started with format 1: its last chunk's
    // format 3 adds nothing.
    Bytes body = pattern(200);
    Wire w;
    w.Fmt0(6, 500, 1, 9, 1).Raw({0});
    w.Raw({0x46}).U24(40).U24(200).Raw({9}).Data(slice(body, 0, 128));
    w.Raw({0xC6}).Data(slice(body, 128, 72));
    w.Raw({0x46}).U24(33).U24(1).Raw({9, 7});
    cases.push_back({"format 3 continuation", w.b, {500, 540, 573}});
  }
  {
    // A format 3 message after format 0 repeats the absolute field as its delta.
    Wire w;
    w.Fmt0(5, 10, 1, 8, 1).Raw({1});
    w.Raw({0xC5, 2});
    cases.push_back({"format 3 after format 0", w.b, {10, 20}});
  }
  {
    // Extended timestamps and the wrap at 2^32.
    Wire w;
    w.Raw({0x05}).U24(0xFFFFFF).U24(1).Raw({9}).Le32(1).U32(0xFFFFFFF0).Raw({1});
    w.Raw({0x85}).U24(0x20).Raw({2});
    w.Raw({0x85}).U24(0xFFFFFF).U32(0x01000000).Raw({3});
    w.Raw({0xC5}).U32(0x01000000).Raw({4});
    cases.push_back({"extended and wrap", w.b, {0xFFFFFFF0, 0x10, 0x01000010, 0x02000010}});
  }
  for (const Case& c : cases) {
    for (const auto& cuts : everySplit(c.in.size())) {
      SCOPED_TRACE(std::string(c.name) + " cuts=" + std::to_string(cuts.size()) +
                   (cuts.empty() ? "" : " first=" + std::to_string(cuts[0])));
      ChunkReader r;
      std::vector<std::uint32_t> got;
      std::size_t prev = 0;
      std::vector<std::size_t> ends = cuts;
      ends.push_back(c.in.size());
      for (std::size_t end : ends) {
        std::span<const std::uint8_t> piece(c.in.data() + prev, end - prev);
        prev = end;
        for (;;) {
          auto res = r.Put(piece);
          piece = piece.subspan(res.Consumed);
          ASSERT_FALSE(res.Err) << res.Err.Text();
          if (!res.Complete) break;
          got.push_back(r.Take().Timestamp);
        }
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  ChunkReader r;
  Wire w;
  w.Fmt0(4, 0, 200, 9, 1).Data(pattern(128));
  auto res = r.Put(w.b);
  ASSERT_FALSE(res.Err);
  EXPECT_TRUE(r.HasPartial(4));
  EXPECT_GT(r.IncompleteBytes(), 0u);
  r.Abort(4);
  EXPECT_FALSE(r.HasPartial(4));
  EXPECT_EQ(r.IncompleteBytes(), 0u);
  Wire next;
  next.Fmt0(4, 3, 2, 9, 1).Raw({8, 9});
  res = r.Put(next.b);
  ASSERT_FALSE(res.Err);
  ASSERT_TRUE(res.Complete);
  Chunk c = r.Take();
  EXPECT_EQ(Bytes(c.Body.begin(), c.Body.end()), (Bytes{8, 9}));
}

TEST(ChunkReader, ChunkSizeZeroNeverCompletes) {
  Wire w;
  w.Fmt0(3, 0, 4, 9, 1);
  for (int i = 0; i < 5; ++i) w.Raw({0xC3});
  Fed f = feed(w.b, {}, 0);
  EXPECT_FALSE(f.err);
  EXPECT_TRUE(f.msgs.empty());
  EXPECT_EQ(f.seq, w.b.size());
}

// The error reported when the byte source ends after `cut` bytes of one chunk.
TEST(ChunkReader, EndOfStreamInsideAChunk) {
  Wire w;  // 2-byte basic header, format 0, extended timestamp, 3 payload bytes
  w.Raw({0x00, 0x10}).U24(0xFFFFFF).U24(3).Raw({9}).Le32(1).U32(77).Raw({1, 2, 3});
  struct Case {
    std::size_t cut;
    std::string err;
  };
  const std::vector<Case> cases = {
      {0, "EOF"},
      {1, "get chunk stream id error :EOF"},
      {2, "get chunk type error :EOF"},
      {3, "get chunk type error :unexpected EOF"},
      {5, "get chunk type error :EOF"},
      {7, "get chunk type error :unexpected EOF"},
      {8, "get chunk type error :EOF"},
      {9, "get chunk type error :EOF"},
      {11, "get chunk type error :unexpected EOF"},
      {13, "get chunk type error :EOF"},
      {15, "get chunk type error :unexpected EOF"},
      {17, "EOF"},
      {18, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    ChunkReader r;
    auto res = r.Put({w.b.data(), c.cut});
    ASSERT_FALSE(res.Err);
    ASSERT_FALSE(res.Complete);
    EXPECT_EQ(r.ReadError(ErrEOF).String(), c.err);
  }
  ChunkReader r;
  auto res = r.Put(w.b);
  ASSERT_TRUE(res.Complete);
  EXPECT_EQ(r.ReadError(ErrEOF).String(), "EOF");  // between chunks the end is a clean one
}

// Announces a message of nearly 16 MiB on chunk stream csid and sends 128 bytes of it.
Bytes announceHuge(std::uint32_t csid) {
  Wire w;
  w.Raw({0x01, std::uint8_t((csid - 64) & 0xFF), std::uint8_t((csid - 64) >> 8)});
  if (csid < 64) w.b = {std::uint8_t(csid)};
  w.U24(0).U24(0xFFFFFF - 1).Raw({9}).Le32(1).Data(pattern(128));
  return w.b;
}

TEST(ChunkReader, BoundsBytesHeldByPartialMessages) {
  // Announcing 16 MiB messages on many chunk streams holds only what arrived
  // (plus the first reservation), and the connection's bound closes it: the
  // small one of a connection that has not published, the large one of a publisher.
  for (std::size_t limit : {kMaxIncompleteBytesBeforePublish, kMaxIncompleteBodyBytes}) {
    SCOPED_TRACE(limit);
    ChunkReader r(limit);
    std::size_t streams = 0;
    Error err;
    for (std::uint32_t csid = 3; csid < 2000 && !err; ++csid) {
      Bytes b = announceHuge(csid);
      auto res = r.Put(b);
      err = res.Err;
      if (!err) {
        ++streams;
        EXPECT_LE(r.IncompleteBytes(), limit);
        EXPECT_EQ(res.Consumed, b.size());
      }
    }
    EXPECT_EQ(err, ErrIncompleteBodyLimit) << err.String();
    // Each chunk stream's own state counts too.
    EXPECT_EQ(streams, limit / (kInitialBodyReserve + ChunkReader::StreamStateBytes()));
  }
}

// A complete one-byte command message on chunk stream csid, in the basic
// header's shortest form for it.
Bytes smallMessageOn(std::uint32_t csid) {
  Wire w;
  if (csid < 64) {
    w.Raw({std::uint8_t(csid)});
  } else if (csid < 320) {
    w.Raw({0x00, std::uint8_t(csid - 64)});
  } else {
    w.Raw({0x01, std::uint8_t((csid - 64) & 0xFF), std::uint8_t((csid - 64) >> 8)});
  }
  w.U24(0).U24(1).Raw({20}).Le32(0).Raw({5});
  return w.b;
}

TEST(ChunkReader, BoundsChunkStreamsInUse) {
  // One small message on each of ever more chunk streams: their state is kept,
  // so past the bound the connection is refused, and what it holds stays within
  // its byte bound.
  for (std::size_t limit : {kMaxIncompleteBytesBeforePublish, kMaxIncompleteBodyBytes}) {
    SCOPED_TRACE(limit);
    ChunkReader r(limit);
    std::size_t used = 0;
    Error err;
    for (std::uint32_t csid = 2; csid <= 65599 && !err; csid += 97) {
      auto res = r.Put(smallMessageOn(csid));
      err = res.Err;
      if (err) break;
      ASSERT_TRUE(res.Complete);
      r.Take();
      ++used;
      EXPECT_LE(r.HeldBytes(), limit);
    }
    EXPECT_EQ(err, ErrTooManyChunkStreams) << err.String();
    EXPECT_EQ(used, kMaxChunkStreams);
    EXPECT_EQ(r.HeldBytes(), kMaxChunkStreams * ChunkReader::StreamStateBytes());
  }
  // Streams in use go on carrying messages at the bound; only a new one is refused.
  ChunkReader r;
  for (std::uint32_t csid = 2; csid < 2 + kMaxChunkStreams; ++csid) {
    ASSERT_TRUE(r.Put(smallMessageOn(csid)).Complete) << csid;
    r.Take();
  }
  for (std::uint32_t csid : {2u, 63u, 64u, static_cast<std::uint32_t>(1 + kMaxChunkStreams)}) {
    ASSERT_TRUE(r.Put(smallMessageOn(csid)).Complete) << csid;
    r.Take();
  }
  EXPECT_EQ(r.Put(smallMessageOn(65599)).Err, ErrTooManyChunkStreams);
}

TEST(ChunkReader, BoundsBytesHeldByAllConnections) {
  // Each reader stays under its own bound; together they reach the process's,
  // and the reader that asks for more fails. What they held is given back.
  const std::size_t before = ChunkReader::ProcessIncompleteBytes();
  ChunkReader::SetProcessIncompleteLimit(before + 10 * kInitialBodyReserve);
  Error err;
  {
    std::vector<std::unique_ptr<ChunkReader>> readers;
    for (int i = 0; i < 20 && !err; ++i) {
      readers.push_back(std::make_unique<ChunkReader>(kMaxIncompleteBodyBytes));
      err = readers.back()->Put(announceHuge(3)).Err;
    }
    EXPECT_EQ(readers.size(), 11u);
    EXPECT_EQ(ChunkReader::ProcessIncompleteBytes(), before + 10 * kInitialBodyReserve);
  }
  ChunkReader::SetProcessIncompleteLimit(kMaxProcessIncompleteBytes);
  EXPECT_EQ(err, ErrProcessIncompleteLimit) << err.String();
  EXPECT_EQ(ChunkReader::ProcessIncompleteBytes(), before);
}

TEST(ChunkReader, LargeMessageGrowsAsBytesArrive) {
  // A 1 MiB message in 128-byte chunks is reassembled whole; what it holds grows
  // with the bytes, never to the announced length up front.
  const std::size_t n = 1 << 20;
  Bytes body = pattern(n, 3);
  Wire w;
  w.Fmt0(3, 0, n, 9, 1).Data(slice(body, 0, 128));
  for (std::size_t off = 128; off < n; off += 128)
    w.Raw({0xC3}).Data(slice(body, off, std::min<std::size_t>(128, n - off)));
  ChunkReader r;
  std::size_t pos = 0;
  std::size_t maxHeld = 0;
  Chunk out;
  bool done = false;
  while (pos < w.b.size() && !done) {
    std::size_t step = std::min<std::size_t>(4096, w.b.size() - pos);
    auto res = r.Put({w.b.data() + pos, step});
    ASSERT_FALSE(res.Err);
    pos += res.Consumed;
    maxHeld = std::max(maxHeld, r.IncompleteBytes());
    if (pos < 20000) {
      EXPECT_LE(r.IncompleteBytes(), kInitialBodyReserve);
    }
    if (res.Complete) {
      out = r.Take();
      done = true;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(pos, w.b.size());
  EXPECT_EQ(Bytes(out.Body.begin(), out.Body.end()), body);
  EXPECT_LE(maxHeld, n);
  EXPECT_EQ(r.IncompleteBytes(), 0u);
}

// ---- encoders ----

TEST(ChunkEncoder, SplitsAMessageIntoChunks) {
  Bytes payload = pattern(300);
  ChunkHeader h = newChunkHeader(20);
  h.MessageLength = 300;
  EncodedChunk c;
  ASSERT_FALSE(encodeChunk12(h, payload, 128, c));
  Bytes first(c.Header.begin(), c.Header.begin() + c.HeaderLen);
  EXPECT_EQ(first, (Bytes{0x02, 0, 0, 0, 0, 0x01, 0x2C, 20, 0, 0, 0, 0}));
  EXPECT_EQ(c.Payload.size(), 128u);
  EXPECT_EQ(c.Need.size(), 172u);
  std::vector<std::size_t> sizes{c.HeaderLen + c.Payload.size()};
  std::vector<std::uint8_t> firstBytes{c.Header[0]};
  while (!c.Need.empty()) {
    auto rest = c.Need;
    ASSERT_FALSE(encodeChunk1(h, rest, 128, c));
    sizes.push_back(c.HeaderLen + c.Payload.size());
    firstBytes.push_back(c.Header[0]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{140, 129, 45}));
  EXPECT_EQ(firstBytes, (Bytes{0x02, 0xC2, 0xC2}));
}

TEST(ChunkEncoder, Headers) {
  Bytes p = {1, 2, 3};
  struct Case {
    const char* name;
    int fn;  // 12, 8, 1
    ChunkHeader h;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {"format 0",
       12,
       newRtmpHeader(5, 0x010203, 3, 9, 0x0A0B0C0D, 0),
       {0x05, 1, 2, 3, 0, 0, 3, 9, 0x0D, 0x0C, 0x0B, 0x0A}},
      {"format 0 extended mark",
       12,
       newRtmpHeader(5, 0xFFFFFF, 3, 9, 1, 256),
       {0x05, 0xFF, 0xFF, 0xFF, 0, 0, 3, 9, 1, 0, 0, 0, 0, 0, 1, 0}},
      {"format 0 past 24 bits",
       12,
       newRtmpHeader(5, 0x12345678, 3, 9, 1, 0),
       {0x05, 0xFF, 0xFF, 0xFF, 0, 0, 3, 9, 1, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}},
      {"format 1", 8, newRtmpHeader(6, 40, 3, 8, 1, 0), {0x46, 0, 0, 40, 0, 0, 3, 8}},
      {"format 3", 1, newRtmpHeader(6, 40, 3, 8, 1, 0), {0xC6}},
      {"format 3 extended", 1, newRtmpHeader(6, 0x01000000, 3, 8, 1, 0), {0xC6, 1, 0, 0, 0}},
      {"two-byte id", 12, newRtmpHeader(64, 0, 3, 8, 0, 0), {0x00, 0, 0, 0, 0, 0, 0, 3, 8, 0, 0, 0, 0}},
      {"three-byte id", 1, newRtmpHeader(320, 0, 3, 8, 0, 0), {0xC1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedChunk out;
    Error e = c.fn == 12  ? encodeChunk12(c.h, p, 128, out)
              : c.fn == 8 ? encodeChunk8(c.h, p, 128, out)
                          : encodeChunk1(c.h, p, 128, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(Bytes(out.Header.begin(), out.Header.begin() + out.HeaderLen), c.header);
    EXPECT_EQ(Bytes(out.Payload.begin(), out.Payload.end()), p);
    EXPECT_TRUE(out.Need.empty());
  }
}

TEST(ChunkEncoder, Errors) {
  Bytes p = {1};
  ChunkHeader h = newChunkHeader(20);
  struct Case {
    std::span<const std::uint8_t> payload;
    std::uint32_t size;
    std::uint32_t csid;
  };
  const std::vector<Case> cases = {{p, 65537, 2}, {{}, 128, 2}, {p, 0, 2}, {p, 128, 1}, {p, 128, 65600}};
  for (const Case& c : cases) {
    h.ChunkStreamID = c.csid;
    EncodedChunk out;
    EXPECT_EQ(encodeChunk12(h, c.payload, c.size, out), ErrChunk);
    EXPECT_EQ(encodeChunk8(h, c.payload, c.size, out), ErrChunk);
    EXPECT_EQ(encodeChunk1(h, c.payload, c.size, out), ErrChunk);
  }
  EncodedChunk out;
  h.ChunkStreamID = 2;
  EXPECT_FALSE(encodeChunk12(h, p, 65536, out));
}

// ---- writer ----

Bytes flatten(ChunkWriter& w) {
  Bytes out;
  for (const auto& b : w.Buffers()) {
    const auto* d = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), d, d + b.size());
  }
  return out;
}

TEST(ChunkWriter, AudioAndVideoChunks) {
  // 1000 bytes of audio in chunks of 512: format 0 first, then format 3.
  Bytes audio = pattern(1000);
  Bytes video = pattern(20, 5);
  ChunkWriter w;
  w.writeChunkSize = 512;
  w.Begin();
  ASSERT_FALSE(w.AddAV({100, true, true, audio}, 1));
  ASSERT_FALSE(w.AddAV({123, true, false, audio}, 1));
  ASSERT_FALSE(w.AddAV({0x01000000, false, true, video}, 1));
  ASSERT_FALSE(w.AddAV({0x01000040, false, false, video}, 1));
  Bytes got = flatten(w);
  Wire want;
  want.Fmt0(6, 100, 1000, 8, 1).Data(slice(audio, 0, 512)).Raw({0xC6}).Data(slice(audio, 512, 488));
  // Format 1 carries the difference from the previous message on its chunk stream.
  want.Raw({0x46}).U24(23).U24(1000).Raw({8}).Data(slice(audio, 0, 512)).Raw({0xC6}).Data(slice(audio, 512, 488));
  want.Raw({0x05}).U24(0xFFFFFF).U24(20).Raw({9}).Le32(1).U32(0x01000000).Data(video);
  want.Raw({0x45}).U24(0x40).U24(20).Raw({9}).Data(video);
  EXPECT_EQ(got, want.b);
  EXPECT_EQ(w.Bytes(), want.b.size());
  EXPECT_EQ(w.writeSeqNum, want.b.size());

  // Payload bytes are referenced where they lie, not copied.
  bool referenced = false;
  for (const auto& b : w.Buffers()) referenced |= b.data() == audio.data();
  EXPECT_TRUE(referenced);
}

// Script data goes out as a data message on a chunk stream of its own, always
// with a full header, and leaves the media's relative headers as they were.
TEST(ChunkWriter, ScriptDataIsADataMessageOfItsOwn) {
  Bytes meta = pattern(30, 3);
  Bytes video = pattern(20, 5);
  ChunkWriter w;
  w.Begin();
  ASSERT_FALSE(w.AddAV({40, false, true, video}, 1));
  AVItem data{80, false, false, meta};
  data.IsData = true;
  ASSERT_FALSE(w.AddAV(data, 1));
  ASSERT_FALSE(w.AddAV(data, 1));
  ASSERT_FALSE(w.AddAV({80, false, false, video}, 1));
  Wire want;
  want.Fmt0(5, 40, 20, 9, 1).Data(video);
  want.Fmt0(4, 80, 30, 18, 1).Data(meta);
  want.Fmt0(4, 80, 30, 18, 1).Data(meta);
  want.Raw({0x45}).U24(40).U24(20).Raw({9}).Data(video);
  EXPECT_EQ(flatten(w), want.b);
}

TEST(ChunkWriter, BuffersAfterAShortWrite) {
  // After the socket took `n` bytes, the rest of the list is exactly the bytes
  // past them, whether n ends a buffer or falls inside one.
  Bytes audio = pattern(1000);
  ChunkWriter w;
  w.writeChunkSize = 512;
  for (std::size_t n : {0u, 1u, 12u, 13u, 400u, 524u, 525u, 1012u, 1013u}) {
    SCOPED_TRACE(n);
    w.Begin();
    ASSERT_FALSE(w.AddAV({100, true, true, audio}, 1));
    const Bytes all = flatten(w);
    ASSERT_LE(n, all.size());
    Bytes rest;
    for (const auto& b : w.BuffersAfter(n)) {
      const auto* d = static_cast<const std::uint8_t*>(b.data());
      rest.insert(rest.end(), d, d + b.size());
    }
    EXPECT_EQ(rest, Bytes(all.begin() + static_cast<std::ptrdiff_t>(n), all.end()));
  }
}

TEST(ChunkWriter, FullHeaderWhenNoDeltaCanBeGiven) {
  Bytes p = {1, 2};
  struct Case {
    const char* name;
    AVItem second;
    std::uint32_t secondStream;
    std::uint8_t firstByte;
  };
  const std::vector<Case> cases = {
      {"same stream, later", {50, false, false, p}, 1, 0x45},
      {"asked for", {50, false, true, p}, 1, 0x05},
      {"other message stream", {50, false, false, p}, 2, 0x05},
      {"earlier timestamp", {5, false, false, p}, 1, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkWriter w;
    w.Begin();
    ASSERT_FALSE(w.AddAV({10, false, false, p}, 1));
    const std::size_t firstLen = w.Bytes();
    Bytes all = flatten(w);
    EXPECT_EQ(all[0], 0x05);  // nothing sent before on the chunk stream
    ASSERT_FALSE(w.AddAV(c.second, c.secondStream));
    all = flatten(w);
    EXPECT_EQ(all[firstLen], c.firstByte);
  }
}

TEST(ChunkWriter, EmptyPayloadWritesNothing) {
  ChunkWriter w;
  w.Begin();
  EXPECT_EQ(w.AddAV({1, true, true, {}}, 1), ErrChunk);
  EXPECT_EQ(w.AddMessage(20, 0, {}), ErrChunk);
  EXPECT_EQ(w.Bytes(), 0u);
  w.writeChunkSize = 65537;
  Bytes p = {1};
  EXPECT_EQ(w.AddMessage(20, 0, p), ErrChunk);
  EXPECT_EQ(w.Bytes(), 0u);
}

TEST(ChunkWriter, AcknowledgementAndPingAfterTheWindow) {
  // The pair goes out before the first message once more than `bandwidth`
  // bytes were written, and is counted in the new period.
  Bytes big = pattern(1000);
  Bytes small = {7};
  ChunkWriter w;
  w.bandwidth = 1000;
  w.writeChunkSize = 4096;
  w.now = 0x01020304;
  w.Begin();
  ASSERT_FALSE(w.AddMessage(20, 0, big));  // 12 + 1000 bytes
  const std::size_t before = w.Bytes();
  ASSERT_EQ(w.writeSeqNum, 1012u);
  ASSERT_FALSE(w.AddMessage(20, 0, small));
  Bytes got = flatten(w);
  Bytes tail(got.begin() + before, got.end());
  Wire want;
  want.Fmt0(2, 0, 4, 3, 0).U32(1012);
  want.Fmt0(2, 0, 6, 4, 0).Raw({0, 6}).U32(0x01020304);
  want.Fmt0(2, 0, 1, 20, 0).Raw({7});
  EXPECT_EQ(tail, want.b);
  EXPECT_EQ(w.totalWrite, 1012u);
  EXPECT_EQ(w.writeSeqNum, want.b.size());

  // At exactly the window nothing is sent.
  ChunkWriter x;
  x.bandwidth = 1012;
  x.writeChunkSize = 4096;
  x.Begin();
  ASSERT_FALSE(x.AddMessage(20, 0, big));
  ASSERT_FALSE(x.AddMessage(20, 0, small));
  EXPECT_EQ(x.Bytes(), 1012u + 13u);
}

TEST(ChunkWriter, TinyWindowDoesNotRecurse) {
  ChunkWriter w;
  w.bandwidth = 0;
  w.Begin();
  Bytes p = {1};
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.AddMessage(20, 0, p));
  // message, then (ack, ping, message) twice.
  EXPECT_EQ(w.Bytes(), 13u + 2 * (16u + 18u + 13u));
}

// A message longer than one chunk goes out past its first header from one copy
// shared by every connection: the bytes are those of the connection's own
// chunks, for any chunk size, a second connection and an extended timestamp
// (whose continuation headers carry it, so no copy is shared).
TEST(ChunkWriter, SharedChunksAreTheConnectionsOwn) {
  struct Item {
    std::uint32_t ts;
    bool first;
  };
  const std::vector<std::vector<Item>> sequences = {
      {{0, true}, {40, false}, {80, false}},
      {{0x01000000, true}, {0x01000040, false}},  // full header extended, the delta not
      {{10, false}, {0x02000000, false}},         // the first full, not extended; a delta past 24 bits is
  };
  for (std::uint32_t size : {128u, 512u, 4096u}) {
    for (std::size_t len : {1u, 512u, 513u, 1024u, 4097u, 30000u, 70000u}) {
      for (std::size_t si = 0; si < sequences.size(); ++si) {
        SCOPED_TRACE(::testing::Message() << "chunk " << size << ", payload " << len << ", sequence " << si);
        AVPacket* packet = NewAVPacket(9);
        packet->Payload = SliceOf(pattern(len, static_cast<std::uint8_t>(len)));
        const std::span<const std::uint8_t> payload = packet->Payload.Span();
        auto write = [&](ChunkWriter& w, AVPacket* shared, std::size_t& buffers) {
          w.writeChunkSize = size;
          w.Begin();
          for (const Item& it : sequences[si]) EXPECT_FALSE(w.AddAV({it.ts, false, it.first, payload, shared}, 1));
          buffers = w.Buffers().size();
          Bytes b = flatten(w);
          EXPECT_EQ(w.Bytes(), b.size());
          EXPECT_EQ(w.writeSeqNum, b.size());
          return b;
        };
        ChunkWriter own, first, second, other;
        std::size_t ownBuffers = 0, firstBuffers = 0, secondBuffers = 0, otherBuffers = 0;
        const Bytes want = write(own, nullptr, ownBuffers);
        EXPECT_EQ(write(first, packet, firstBuffers), want);
        EXPECT_EQ(write(second, packet, secondBuffers), want);
        EXPECT_EQ(firstBuffers, secondBuffers);
        bool formMade = false;
        if (len > size) {
          // Every message whose header is not extended took the shared copy.
          std::size_t chunks = (len + size - 1) / size;
          std::size_t saved = si == 0 ? 3 : 1;
          if (len + chunks > 65536) saved = 0;  // no pooled buffer holds the copy
          formMade = saved > 0;
          EXPECT_EQ(firstBuffers, ownBuffers - saved * 2 * (chunks - 1));
        } else {
          EXPECT_EQ(firstBuffers, ownBuffers);
        }
        // A connection with another chunk size writes its own chunks (or makes
        // the packet's form, when none was made yet).
        ChunkWriter ref;
        std::size_t refBuffers = 0;
        std::uint32_t keep = size;
        size = size == 128 ? 4096 : 128;
        const Bytes otherWant = write(ref, nullptr, refBuffers);
        EXPECT_EQ(write(other, packet, otherBuffers), otherWant);
        if (formMade) {
          EXPECT_EQ(otherBuffers, refBuffers);
        }
        size = keep;
        packet->Recycle();
      }
    }
  }
}

TEST(ChunkWriter, RoundTripThroughTheReader) {
  // What the writer produces reads back as the same messages, in every chunk size.
  for (std::uint32_t size : {1u, 7u, 128u, 512u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<Bytes> payloads = {pattern(1), pattern(511, 2), pattern(512, 3), pattern(4097, 4)};
    std::vector<std::uint32_t> stamps = {0, 40, 0xFFFFFE, 0x02000000};
    ChunkWriter w;
    w.writeChunkSize = size;
    w.Begin();
    for (std::size_t i = 0; i < payloads.size(); ++i) ASSERT_FALSE(w.AddAV({stamps[i], false, i == 0, payloads[i]}, 1));
    Bytes wire = flatten(w);
    Fed f = feed(wire, {}, size);
    ASSERT_FALSE(f.err) << f.err.String();
    ASSERT_EQ(f.msgs.size(), payloads.size());
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const ChunkHeader& h = f.msgs[i].header;
      t = i == 0 ? h.RealTimestamp() : t + h.RealTimestamp();
      EXPECT_EQ(t, stamps[i]);
      EXPECT_EQ(f.msgs[i].body, payloads[i]);
      EXPECT_EQ(h.MessageTypeID, 9);
    }
  }
}

}  // namespace
}  // namespace halvec::rtmp
