#pragma once
// Signs: the hex text of an AES-128-CBC ciphertext whose plain text is the key
// followed by a UTC time "YYYY-MM-DD hh:mm:ss". The key is also the cipher's
// initialisation vector. These are plain functions over bytes; the plugin
// (index.h) supplies the configured key and the clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/error.h"

namespace halvec::auth {

// AES-128: the key, and with it the initialisation vector, is 16 bytes.
inline constexpr std::size_t kKeySize = 16;

inline const Error ErrNotPrefix = Error::New("sign does not HasPrefix");
inline const Error ErrOverdue = Error::New("sign has been overdue");
inline const Error ErrUndecryptable = Error::New("sign cannot be decrypted");
inline const Error ErrKeySize = Error::New("sign key is not 16 bytes long");
inline const Error ErrTimeForm = Error::New("sign time is not in the form YYYY-MM-DD hh:mm:ss");
inline const Error ErrTimeExtra = Error::New("sign time has extra text after the seconds");
inline const Error ErrTimeRange = Error::New("sign time is out of range");

// Hex text of either case; none for an odd length or a character that is not a
// hex digit.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// AES-128-CBC decryption with key as key and initialisation vector, in place,
// then the PKCS#7 padding dropped by the value of the last byte. A ciphertext
// that is empty or not whole blocks, and a last byte of 0 or past the text's
// length, give ErrUndecryptable.
std::pair<std::vector<std::uint8_t>, Error> decryptAES(std::vector<std::uint8_t> ciphertext, std::string_view key);

// A moment as seconds and nanoseconds since the Unix epoch. Years 0 to 9999
// keep the seconds far inside 64 bits, where nanoseconds alone would not fit.
struct SignTime {
  std::int64_t Seconds = 0;
  std::int32_t Nanos = 0;
  friend bool operator==(const SignTime&, const SignTime&) = default;
};

// "YYYY-MM-DD hh:mm:ss" in UTC: a four-digit year, two-digit month, day, minute
// and second, an hour of one or two digits, an optional decimal fraction right
// after the seconds, and nothing after that.
std::pair<SignTime, Error> ParseSignTime(std::string_view text);

// No error when sign decrypts with key to the key followed by a time less than
// one hour before now (a time ahead of now passes); otherwise the reason.
Error CheckSign(std::string_view sign, std::string_view key, std::chrono::system_clock::time_point now);

// A sign of key for the moment now, as an operator's tool makes it: the key
// and now's UTC time to the second, PKCS#7 padded, encrypted with key as key
// and initialisation vector, in lower-case hex. None when key is not 16 bytes.
std::optional<std::string> MakeSign(std::string_view key, std::chrono::system_clock::time_point now);

}  // namespace halvec::auth
