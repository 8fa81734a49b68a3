/*
 * Builds the server's S0, S1 and S2 from the client's C0 and C1 without any I/O. A zero at byte 4
 * of C1 gets the plain echo answer; otherwise C1 must hold an HMAC-SHA256 digest whose position is
 * worked out from the packet's own bytes under one of two layouts. The layout that matches is
 * reused to sign S1, and the client's digest goes into the key for S2. Random bytes come from one
 * generator shared under a mutex.
 */
#include "plugins/rtmp/wire/handshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace halvec::rtmp {

namespace {

constexpr std::array<std::uint8_t, 32> kKeyTail = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                                   0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                                   0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

template <std::size_t N, std::size_t T>
constexpr std::array<std::uint8_t, T + 32> makeKey(const char (&text)[N]) {
  // N counts the literal's closing NUL, which must stay out of the key: 31 - 1 = 30 text bytes
  // plus the 32 tail bytes give the 62 of FP_KEY.
  static_assert(N - 1 == T);
  std::array<std::uint8_t, T + 32> k{};
  for (std::size_t i = 0; i < T; ++i) k[i] = static_cast<std::uint8_t>(text[i]);
  for (std::size_t i = 0; i < 32; ++i) k[T + i] = kKeyTail[i];
  return k;
}

// One HMAC over up to two pieces, so a packet's digest is computed around the
// cut-out without copying it together first.
Digest hmac2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> key) {
  // EVP_MAC objects are immutable once fetched and may be shared between threads.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  Digest out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return out;
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 && EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
      EVP_MAC_update(ctx, b.data(), b.size()) == 1) {
    EVP_MAC_final(ctx, out.data(), &len, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The handshake needs no cryptographic randomness; the generator is shared by
// every connection, so it sits behind a lock.
std::uint8_t randomByte(std::mt19937& gen) { return static_cast<std::uint8_t>(gen() & 0xFF); }

// The lock is held for the whole of fill, so a packet is drawn in one go. fill must not call
// withRandom again: the mutex is not recursive.
template <typename Fill>
void withRandom(Fill&& fill) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  fill(gen);
}

// The bytes add up as ints to at most 1020, and the remainder keeps the result between base and
// base + 727. Four bytes of 200 give 800 % 728 = 72, so 84 with base 12.
int offsetFrom(std::span<const std::uint8_t, kHandshakeSize> p, std::size_t at, int base) {
  int sum = p[at] + p[at + 1] + p[at + 2] + p[at + 3];
  return sum % 728 + base;
}

}  // namespace

const std::array<std::uint8_t, 62> FP_KEY = makeKey<31, 30>("Genuine Adobe Flash Player 001");
const std::array<std::uint8_t, 68> FMS_KEY = makeKey<37, 36>("Genuine Adobe Flash Media Server 001");

Digest HMAC_SHA256(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key) {
  return hmac2(message, {}, key);
}

// Digests start at 12 to 739 here and at 776 to 1503 in scheme 1, so the furthest ends on byte
// 1535. Neither range touches its own four offset bytes, so writing a digest does not move its
// offset.
int scheme0_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet) { return offsetFrom(packet, 8, 12); }
int scheme1_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet) { return offsetFrom(packet, 772, 776); }

int scheme_Digest_Offset(std::span<const std::uint8_t, kHandshakeSize> packet, int scheme) {
  switch (scheme) {
    case 0:
      return scheme0_Digest_Offset(packet);
    case 1:
      return scheme1_Digest_Offset(packet);
    default:
      return -1;
  }
}

Digest PacketDigest(std::span<const std::uint8_t, kHandshakeSize> packet, int offset,
                    std::span<const std::uint8_t> key) {
  // The offset must be 0 to 1504. A -1 from scheme_Digest_Offset would become a huge index here,
  // so callers have to rule it out first.
  auto at = static_cast<std::size_t>(offset);
  return hmac2(packet.first(at), packet.subspan(at + kDigestSize), key);
}

SchemeResult clientScheme(std::span<const std::uint8_t, kHandshakeSize> C1, int scheme) {
  SchemeResult r;
  int offset = scheme_Digest_Offset(C1, scheme);
  if (offset < 0) {
    r.err = ErrClientScheme;
    return r;
  }
  Digest want = PacketDigest(C1, offset, std::span(FP_KEY).first(kFPKeyTextSize));
  r.scheme = scheme;
  std::copy_n(C1.begin() + offset, kDigestSize, r.digest.begin());
  // A mismatch leaves err empty although scheme and digest are already filled in, so callers must
  // go by ok.
  r.ok = want == r.digest;
  return r;
}

SchemeResult validateClient(std::span<const std::uint8_t, kHandshakeSize> C1) {
  for (int scheme : {1, 0}) {
    SchemeResult r = clientScheme(C1, scheme);
    if (r.ok) return r;
  }
  SchemeResult none;
  none.err = ErrClientScheme;
  return none;
}

HandshakePacket create_S1() {
  HandshakePacket s1{};
  s1[4] = s1[5] = s1[6] = s1[7] = 1;
  withRandom([&](std::mt19937& gen) {
    for (std::size_t i = 8; i < s1.size(); ++i) s1[i] = randomByte(gen);
  });
  return s1;
}

std::array<std::uint8_t, kHandshakeSize - kDigestSize> cerate_S2() {
  std::array<std::uint8_t, kHandshakeSize - kDigestSize> s2{};
  withRandom([&](std::mt19937& gen) {
    for (auto& b : s2) b = randomByte(gen);
  });
  return s2;
}

Error HandshakeAnswer(std::span<const std::uint8_t, 1 + kHandshakeSize> c0c1,
                      std::span<std::uint8_t, 1 + 2 * kHandshakeSize> answer) {
  // Both error returns come before the first write to answer, which therefore stays untouched on
  // failure.
  if (c0c1[0] != kRtmpVersion) return ErrC0;
  std::span<const std::uint8_t, kHandshakeSize> C1 = c0c1.subspan<1, kHandshakeSize>();
  auto S1 = answer.subspan<1, kHandshakeSize>();
  auto S2 = answer.subspan<1 + kHandshakeSize, kHandshakeSize>();

  if (C1[4] == 0) {
    // Simple handshake: an all-zero S1 and the client's C1 echoed as S2.
    answer[0] = kRtmpVersion;
    std::fill(S1.begin(), S1.end(), 0);
    std::copy(C1.begin(), C1.end(), S2.begin());
    return Error();
  }

  SchemeResult client = validateClient(C1);
  if (!client.ok) return ErrClientScheme;

  HandshakePacket s1 = create_S1();
  // Only the scheme is taken from the client; the offset follows from S1's own random bytes, so
  // those must be in place before the digest is computed.
  int offset = scheme_Digest_Offset(s1, client.scheme);
  Digest s1Digest = PacketDigest(s1, offset, std::span(FMS_KEY).first(kFMSKeyTextSize));
  std::copy(s1Digest.begin(), s1Digest.end(), s1.begin() + offset);

  auto s2Random = cerate_S2();
  Digest s2Key = HMAC_SHA256(client.digest, FMS_KEY);
  Digest s2Digest = HMAC_SHA256(s2Random, s2Key);

  answer[0] = kRtmpVersion;
  std::copy(s1.begin(), s1.end(), S1.begin());
  std::copy(s2Random.begin(), s2Random.end(), S2.begin());
  std::copy(s2Digest.begin(), s2Digest.end(), S2.begin() + s2Random.size());
  return Error();
}

}  // namespace halvec::rtmp
