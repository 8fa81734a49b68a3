#include "plugins/auth/sign.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace halvec::auth {
namespace {

// The sign as presented goes into the error text, and from there into the log
// when a waiting player is refused: bytes outside printable ASCII are written
// as \xNN so that a decoded query cannot start a line of its own, and a key
// presented as the sign itself is masked.
std::string printable(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!key.empty() && text.substr(i).starts_with(key)) {
      out.append(key.size(), '*');
      i += key.size() - 1;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// n digits at pos, advancing pos; -1 when they are not all there.
int digits(std::string_view s, std::size_t& pos, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (!isDigit(s, pos)) return -1;
    v = v * 10 + (s[pos] - '0');
  }
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD hh:mm:ss" of t in UTC, the form ParseSignTime reads.
std::string utcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  if (out.empty()) return out;
  const std::string terminated(text);
  std::size_t n = 0;
  // A NUL separator means none. OpenSSL stops at a NUL in the text, which
  // leaves fewer bytes than the length promised: that is refused too.
  if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &n, terminated.c_str(), '\0') != 1 || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::pair<std::vector<std::uint8_t>, Error> decryptAES(std::vector<std::uint8_t> ciphertext, std::string_view key) {
  if (key.size() != kKeySize) return {{}, ErrKeySize};
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return {{}, ErrUndecryptable};
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {{}, ErrUndecryptable};
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // OpenSSL's own padding check would refuse what a sign maker may pad loosely;
  // the padding is dropped below by the last byte alone.
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), k, k, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return {{}, ErrUndecryptable};
  int n = 0;
  int tail = 0;
  unsigned char* data = ciphertext.data();
  if (EVP_DecryptUpdate(ctx.get(), data, &n, data, static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + n, &tail) != 1 || static_cast<std::size_t>(n + tail) != ciphertext.size())
    return {{}, ErrUndecryptable};
  std::size_t pad = ciphertext.back();
  if (pad == 0 || pad > ciphertext.size()) return {{}, ErrUndecryptable};
  ciphertext.resize(ciphertext.size() - pad);
  return {std::move(ciphertext), Error()};
}

std::pair<SignTime, Error> ParseSignTime(std::string_view s) {
  std::size_t pos = 0;
  int year = digits(s, pos, 4);
  if (year < 0 || !expect(s, pos, '-')) return {{}, ErrTimeForm};
  int month = digits(s, pos, 2);
  if (month < 0 || !expect(s, pos, '-')) return {{}, ErrTimeForm};
  int day = digits(s, pos, 2);
  if (day < 0 || !expect(s, pos, ' ')) return {{}, ErrTimeForm};
  int hour = digits(s, pos, isDigit(s, pos + 1) ? 2 : 1);
  if (hour < 0 || !expect(s, pos, ':')) return {{}, ErrTimeForm};
  int minute = digits(s, pos, 2);
  if (minute < 0 || !expect(s, pos, ':')) return {{}, ErrTimeForm};
  int second = digits(s, pos, 2);
  if (second < 0) return {{}, ErrTimeForm};

  std::int32_t nanos = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && isDigit(s, pos + 1)) {
    ++pos;
    // Digits past nanoseconds are read and ignored.
    for (int scale = 100'000'000; isDigit(s, pos); ++pos, scale /= 10) nanos += (s[pos] - '0') * scale;
  }
  if (pos != s.size()) return {{}, ErrTimeExtra};

  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return {{}, ErrTimeRange};
  std::int64_t days = sys_days(date).time_since_epoch().count();
  return {SignTime{days * 86400 + hour * 3600 + minute * 60 + second, nanos}, Error()};
}

Error CheckSign(std::string_view sign, std::string_view key, std::chrono::system_clock::time_point now) {
  auto bytes = HexDecode(sign);
  if (!bytes) return Error::New(fmt::format("sign is not hex format {}", printable(sign, key)));
  auto [plain, err] = decryptAES(std::move(*bytes), key);
  if (err) return err;
  if (plain.size() < key.size() || std::memcmp(plain.data(), key.data(), key.size()) != 0) return ErrNotPrefix;
  std::string_view rest(reinterpret_cast<const char*>(plain.data()) + key.size(), plain.size() - key.size());
  auto [at, timeErr] = ParseSignTime(rest);
  if (timeErr) return timeErr;

  using namespace std::chrono;
  auto sinceEpoch = duration_cast<nanoseconds>(now.time_since_epoch());
  auto nowSeconds = floor<seconds>(sinceEpoch);
  std::int64_t ds = nowSeconds.count() - at.Seconds;
  std::int64_t dn = (sinceEpoch - nowSeconds).count() - at.Nanos;  // within one second either way
  // Valid for less than one hour: exactly one hour old is overdue.
  if (ds < 3600 || (ds == 3600 && dn < 0)) return Error();
  return ErrOverdue;
}

std::optional<std::string> MakeSign(std::string_view key, std::chrono::system_clock::time_point now) {
  if (key.size() != kKeySize) return std::nullopt;
  std::string plain = std::string(key) + utcText(now);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::vector<unsigned char> out(plain.size() + kKeySize);
  int n = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), k, k, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return std::nullopt;
  std::string hex;
  hex.reserve(2 * static_cast<std::size_t>(n + tail));
  for (int i = 0; i < n + tail; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", out[i]);
  return hex;
}

}  // namespace halvec::auth
