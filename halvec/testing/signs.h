#pragma once
// Signs made the way an operator's tool makes them (openssl enc -aes-128-cbc
// with the key as -K and -iv, PKCS#7 padding, hex output), for tests that need
// a sign for a time relative to now. sign_test.cpp checks MakeSign against signs
// made with the openssl command line.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace halvec::testing::signs {

// AES-128-CBC of plain with key as key and initialisation vector, PKCS#7
// padded, as lower-case hex. key must be 16 bytes.
inline std::string MakeSign(std::string_view key, std::string_view plain) {
  if (key.size() != 16) throw std::invalid_argument("key must be 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  std::vector<unsigned char> out(plain.size() + 16);
  int n = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), k, k, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    throw std::runtime_error("encryption failed");
  std::string hex;
  for (int i = 0; i < n + tail; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// "YYYY-MM-DD hh:mm:ss" of t in UTC.
inline std::string UtcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// A sign of key for the moment `ago` before now (negative: ahead of now).
inline std::string SignAgo(std::string_view key, std::chrono::system_clock::duration ago) {
  return MakeSign(key, std::string(key) + UtcText(std::chrono::system_clock::now() - ago));
}

}  // namespace halvec::testing::signs
