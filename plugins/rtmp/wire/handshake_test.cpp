/*
 * Checks the handshake from the inside out: key bytes, HMAC, digest offsets, C1 validation, the
 * complete answer, and last the coroutine over an in-memory stream. The helpers play the client:
 * they build packets from fixed seeds, sign them with the player key where needed and put C0 in
 * front. Since signing uses the same digest functions as the server, the tests with literal
 * expected values are what anchor the rest to known results.
 */
#include "plugins/rtmp/wire/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace halvec::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using C1Span = std::span<const std::uint8_t, kHandshakeSize>;

// std::mt19937 yields the same sequence for a seed on every platform, so a failing seed can be
// replayed.
HandshakePacket randomPacket(std::uint32_t seed) {
  std::mt19937 gen(seed);
  HandshakePacket p{};
  for (auto& b : p) b = static_cast<std::uint8_t>(gen());
  return p;
}

// A player's C1: non-zero version byte and a digest signed with the player key.
HandshakePacket signedC1(int scheme, std::uint32_t seed) {
  HandshakePacket c1 = randomPacket(seed);
  // Set before signing, because the digest covers this byte too. A non-zero value makes
  // HandshakeAnswer take the digest path.
  c1[4] = 9;
  int offset = scheme_Digest_Offset(c1, scheme);
  Digest d = PacketDigest(c1, offset, std::span(FP_KEY).first(kFPKeyTextSize));
  std::copy(d.begin(), d.end(), c1.begin() + offset);
  return c1;
}

std::array<std::uint8_t, 1 + kHandshakeSize> withC0(std::uint8_t c0, const HandshakePacket& c1) {
  std::array<std::uint8_t, 1 + kHandshakeSize> out{};
  out[0] = c0;
  std::copy(c1.begin(), c1.end(), out.begin() + 1);
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += digits[c >> 4], s += digits[c & 15];
  return s;
}

TEST(HandshakeKeys, AreTheDigestHandshakeConstants) {
  EXPECT_EQ(std::string(FP_KEY.begin(), FP_KEY.begin() + 30), "Genuine Adobe Flash Player 001");
  EXPECT_EQ(std::string(FMS_KEY.begin(), FMS_KEY.begin() + 36), "Genuine Adobe Flash Media Server 001");
  const std::string tail = "f0eec24a8068bee82e00d0d1029e7e576eec5d2d29806fab93b8e636cfeb31ae";
  EXPECT_EQ(hex(std::span(FP_KEY).subspan(30)), tail);
  EXPECT_EQ(hex(std::span(FMS_KEY).subspan(36)), tail);
}

// The tests further down compute the expected digest with the server's own functions, so a wrong
// hash or swapped key and message could cancel out there. These published values would expose it.
TEST(HandshakeHMAC, MatchesRFC4231Vectors) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  };
  for (const auto& c : cases) {
    auto d = HMAC_SHA256(std::span(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()),
                         std::span(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size()));
    EXPECT_EQ(hex(d), c.want) << c.key;
  }
}

// Four bytes of 255 sum to 1020, and 1020 - 728 = 292 gives 304 with base 12 and 1068 with base
// 776. Four of 182 make exactly 728 and wrap back to the base.
TEST(HandshakeOffsets, FollowTheTwoLayouts) {
  struct Case {
    int scheme;
    std::uint8_t fill;  // value of the four offset bytes
    int want;
  } cases[] = {
      {0, 0, 12}, {0, 255, 304}, {0, 1, 16}, {1, 0, 776}, {1, 255, 1068}, {1, 182, 776}, {2, 0, -1}, {-1, 0, -1},
  };
  for (const auto& c : cases) {
    HandshakePacket p{};
    std::size_t at = c.scheme == 1 ? 772 : 8;
    for (std::size_t i = 0; i < 4; ++i) p[at + i] = c.fill;
    EXPECT_EQ(scheme_Digest_Offset(p, c.scheme), c.want) << c.scheme << "/" << int(c.fill);
  }
  // Unsigned sum of the bytes: 1 + 2 + 3 + 250 = 256 -> 268.
  HandshakePacket p{};
  // Were 250 read as a signed byte, -6, the sum would be 0 and the offset 12.
  p[8] = 1, p[9] = 2, p[10] = 3, p[11] = 250;
  EXPECT_EQ(scheme0_Digest_Offset(p), 268);
}

TEST(HandshakeValidate, FindsTheSchemeOfASignedC1) {
  for (int scheme : {0, 1}) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      HandshakePacket c1 = signedC1(scheme, seed);
      SchemeResult r = validateClient(c1);
      ASSERT_TRUE(r.ok) << scheme << "/" << seed;
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.scheme, scheme);
      int offset = scheme_Digest_Offset(c1, scheme);
      EXPECT_TRUE(std::equal(r.digest.begin(), r.digest.end(), c1.begin() + offset));
      // The packet must fail under the other layout, or the scheme reported above could depend on
      // the order in which validateClient tries them.
      EXPECT_FALSE(clientScheme(c1, 1 - scheme).ok);
    }
  }
}

