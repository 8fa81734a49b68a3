/*
 * Checks the FLV tag writer and reader against fixed byte layouts, against each other, and against
 * sinks and sources that fail or run short. Tests build a packet, serialise it into a vector, then
 * compare the bytes or feed them back through ReadFLVTag. The stub sinks and sources keep their
 * own counters and positions, so a test can also check how much was written or consumed. A tag is
 * an 11-byte header, the payload and a 4-byte trailer, which is why 11 and 15 recur in the size
 * sums.
 */
#include "halvec/avformat/flv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "halvec/testing/bytes.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using testbytes::Concat;

// Leaves the packet's Timestamp alone, since tests give the time to write in SendPacket.
PacketRef makePacket(std::uint8_t type, const Bytes& payload) {
  PacketRef p = PacketRef::Adopt(NewAVPacket(type));
  p->Payload = SliceOf(payload);
  return p;
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the partial bytes
// are still returned and the caller's comparison fails too.
Bytes written(const SendPacket& tag) {
  VectorWriter w;
  Error err = WriteFLVTag(w, tag);
  EXPECT_FALSE(err) << err.Text();
  return w.Bytes;
}

// A sink whose nth write (counting from 1) fails; it keeps what came before.
struct FailingWriter {
  explicit FailingWriter(int n) : failAt(n) {}
  int failAt;
  int writes = 0;
  Bytes bytes;
  // Kept as a member so that a test can check that the writer hands back this same error, not one
  // of its own.
  Error err = Error::New("broken pipe");
  Error Write(std::span<const std::uint8_t> src) {
    // The failing call is counted before it returns, so writes equals failAt if the caller stops
    // there, and nothing of its data is kept.
    if (++writes == failAt) return err;
    bytes.insert(bytes.end(), src.begin(), src.end());
    return Error();
  }
};

// A source that hands out its bytes in two reads split at `split`, then in
// pieces of at most `piece` bytes.
struct SplitReader {
  std::span<const std::uint8_t> data;
  std::size_t split;
  std::size_t piece = SIZE_MAX;
  std::size_t pos = 0;
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) {
    // The end is reported alone with a zero count, never together with the last bytes.
    if (pos >= data.size()) return {0, ErrEOF};
    // A read never crosses the split: with split 5 and an 11-byte dst, the first read gives 5
    // bytes and the next 6. With split 0, piece applies from the first byte.
    std::size_t limit = pos < split ? split - pos : piece;
    std::size_t n = std::min({dst.size(), data.size() - pos, limit});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, dst.begin());
    pos += n;
    return {n, Error()};
  }
};

TEST(FLVHeader, Bytes) {
  // Nine bytes of file header plus the four-byte zero size that stands before the first tag. These
  // 13 bytes are where the first tag's offset comes from.
  const Bytes want = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(FLVHeader.begin(), FLVHeader.end()), want);
}

TEST(WriteFLVTag, Layout) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    std::uint32_t timestamp;
    Bytes want;
  };
  // The trailer counts header plus payload: 5 bytes give 0x10, 2 give 0x0D and none give 0x0B.
  // 1000 is 0x0003E8, while 16777221 is 0x1000005 and keeps only 5; the byte after the three
  // timestamp bytes stays zero even then.
  const Case cases[] = {
      {"video, 5 bytes at 1000 ms", 9, {0x17, 0x01, 0x00, 0x00, 0x00}, 1000, {0x09, 0x00, 0x00, 0x05, 0x00, 0x03, 0xE8,
                                                                              0x00, 0x00, 0x00, 0x00, 0x17, 0x01, 0x00,
                                                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x10}},
      {"timestamp past 24 bits keeps its low bits",
       8,
       {0xAF, 0x01},
       16777221,
       {0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x01, 0x00, 0x00, 0x00, 0x0D}},
      {"highest timestamp",
       8,
       {0xAF},
       0xFFFFFFFF,
       {0x08, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x00, 0x00, 0x00, 0x0C}},
      {"empty payload",
       9,
       {},
       0,
       {0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B}},
  };
  for (const auto& c : cases) {
    PacketRef p = makePacket(c.type, c.payload);
    p->Timestamp = 77;  // the packet's own timestamp is not the one written
    EXPECT_EQ(written({c.timestamp, p.get()}), c.want) << c.name;
  }
}

