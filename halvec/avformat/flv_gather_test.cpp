#include "halvec/avformat/flv_gather.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "halvec/testing/bytes.h"

namespace halvec {
namespace {

using testbytes::Bytes;
using testbytes::Concat;
using Buffer = boost::asio::const_buffer;

// A prefix whose size follows the length it announces, as a WebSocket frame
// head's does: a marker byte, then the length in 7-bit groups, 2 to 5 bytes.
struct VarPrefix {
  static constexpr std::size_t kMaxSize = 6;  // one more than it ever writes
  std::size_t operator()(std::span<std::uint8_t, kMaxSize> dst, std::size_t length) const noexcept {
    std::size_t n = 0;
    dst[n++] = 0xF0;
    do {
      std::uint8_t b = length & 0x7F;
      length >>= 7;
      dst[n++] = length ? b | 0x80 : b;
    } while (length);
    return n;
  }
};

Bytes varPrefixOf(std::size_t length) {
  std::array<std::uint8_t, VarPrefix::kMaxSize> b;
  std::size_t n = VarPrefix{}(b, length);
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct In {
  std::uint8_t type;
  std::uint32_t timestamp;
  Bytes payload;
};

// Packets and the batch that refers to them.
struct Batch {
  explicit Batch(const std::vector<In>& in) {
    for (const auto& p : in) {
      PacketRef r = PacketRef::Adopt(NewAVPacket(p.type));
      r->Payload = SliceOf(p.payload);
      r->Timestamp = 77;  // the packet's own timestamp is never the one written
      refs.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < in.size(); ++i) tags.push_back({in[i].timestamp, refs[i].get()});
  }
  std::vector<PacketRef> refs;
  std::vector<SendPacket> tags;
};

Bytes joined(std::span<const Buffer> bufs) {
  Bytes out;
  for (const auto& b : bufs) {
    auto p = static_cast<const std::uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

// What WriteFLVTag writes for each tag, each behind `prefix` (of the tag's length).
template <typename Prefix>
Bytes oneByOne(std::span<const SendPacket> tags, Prefix prefix) {
  Bytes out;
  for (const auto& t : tags) {
    Bytes p = prefix(t.Packet->Payload.size() + 15);
    out.insert(out.end(), p.begin(), p.end());
    VectorWriter w;
    EXPECT_FALSE(WriteFLVTag(w, t));
    out.insert(out.end(), w.Bytes.begin(), w.Bytes.end());
  }
  return out;
}
Bytes noPrefixOf(std::size_t) { return {}; }

template <typename Prefix>
std::vector<Buffer> built(FLVGather<Prefix>& g, std::span<const SendPacket> tags, std::vector<std::uint8_t>& bytes) {
  std::vector<Buffer> bufs;
  Error err = g.AppendTags(tags, bytes, bufs);
  EXPECT_FALSE(err) << err.Text();
  return bufs;
}

TEST(FLVGather, TagLayouts) {
  struct Case {
    const char* name;
    std::vector<In> in;
    Bytes want;  // without prefix
  };
  const Case cases[] = {
      {"one video tag", {{9, 1000, {0x17, 0x01, 0x00, 0x00, 0x00}}}, {0x09, 0x00, 0x00, 0x05, 0x00, 0x03,
                                                                      0xE8, 0x00, 0x00, 0x00, 0x00,  //
                                                                      0x17, 0x01, 0x00, 0x00, 0x00,  //
                                                                      0x00, 0x00, 0x00, 0x10}},
      {"an empty payload between two tags",
       {{8, 1, {0xAF}}, {9, 2, {}}, {8, 3, {0xAF, 0x01}}},
       {0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x00, 0x00, 0x00, 0x0C,  //
        0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B,        //
        0x08, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x01, 0x00, 0x00, 0x00, 0x0D}},
      // Only the low 24 bits travel; the extension byte stays 0.
      {"timestamps past 24 bits",
       {{9, 0x00FFFFFF, {0x27}}, {9, 0x01000000, {0x27}}, {8, 16777221, {0xAF}}, {8, 0xFFFFFFFF, {0xAF}}},
       {0x09, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x0C,  //
        0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x0C,  //
        0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x00, 0x00, 0x00, 0x0C,  //
        0x08, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x00, 0x00, 0x00, 0x0C}},
      {"no packets", {}, {}},
  };
  for (const auto& c : cases) {
    Batch b(c.in);
    std::vector<std::uint8_t> bytes;
    FLVGather<> plain;
    EXPECT_EQ(joined(built(plain, b.tags, bytes)), c.want) << c.name;
    EXPECT_EQ(oneByOne(b.tags, noPrefixOf), c.want) << c.name;

    // With a prefix, each tag is the same behind the prefix of its length.
    FLVGather<VarPrefix> prefixed;
    Bytes want;
    std::size_t at = 0;
    for (const auto& p : c.in) {
      const std::size_t len = p.payload.size() + 15;
      want = Concat({want, varPrefixOf(len),
                     Bytes(c.want.begin() + static_cast<std::ptrdiff_t>(at),
                           c.want.begin() + static_cast<std::ptrdiff_t>(at + len))});
      at += len;
    }
    EXPECT_EQ(joined(built(prefixed, b.tags, bytes)), want) << c.name;
  }
}

// 2n + 1 buffers: payloads referenced in place, every trailer merged with the
// next tag's prefix and header, the last trailer alone. Prefixes of 2, 3 and 4
// bytes in one batch show that the merged pieces follow the prefix's size.
TEST(FLVGather, TrailerMergedIntoNextHead) {
  Batch b(
      {{9, 40, Bytes(200, 0x27)}, {8, 41, Bytes(2, 0xAF)}, {9, 80, Bytes(20000, 0x17)}, {9, 120, Bytes(300, 0x27)}});
  const std::size_t prefixSizes[] = {3, 2, 4, 3};
  std::vector<std::uint8_t> bytes;
  FLVGather<VarPrefix> g;
  std::vector<Buffer> bufs = built(g, b.tags, bytes);
  ASSERT_EQ(bufs.size(), 2 * b.tags.size() + 1);
  for (std::size_t i = 0; i < b.tags.size(); ++i) {
    const Slice& payload = b.refs[i]->Payload;
    const Buffer& head = bufs[2 * i];
    const std::size_t trailer = i == 0 ? 0 : 4;
    EXPECT_EQ(head.size(), trailer + prefixSizes[i] + 11) << i;
    EXPECT_EQ(bufs[2 * i + 1].data(), payload.data()) << i;
    EXPECT_EQ(bufs[2 * i + 1].size(), payload.size()) << i;
    auto h = static_cast<const std::uint8_t*>(head.data());
    if (i > 0) {
      const std::size_t prev = b.refs[i - 1]->Payload.size() + 11;
      EXPECT_EQ(Bytes(h, h + 4), (Bytes{0, 0, static_cast<std::uint8_t>(prev >> 8), static_cast<std::uint8_t>(prev)}))
          << i;
    }
    EXPECT_EQ(Bytes(h + trailer, h + trailer + prefixSizes[i]), varPrefixOf(payload.size() + 15)) << i;
    EXPECT_EQ(h[trailer + prefixSizes[i]], b.refs[i]->Type) << i;
  }
  EXPECT_EQ(bufs.back().size(), 4u);
  EXPECT_EQ(joined(bufs), oneByOne(b.tags, varPrefixOf));
}

// Many packets of mixed sizes in one batch; and the bytes do not depend on how
// the packets are cut into batches: every split point gives the same stream.
TEST(FLVGather, ManyPacketsAndEveryBatchSplit) {
  std::mt19937 rng(7);
  std::vector<In> in;
  const std::size_t sizes[] = {0, 1, 110, 111, 125, 200, 65520, 70000};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    const std::size_t n = sizes[rng() % std::size(sizes)];
    Bytes payload(n);
    for (auto& x : payload) x = static_cast<std::uint8_t>(rng());
    in.push_back({static_cast<std::uint8_t>(i % 3 ? 9 : 8), 0xFFFF00 + i * 40, std::move(payload)});
  }
  Batch b(in);
  std::vector<std::uint8_t> bytes;
  FLVGather<VarPrefix> g;
  const Bytes whole = joined(built(g, b.tags, bytes));
  ASSERT_EQ(whole, oneByOne(b.tags, varPrefixOf));

  const std::span<const SendPacket> first(b.tags.data(), 30);
  const Bytes want = joined(built(g, first, bytes));
  for (std::size_t k = 0; k <= first.size(); ++k) {
    // One scratch for both halves, as one player reuses its own: the first
    // half is taken out before the second is built.
    Bytes got = joined(built(g, first.first(k), bytes));
    const Bytes rest = joined(built(g, first.subspan(k), bytes));
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want) << "split after " << k;
  }
}

// The list goes after whatever the caller put first (an HTTP chunk's head).
TEST(FLVGather, AppendsAfterEarlierEntries) {
  Batch b({{9, 1, {0x17}}});
  static const std::uint8_t head[] = {'1', '0', '\r', '\n'};
  std::vector<Buffer> bufs = {Buffer(head, sizeof head)};
  std::vector<std::uint8_t> bytes;
  FLVGather<> g;
  ASSERT_FALSE(g.AppendTags(b.tags, bytes, bufs));
  ASSERT_EQ(bufs.size(), 4u);
  EXPECT_EQ(bufs[0].data(), head);
  EXPECT_EQ(joined(bufs), Concat({Bytes(head, head + 4), oneByOne(b.tags, noPrefixOf)}));
}

TEST(FLVGather, RefusesBatchWithPayloadTooLarge) {
  PacketRef big = PacketRef::Adopt(NewAVPacket(9));
  big->Payload = GetSlice(kMaxFLVTagDataSize + 1);
  Batch b({{9, 0, {0x17}}, {8, 1, {0xAF}}});
  std::vector<SendPacket> tags = {b.tags[0], b.tags[1], {2, big.get()}};
  std::vector<Buffer> bufs(1);
  std::vector<std::uint8_t> bytes;
  FLVGather<VarPrefix> g;
  EXPECT_EQ(g.AppendTags(tags, bytes, bufs), ErrFLVTagTooLarge);
  EXPECT_EQ(bufs.size(), 1u) << "nothing of the batch is left to be written";

  big->Payload.resize(kMaxFLVTagDataSize);  // the largest that fits
  bufs.clear();
  ASSERT_FALSE(g.AppendTags(tags, bytes, bufs));
  const auto* h = static_cast<const std::uint8_t*>(bufs[4].data()) + 4 + varPrefixOf(kMaxFLVTagDataSize + 15).size();
  EXPECT_EQ(Bytes(h, h + 4), (Bytes{0x09, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(joined(std::span(bufs).last(1)), (Bytes{0x01, 0x00, 0x00, 0x0A}));
}

TEST(FLVGather, FileHeader) {
  struct Case {
    std::uint8_t flags;
    std::uint8_t want4;
  } cases[] = {{kFLVHeaderAudio | kFLVHeaderVideo, 0x05}, {kFLVHeaderVideo, 0x01}, {kFLVHeaderAudio, 0x04}, {0, 0}};
  for (const auto& c : cases) {
    Bytes want(FLVHeader.begin(), FLVHeader.end());
    want[4] = c.want4;
    std::vector<std::uint8_t> bytes;
    std::vector<Buffer> bufs;
    FLVGather<> plain;
    plain.AppendFileHeader(c.flags, bytes, bufs);
    ASSERT_EQ(bufs.size(), 1u);
    EXPECT_EQ(joined(bufs), want) << int(c.flags);

    bufs.clear();
    FLVGather<VarPrefix> prefixed;
    prefixed.AppendFileHeader(c.flags, bytes, bufs);
    ASSERT_EQ(bufs.size(), 1u);
    EXPECT_EQ(joined(bufs), Concat({varPrefixOf(13), want})) << int(c.flags);
  }
  EXPECT_EQ(FLVHeaderFor(kFLVHeaderAudio | kFLVHeaderVideo), FLVHeader);
}

// A file sink needs nothing but a writev of the lists: the file then reads back
// tag by tag.
TEST(FLVGather, WritevToFileReadsBack) {
  Batch b({{9, 0, {0x17, 0x00, 0x00, 0x00, 0x00}}, {8, 23, {0xAF, 0x01, 0x21}}, {9, 0x01000028, Bytes(70000, 0x5A)}});
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  const int fd = fileno(f);
  auto writev = [fd](std::span<const Buffer> bufs) {
    std::vector<iovec> iov;
    for (const auto& x : bufs) iov.push_back({const_cast<void*>(x.data()), x.size()});
    std::size_t want = 0;
    for (const auto& x : bufs) want += x.size();
    EXPECT_EQ(::writev(fd, iov.data(), static_cast<int>(iov.size())), static_cast<ssize_t>(want));
  };
  FLVGather<> g;
  std::vector<std::uint8_t> bytes;
  std::vector<Buffer> bufs;
  g.AppendFileHeader(kFLVHeaderVideo, bytes, bufs);
  writev(bufs);
  writev(built(g, std::span(b.tags).first(1), bytes));
  writev(built(g, std::span(b.tags).subspan(1), bytes));

  Bytes file(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  ASSERT_EQ(::pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
  std::fclose(f);
  ASSERT_GE(file.size(), 13u);
  EXPECT_EQ(file[4], kFLVHeaderVideo);
  SpanReader r(std::span<const std::uint8_t>(file).subspan(13));
  for (const auto& t : b.tags) {
    auto [p, err] = ReadFLVTag(r);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(p->Type, t.Packet->Type);
    EXPECT_EQ(p->Timestamp, t.Timestamp & 0xFFFFFF);
    EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), Bytes(t.Packet->Payload.begin(), t.Packet->Payload.end()));
  }
  EXPECT_EQ(ReadFLVTag(r).second, ErrEOF);
}

}  // namespace
}  // namespace halvec