TEST(HandshakeValidate, RefusesCorruptedC1) {
  for (int scheme : {0, 1}) {
    HandshakePacket good = signedC1(scheme, 77);
    int offset = scheme_Digest_Offset(good, scheme);
    // One flipped bit in the digest, just before it, just after it, and at both ends.
    std::vector<std::size_t> flips = {static_cast<std::size_t>(offset),
                                      static_cast<std::size_t>(offset + 31),
                                      static_cast<std::size_t>(offset - 1),
                                      static_cast<std::size_t>(offset + 32),
                                      0,
                                      kHandshakeSize - 1};
    for (std::size_t at : flips) {
      HandshakePacket bad = good;
      // A flip inside the digest changes the stored value and one outside changes the computed
      // value. If it lands on an offset byte, the digest is also looked for elsewhere.
      bad[at] ^= 0x01;
      SchemeResult r = validateClient(bad);
      EXPECT_FALSE(r.ok) << scheme << " byte " << at;
      EXPECT_EQ(r.err, ErrClientScheme);
    }
  }
  // Signed with the server's key instead of the player's.
  HandshakePacket c1 = randomPacket(5);
  c1[4] = 1;
  int offset = scheme1_Digest_Offset(c1);
  // Apart from the key this is how signedC1 signs under scheme 1, so the refusal shows that the
  // key matters.
  Digest d = PacketDigest(c1, offset, std::span(FMS_KEY).first(kFMSKeyTextSize));
  std::copy(d.begin(), d.end(), c1.begin() + offset);
  EXPECT_EQ(validateClient(c1).err, ErrClientScheme);
}

struct Answer {
  Error err;
  std::array<std::uint8_t, 1 + 2 * kHandshakeSize> bytes{};
};

Answer answerFor(const std::array<std::uint8_t, 1 + kHandshakeSize>& in) {
  Answer a;
  a.err = HandshakeAnswer(in, a.bytes);
  return a;
}

// C1 is properly signed here, which leaves C0 as the sole reason to refuse.
TEST(HandshakeAnswer, RefusesAnyVersionButThree) {
  for (int c0 : {0, 1, 2, 4, 6, 255}) {
    EXPECT_EQ(answerFor(withC0(static_cast<std::uint8_t>(c0), signedC1(1, 3))).err, ErrC0) << c0;
  }
}

TEST(HandshakeAnswer, SimpleAnswerEchoesC1) {
  // A zero version byte selects the simple answer even when C1 also carries a valid digest.
  HandshakePacket plain = randomPacket(11);
  plain[4] = 0;
  HandshakePacket signedButZero = signedC1(1, 12);
  signedButZero[4] = 0;
  for (const auto& c1 : {plain, signedButZero}) {
    Answer a = answerFor(withC0(3, c1));
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.bytes[0], 3);
    EXPECT_TRUE(std::all_of(a.bytes.begin() + 1, a.bytes.begin() + 1 + kHandshakeSize, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(c1.begin(), c1.end(), a.bytes.begin() + 1 + kHandshakeSize));
  }
}

TEST(HandshakeAnswer, DigestAnswerUnderEachScheme) {
  for (int scheme : {0, 1}) {
    HandshakePacket c1 = signedC1(scheme, 40 + scheme);
    Answer a = answerFor(withC0(3, c1));
    ASSERT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.bytes[0], 3);

    HandshakePacket s1;
    std::copy_n(a.bytes.begin() + 1, kHandshakeSize, s1.begin());
    // Time and version lie below byte 12, the lowest place a digest can start, so signing S1
    // leaves them intact.
    EXPECT_EQ(Bytes(s1.begin(), s1.begin() + 8), (Bytes{0, 0, 0, 0, 1, 1, 1, 1}));
    // S1 is signed with the server key at its own offset under the client's scheme.
    int s1Offset = scheme_Digest_Offset(s1, scheme);
    Digest s1Want = PacketDigest(s1, s1Offset, std::span(FMS_KEY).first(kFMSKeyTextSize));
    EXPECT_TRUE(std::equal(s1Want.begin(), s1Want.end(), s1.begin() + s1Offset)) << scheme;

    // S2: 1504 bytes and their digest under the key derived from the client's digest.
    int c1Offset = scheme_Digest_Offset(c1, scheme);
    // The client's digest is cut straight out of C1, so this check does not rely on what
    // validateClient returned.
    Digest key = HMAC_SHA256(std::span(c1).subspan(c1Offset, kDigestSize), FMS_KEY);
    auto s2 = std::span(a.bytes).subspan(1 + kHandshakeSize);
    Digest s2Want = HMAC_SHA256(s2.first(kHandshakeSize - kDigestSize), key);
    EXPECT_TRUE(std::equal(s2Want.begin(), s2Want.end(), s2.begin() + (kHandshakeSize - kDigestSize))) << scheme;
  }
}