TEST(WriteFLVTag, LongPayloadSizeField) {
  Bytes payload(70000, 0x42);  // beyond the pool's largest class
  PacketRef p = makePacket(9, payload);
  Bytes out = written({0x123456, p.get()});
  ASSERT_EQ(out.size(), 70000u + 15);
  // 70000 is 0x011170, so all three size bytes are in use; the trailer below is 70011, or
  // 0x01117B.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), (Bytes{0x09, 0x01, 0x11, 0x70, 0x12, 0x34, 0x56, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0x00, 0x01, 0x11, 0x7B}));
  EXPECT_TRUE(std::all_of(out.begin() + 11, out.end() - 4, [](std::uint8_t b) { return b == 0x42; }));
}

// The pieces a gather writer sends are exactly the bytes of WriteFLVTag.
TEST(WriteFLVTag, GatherPiecesMatch) {
  PacketRef p = makePacket(8, {0xAF, 0x01, 0x21, 0x10});
  SendPacket tag{123456, p.get()};
  std::array<std::uint8_t, kFLVTagHeaderSize> header;
  // The fill makes a header byte that PutFLVTagHeader left unwritten show up in the comparison.
  header.fill(0xEE);
  std::array<std::uint8_t, kFLVTagTrailerSize> trailer;
  ASSERT_FALSE(PutFLVTagHeader(header, tag));
  PutFLVTagTrailer(trailer, p->Payload.size());
  Bytes gathered = Concat({Bytes(header.begin(), header.end()), Bytes(p->Payload.begin(), p->Payload.end()),
                           Bytes(trailer.begin(), trailer.end())});
  EXPECT_EQ(gathered, written(tag));
}

TEST(WriteFLVTag, RefusesPayloadTheSizeFieldCannotHold) {
  PacketRef p = PacketRef::Adopt(NewAVPacket(9));
  // One byte over the limit is the smallest payload that must be refused; its contents play no
  // part.
  p->Payload = GetSlice(kMaxFLVTagDataSize + 1);
  VectorWriter w;
  EXPECT_EQ(WriteFLVTag(w, {0, p.get()}), ErrFLVTagTooLarge);
  // The size has to be checked before the first write, or the sink would be left with part of a
  // tag.
  EXPECT_TRUE(w.Bytes.empty());
  std::array<std::uint8_t, kFLVTagHeaderSize> header;
  header.fill(0xEE);
  EXPECT_EQ(PutFLVTagHeader(header, {0, p.get()}), ErrFLVTagTooLarge);
  // A refused header leaves the caller's array exactly as it was.
  EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0xEE; }));

  p->Payload.resize(kMaxFLVTagDataSize);  // the largest that fits
  EXPECT_FALSE(PutFLVTagHeader(header, {0, p.get()}));
  EXPECT_EQ(Bytes(header.begin() + 1, header.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(WriteFLVTag, StopsAtFirstFailingWrite) {
  PacketRef p = makePacket(9, {1, 2, 3});
  const Bytes full = written({5, p.get()});
  struct Case {
    int failAt;
    std::size_t kept;  // bytes that reached the sink before the failure
  };
  // The writer makes three writes: header (11 bytes), payload (3) and trailer (4). Failing the
  // second therefore keeps 11 bytes, and failing the third keeps 14.
  const Case cases[] = {{1, 0}, {2, 11}, {3, 14}};
  for (const auto& c : cases) {
    FailingWriter w(c.failAt);
    EXPECT_EQ(WriteFLVTag(w, {5, p.get()}), w.err) << c.failAt;
    EXPECT_EQ(w.writes, c.failAt) << "no write after the failing one";
    EXPECT_EQ(w.bytes, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.kept))) << c.failAt;
  }
}

// Holds a tag as plain values, so written and read-back lists can be compared field by field.
struct Tag {
  std::uint8_t type;
  std::uint32_t timestamp;
  Bytes payload;
};

// A tiny FLV file: the header and a sequence header, audio, an empty tag and a
// tag larger than the pool's largest buffer class.
Bytes tinyFLV(const std::vector<Tag>& tags) {
  VectorWriter w;
  w.Write(FLVHeader);
  for (const auto& t : tags) {
    PacketRef p = makePacket(t.type, t.payload);
    EXPECT_FALSE(WriteFLVTag(w, {t.timestamp, p.get()}));
  }
  return w.Bytes;
}

// The round-trip test depends on this order and these sizes: it computes its split offsets from
// them and rewrites the last entry's timestamp.
const std::vector<Tag> kTags = {
    {9, 0, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xc0, 0x1f, 0xff, 0xe1}},
    {8, 23, {0xAF, 0x01, 0x21, 0x10, 0x04}},
    {9, 40, {}},
    {9, 0xFFFFFF, Bytes(66000, 0x5A)},
    {8, 16777221, {0x2F}},  // reads back as 5: only 24 bits travel
};

