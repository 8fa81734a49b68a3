#include "plugins/rtmp/net_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/net/tcp_listen.h"
#include "halvec/pool/packet.h"
#include "plugins/rtmp/index.h"

namespace halvec::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The name is cut at its first question mark, so "test?a=1?b=2" gives "live/test". An empty app or
// name is still joined, which leaves paths such as "live/" for SafeStreamPath to refuse.
TEST(RtmpStreamPath, FromAppAndName) {
  struct Case {
    std::string app, name, want;
  } cases[] = {
      {"live", "test", "live/test"}, {"live", "test?a=1", "live/test"},   {"live", "test?a=1?b=2", "live/test"},
      {"live", "?only", "live/"},    {"live/sub", "cam", "live/sub/cam"}, {"", "test", "/test"},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamPathOf(c.app, c.name), c.want) << c.app << " " << c.name;
}

// The key must match a whole parameter name: "signature" is not "sign", and in "a=sign=1" the key
// is "a". A missing key and an empty value both give an empty string.
TEST(RtmpStreamPath, QueryParam) {
  struct Case {
    std::string name, key, want;
  } cases[] = {
      {"test?sign=ab12", "sign", "ab12"},
      {"test?a=1&sign=ab12&b=2", "sign", "ab12"},
      {"test?signature=x&sign=y", "sign", "y"},
      {"test?sign=", "sign", ""},
      {"test?sign", "sign", ""},
      {"test", "sign", ""},
      {"test?a=sign=1", "sign", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParam(c.name, c.key), c.want) << c.name;
}

TEST(RtmpStreamPath, UnsafePathsAreRefused) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"live/test", true},
      {"live/sub/cam-1.x", true},
      {"live/..", false},
      {"live/../../etc", false},
      {"../live", false},
      {"live/./x", false},
      {"live/", false},
      {"/test", false},
      {"live//x", false},
      {"live/a\\b", false},
      {std::string("live/a\0b", 8), false},
      {"live/a\nb", false},
      {"live/..x", true},
      {"live/" + std::string(kMaxStreamPathBytes - 5, 'a'), true},
      {"live/" + std::string(kMaxStreamPathBytes - 4, 'a'), false},
      {"live/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o", true},
      {"live/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeStreamPath(c.path), c.ok) << c.path;
}

// Packets as the room hands them to a player, with their flags set.
struct PacketSpec {
  std::uint8_t type;
  bool aacSeq = false, avcSeq = false, adts = false;
  Bytes payload;
};

// The flags are set by hand because no room handles these packets.
AVPacket* makePacket(const PacketSpec& s) {
  AVPacket* p = NewAVPacket(s.type);
  p->IsAACSequence = s.aacSeq;
  p->IsAVCSequence = s.avcSeq;
  p->IsADTS = s.adts;
  p->Payload = SliceOf(s.payload);
  return p;
}

TEST(RtmpAVBatch, BuildsMessagesInOrderWithoutCopying) {
  std::vector<PacketSpec> packets = {
      {9, false, true, false, {0x17, 0x00, 1, 2}},                                // AVC sequence header
      {8, true, false, false, {0xAF, 0x00, 0x12, 0x10}},                          // AAC sequence header
      {9, false, false, false, {0x17, 0x01, 5}},                                  // key frame
      {8, false, false, false, {0xAF, 0x01, 6}},                                  // AAC frame
      {8, false, false, true, {0xFF, 0xF1, 0x50, 0x80, 0x2B, 0x3F, 0xFC, 0x42}},  // ADTS frame
      {8, false, false, true, {0xFF, 0xF1}},                                      // ADTS too short: nothing
      {9, false, false, false, {0x27, 0x01, 7}},                                  // inter frame
      {18, false, false, false, {0x02}},                                          // script data
      {15, false, false, false, {0x00}},                                          // not media: nothing
  };
  std::vector<SendPacket> batch;
  std::uint32_t ts = 100;
  for (const auto& s : packets) batch.push_back(SendPacket{ts += 10, makePacket(s)});

  struct Want {
    std::uint32_t ts;
    bool audio, first;
    Bytes payload;
    std::size_t from;  // the packet it comes from
    bool referenced;   // its payload is that packet's, not a built one
    bool data = false;
  } want[] = {
      {110, false, true, {0x17, 0x00, 1, 2}, 0, true},     {120, true, true, {0xAF, 0x00, 0x12, 0x10}, 1, true},
      {130, false, false, {0x17, 0x01, 5}, 2, true},       {140, true, false, {0xAF, 0x01, 6}, 3, true},
      {0, true, true, {0xAF, 0x00, 0x12, 0x10}, 4, false}, {150, true, false, {0xAF, 0x01, 0x42}, 4, false},
      {170, false, false, {0x27, 0x01, 7}, 6, true},       {180, false, true, {0x02}, 7, true, true},
  };
  AVBatch b;
  // Batches of every size in turn, small ones after large ones and back
  // (reuse keeps the results): a few items stay in the batch itself, more
  // move to its vector, and the ADTS frame's two items cross that boundary.
  for (std::size_t n : {9, 1, 4, 5, 3, 9, 0, 6, 2, 8}) {
    SCOPED_TRACE(n);
    auto items = b.Build(std::span<const SendPacket>(batch).first(n));
    std::size_t k = 0;
    for (const Want& w : want) {
      if (w.from >= n) continue;
      ASSERT_LT(k, items.size());
      const AVItem& it = items[k++];
      EXPECT_EQ(it.Timestamp, w.ts) << k;
      EXPECT_EQ(it.IsAudio, w.audio) << k;
      EXPECT_EQ(it.IsFirst, w.first) << k;
      EXPECT_EQ(it.IsData, w.data) << k;
      EXPECT_EQ(Bytes(it.Payload.begin(), it.Payload.end()), w.payload) << k;
      if (w.referenced) {
        EXPECT_EQ(it.Payload.data(), batch[w.from].Packet->Payload.data()) << "copied: " << k;
      }
    }
    EXPECT_EQ(items.size(), k);
  }
  for (auto& sp : batch) sp.Recycle();
}

TEST(RtmpAccept, BackoffLineDelays) {
  std::vector<std::string> got;
  std::chrono::milliseconds d{0};
  for (int i = 0; i < 11; ++i) {
    d = net::NextAcceptDelay(d);
    got.push_back(FormatDelay(d));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s",
                                           "1s"}));
}

}  // namespace
}  // namespace halvec::rtmp