// A non-zero byte 4 commits the client to the digest path: a missing digest is an error and does
// not fall back to the echo answer.
TEST(HandshakeAnswer, UnsignedC1WithVersionFails) {
  HandshakePacket c1 = randomPacket(9);
  c1[4] = 1;
  EXPECT_EQ(answerFor(withC0(3, c1)).err, ErrClientScheme);
}

TEST(HandshakeRandom, ServerPacketsDiffer) {
  HandshakePacket a = create_S1(), b = create_S1();
  EXPECT_NE(a, b);
  EXPECT_NE(cerate_S2(), cerate_S2());
}

// The handshake over an in-memory stream.
struct StreamRun {
  // Stays empty if the coroutine never finishes, so tests assert has_value() before they read it.
  std::optional<Error> result;
  std::string answer;     // what the server wrote
  std::string remaining;  // what the server left unread
};

// readSize caps what one read delivers, which forces the handshake to assemble packets from
// pieces. With closeAfter the client closes before the server starts, so a short input ends in an
// error instead of a read that waits forever.
StreamRun runHandshake(const std::string& input, std::size_t readSize, bool closeAfter) {
  asio::io_context ioc;
  boost::beast::test::stream server(ioc), client(ioc);
  server.connect(client);
  server.read_size(readSize);
  client.write_some(asio::buffer(input));
  if (closeAfter) client.close();
  StreamRun run;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        run.result = co_await Handshake(server);
        // Ends the stream for the read_some below, which would otherwise block if the handshake
        // had left nothing.
        if (!closeAfter) client.close();
      },
      asio::detached);
  ioc.run();
  run.answer = std::string(client.str());
  // Lifts the cap so that a single read collects the leftovers; with readSize 1 it would return
  // just one byte.
  server.read_size(1 << 20);
  char buf[4096];
  boost::system::error_code ec;
  std::size_t n = server.read_some(asio::buffer(buf), ec);
  run.remaining.assign(buf, n);
  return run;
}

TEST(HandshakeStream, AnswersAndLeavesLaterBytesUnread) {
  HandshakePacket c1 = signedC1(1, 2);
  auto c0c1 = withC0(3, c1);
  std::string input(c0c1.begin(), c0c1.end());
  input += std::string(kHandshakeSize, 'x');  // C2
  input += "chunks";
  // The sizes cover single bytes, uneven pieces, one byte short of C0+C1, exactly C0+C1, and more
  // than the whole 3079-byte input. Even in the last case the trailing 6 bytes must stay in the
  // stream.
  for (std::size_t readSize : {1, 7, 1536, 1537, 4096}) {
    StreamRun run = runHandshake(input, readSize, false);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_FALSE(*run.result) << run.result->Text();
    EXPECT_EQ(run.answer.size(), 1 + 2 * kHandshakeSize) << readSize;
    EXPECT_EQ(run.remaining, "chunks") << readSize;
  }
}

TEST(HandshakeStream, FailuresWriteNothing) {
  HandshakePacket unsignedC1 = randomPacket(4);
  unsignedC1[4] = 2;
  auto bad = withC0(3, unsignedC1);
  // C0 is checked before C1 is looked at, so the content of this packet does not affect the
  // result.
  auto wrongVersion = withC0(6, randomPacket(4));
  struct Case {
    std::string name;
    std::string input;
    Error want;
  } cases[] = {
      {"closed at once", "", ErrC0},
      {"version 6", std::string(wrongVersion.begin(), wrongVersion.end()), ErrC0},
      {"no digest", std::string(bad.begin(), bad.end()), ErrClientScheme},
  };
  for (const auto& c : cases) {
    StreamRun run = runHandshake(c.input, 4096, true);
    ASSERT_TRUE(run.result.has_value()) << c.name;
    EXPECT_EQ(*run.result, c.want) << c.name << ": " << run.result->Text();
    EXPECT_EQ(run.answer, "") << c.name;
  }
}

// Byte 4 is zero, so the echo answer applies and no signature is needed. Only 5 of the 1536 bytes
// of C2 arrive before the close; the read error is dropped and the full answer has already been
// written.
TEST(HandshakeStream, MissingC2IsNotAnError) {
  HandshakePacket c1 = randomPacket(8);
  c1[4] = 0;
  auto c0c1 = withC0(3, c1);
  StreamRun run = runHandshake(std::string(c0c1.begin(), c0c1.end()) + "short", 4096, true);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_FALSE(*run.result);
  EXPECT_EQ(run.answer.size(), 1 + 2 * kHandshakeSize);
}

}  // namespace
}  // namespace halvec::rtmp