// Leaves the loop only through an error, which it passes out in end, so the caller must check that
// it was ErrEOF and not a broken tag.
std::vector<Tag> readAll(SplitReader& r, Error& end) {
  std::vector<Tag> got;
  // The replay skips the header by length.
  std::array<std::uint8_t, FLVHeader.size()> skip;
  EXPECT_FALSE(ReadFull(r, std::span<std::uint8_t>(skip)));
  for (;;) {
    auto [p, err] = ReadFLVTag(r);
    if (err) {
      EXPECT_FALSE(p) << "a packet came with the error at a tag boundary";
      end = err;
      return got;
    }
    // The payload is copied out because the packet is released at the end of each pass.
    got.push_back({p->Type, p->Timestamp, Bytes(p->Payload.begin(), p->Payload.end())});
  }
}

TEST(ReadFLVTag, ReadsBackWrittenTagsWhateverTheReadSizes) {
  const Bytes file = tinyFLV(kTags);
  std::vector<Tag> want = kTags;
  want.back().timestamp = 5;
  auto same = [](const std::vector<Tag>& a, const std::vector<Tag>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Tag& x, const Tag& y) {
             return x.type == y.type && x.timestamp == y.timestamp && x.payload == y.payload;
           });
  };
  // Split at every byte up to a little way into the large tag's body, and at
  // every byte from the end of that body to the end of the file.
  const std::size_t largeTag = 13 + (15 + 11) + (15 + 5) + 15;
  const std::size_t lastTag = file.size() - (15 + 1);
  std::vector<std::size_t> splits;
  // largeTag is 13 + 26 + 20 + 15 = 74, the offset of the fourth tag, so these splits run from 0
  // to 87, two bytes into its body.
  for (std::size_t s = 0; s <= largeTag + 11 + 2; ++s) splits.push_back(s);
  // The four trailer bytes come just before lastTag, so minus 6 starts two bytes before the large
  // body ends.
  for (std::size_t s = lastTag - 6; s <= file.size(); ++s) splits.push_back(s);
  for (std::size_t s : splits) {
    SplitReader r{file, s};
    Error end;
    EXPECT_TRUE(same(readAll(r, end), want)) << "split at " << s;
    EXPECT_EQ(end, ErrEOF) << "split at " << s;
  }
  // And a source that never gives more than one byte at a time.
  SplitReader r{file, 0, 1};
  Error end;
  EXPECT_TRUE(same(readAll(r, end), want));
  EXPECT_EQ(end, ErrEOF);
}

TEST(ReadFLVTag, TypeErasedSourceAndSink) {
  struct VecWriter : ByteWriter {
    Bytes bytes;
    Error Write(std::span<const std::uint8_t> src) override {
      bytes.insert(bytes.end(), src.begin(), src.end());
      return Error();
    }
  } w;
  PacketRef p = makePacket(9, {0x27, 0x01});
  // The cast makes the call go through the interface, so Write is reached by virtual dispatch.
  ASSERT_FALSE(WriteFLVTag(static_cast<ByteWriter&>(w), {1000, p.get()}));

  struct SpanSource : ByteReader {
    SpanReader r;
    explicit SpanSource(std::span<const std::uint8_t> d) : r(d) {}
    std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) override { return r.Read(dst); }
  } src(w.bytes);
  auto [q, err] = ReadFLVTag(static_cast<ByteReader&>(src));
  ASSERT_FALSE(err);
  EXPECT_EQ(q->Type, 9);
  EXPECT_EQ(q->Timestamp, 1000u);
  EXPECT_EQ(Bytes(q->Payload.begin(), q->Payload.end()), (Bytes{0x27, 0x01}));
}

// One tag cut at every length: the exact outcome for each.
TEST(ReadFLVTag, CutShortAtEveryByte) {
  const Bytes payload = {0x17, 0x01, 0x00, 0x00, 0x00, 0x65, 0x88};
  PacketRef src = makePacket(9, payload);
  const Bytes tag = written({300, src.get()});
  ASSERT_EQ(tag.size(), payload.size() + 15);
  // With a 7-byte payload the outcome changes at 0, 1, 11, 18 and 22 bytes. Only a cut at 0 is a
  // clean end of file; 1 to 21 all end inside the tag.
  for (std::size_t len = 0; len <= tag.size(); ++len) {
    Bytes cut(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(len));
    SpanReader r(cut);
    auto [p, err] = ReadFLVTag(r);
    if (len == 0) {
      EXPECT_EQ(err, ErrEOF);
      EXPECT_FALSE(p);
    } else if (len < 11) {
      EXPECT_EQ(err, ErrUnexpectedEOF) << len;
      EXPECT_FALSE(p) << len;
    } else if (len < 11 + payload.size()) {
      EXPECT_EQ(err, ErrUnexpectedEOF) << len;
      ASSERT_TRUE(p) << len;
      EXPECT_EQ(p->Type, 9) << len;
      // The header was complete, so a packet exists, but the part of the body that did arrive is
      // not exposed.
      EXPECT_TRUE(p->Payload.empty()) << len;
    } else if (len < tag.size()) {
      // Body complete, previous-tag size missing: the packet is whole but the
      // error says the file ended inside the tag.
      EXPECT_EQ(err, ErrUnexpectedEOF) << len;
      ASSERT_TRUE(p) << len;
      EXPECT_EQ(p->Timestamp, 300u) << len;
      EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), payload) << len;
    } else {
      EXPECT_FALSE(err) << len;
      ASSERT_TRUE(p);
      EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), payload);
      // A successful read also consumes the trailer, leaving the source at the next tag.
      EXPECT_EQ(r.Remaining(), 0u);
    }
  }
}

TEST(ReadFLVTag, SourceErrorsPassThrough) {
  PacketRef src = makePacket(8, {0xAF, 0x01, 0x02});
  const Bytes tag = written({9, src.get()});
  const Error broken = Error::New("input/output error");
  struct Breaking {
    std::span<const std::uint8_t> data;
    std::size_t at;  // the source fails once this many bytes are given
    Error err;
    std::size_t pos = 0;
    std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) {
      if (pos >= at) return {0, err};
      // Only `at` bounds the copy, so each case must stay within the 18-byte tag.
      std::size_t n = std::min(dst.size(), at - pos);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, dst.begin());
      pos += n;
      return {n, Error()};
    }
  };
  struct Case {
    std::size_t at;
    bool packet;
  };
  // A packet comes back once the 11 header bytes are in: 11 and 12 fail in the body, 14 and 16 in
  // the trailer. In each case the source's own error must arrive, not ErrUnexpectedEOF.
  const Case cases[] = {{0, false}, {5, false}, {11, true}, {12, true}, {14, true}, {16, true}};
  for (const auto& c : cases) {
    Breaking r{tag, c.at, broken};
    auto [p, err] = ReadFLVTag(r);
    EXPECT_EQ(err, broken) << c.at;
    EXPECT_EQ(static_cast<bool>(p), c.packet) << c.at;
  }
}

// The body buffer goes back to the pool when the body is cut short, and with the
// packet otherwise.
TEST(ReadFLVTag, BodyBufferReturnsToThePool) {
  const std::size_t cls = 4;  // the 256-byte class
  PacketRef src = makePacket(9, Bytes(200, 0x11));
  const Bytes tag = written({0, src.get()});
  // Counted after the source packet is built, so its payload does not enter the difference.
  const std::size_t before = slicepool::FreeChunks(cls);
  {
    Bytes cut(tag.begin(), tag.begin() + 100);
    SpanReader r(cut);
    auto [p, err] = ReadFLVTag(r);
    EXPECT_EQ(err, ErrUnexpectedEOF);
    // The packet is still in scope here, so the buffer must already have been released by
    // ReadFLVTag itself.
    EXPECT_EQ(slicepool::FreeChunks(cls), before);
  }
  {
    SpanReader r(tag);
    auto [p, err] = ReadFLVTag(r);
    ASSERT_FALSE(err);
    EXPECT_EQ(slicepool::FreeChunks(cls), before - 1);  // held by the packet
    p.reset();
    EXPECT_EQ(slicepool::FreeChunks(cls), before);
  }
}

TEST(ReadByteToUint32, Orders) {
  struct Case {
    Bytes b;
    bool big;
    std::uint32_t want;
    Error err;
  };
  // The same bytes read as 0x00000102 = 258 or as 0x02010000 = 33619968. No input at all gives
  // ErrEOF, a partial value ErrUnexpectedEOF, and both give 0.
  const Case cases[] = {
      {{0x00, 0x00, 0x01, 0x02}, true, 258, {}},       {{0x00, 0x00, 0x01, 0x02}, false, 33619968, {}},
      {{0x00, 0x00, 0x01, 0x02, 0xFF}, true, 258, {}},  // exactly four bytes are taken
      {{0x00, 0x00, 0x01}, true, 0, ErrUnexpectedEOF}, {{}, false, 0, ErrEOF},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.b.size(); ++split) {
      SplitReader r{c.b, split};
      auto [v, err] = ReadByteToUint32(r, c.big);
      EXPECT_EQ(v, c.want);
      EXPECT_EQ(err, c.err);
      if (!err) {
        // A fifth byte, where there is one, must remain unread.
        EXPECT_EQ(r.pos, 4u);
      }
    }
  }
}

}  // namespace
}  // namespace halvec
