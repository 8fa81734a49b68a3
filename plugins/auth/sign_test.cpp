#include "plugins/auth/sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "halvec/testing/signs.h"

namespace halvec::auth {
namespace {

using namespace std::chrono;

// Exactly 16 characters, as decryptAES demands. The signs below are bound to it: with another key
// here they would have to be made anew.
const std::string kKey = "halvec-test-key!";

// 2020-01-31 08:05:09 UTC.
const system_clock::time_point kNow = sys_days(year(2020) / 1 / 31) + hours(8) + minutes(5) + seconds(9);

// Signs made with the openssl command line, the way an operator's tool makes them:
//   KH=$(printf '%s' 'halvec-test-key!' | xxd -p)
//   printf '%s' "halvec-test-key!$TIME" | openssl enc -aes-128-cbc -K $KH -iv $KH | xxd -p
// (the padding cases with -nopad over a plain text that carries its own last
// byte; the wrong-key cases with another key's -K and -iv). Checked at kNow.
struct Case {
  const char* name;
  // Null where the key followed by a time does not describe how the sign was made; the MakeSign
  // test skips such rows. An empty string is not null: it means the key with nothing after it.
  const char* plain;  // the time after the key, when openssl padded the text itself
  const char* sign;
  Error want;  // none: accepted
};

// Rows 0 and 4 are used by index further down, so new rows belong at the end. Signs made with kKey
// over a text that starts with kKey share their first 32 hex digits, because the first block and
// the initialisation vector are then the same in each.
const Case kCases[] = {
    {"now", "2020-01-31 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806dc869561e3b4b76d48ec051dc2a61bcd7", Error()},
    {"59 minutes ago", "2020-01-31 07:06:09",
     "9902a19b39d09bd9a7ec16b0f9231b40e1e2140c2ba3d4d7ea22334376f3097fe6a19d711b1eccb8f6de13ecb34acb83", Error()},
    {"61 minutes ago", "2020-01-31 07:04:09",
     "9902a19b39d09bd9a7ec16b0f9231b4020b6361254d9edd8dc33fe1ba06b1f88af4519375ab033b674e9f67c7e581252", ErrOverdue},
    {"exactly one hour ago", "2020-01-31 07:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40b9a6a2b710264a4660fd1f659593471aa881d61eb7e32a6a2b92d4bc38fe6310", ErrOverdue},
    {"half a second under one hour", "2020-01-31 07:05:09.5",
     "9902a19b39d09bd9a7ec16b0f9231b40b9a6a2b710264a4660fd1f659593471a1ca5e7f1e182274e3bc553572b12ae33", Error()},
    {"fraction past nanoseconds", "2020-01-31 07:05:09.123456789012",
     "9902a19b39d09bd9a7ec16b0f9231b40b9a6a2b710264a4660fd1f659593471affb956e84f68a2750f6405bcf21c4881"
     "6ad0fc4f07a5a5ef35026c34e9f1fb94",
     Error()},
    {"one day ahead", "2020-02-01 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40c746dba49c84a86a5c6d840939492a1a4390b8dc7df015dcd4806ffd69e91447", Error()},
    {"single-digit hour", "2020-01-31 7:30:00",
     "9902a19b39d09bd9a7ec16b0f9231b40d1ba652e6b30d737fa7f1a13e9cae13fb67f8ecf52faa8a7acf0c606d92c0131", Error()},
    {"leap day ahead", "2024-02-29 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b406d9a5382be96138b75b1b1a495e31192b2f2c0bfaec7cb9993595657b41f4285", Error()},
    {"single-digit month", "2020-1-31 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40c0f581152bd13edae93acc61a79d70fe7a3d12a597f7a1a038c06e980cf096a2", ErrTimeForm},
    {"single-digit day", "2020-01-3 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b4042556b9162521896f59c8f08dbd7ea56b679e8c09b1c0b0fb44f028ad2a21153", ErrTimeForm},
    {"single-digit minute", "2020-01-31 08:5:09",
     "9902a19b39d09bd9a7ec16b0f9231b40f4a0a4905b2322b6e466caf7f7f60a7db6a4b06b817cff57b96fcbdb8b9adb31", ErrTimeForm},
    {"single-digit second", "2020-01-31 08:05:9",
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d03192b6e3f2b32dd4b58d934fc813789", ErrTimeForm},
    {"two-digit year", "20-01-31 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40cef9516ee2edd7f9be97a1602910d56ffd8d94a1404c372b80d7a7131f72a393", ErrTimeForm},
    {"zone letter", "2020-01-31 08:05:09Z",
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d4466455023479be25af65f6dc300df5d", ErrTimeExtra},
    {"zone offset", "2020-01-31 08:05:09 +0000",
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806db3895365426945abdfe0667e112c6c36", ErrTimeExtra},
    {"point without digits", "2020-01-31 08:05:09.",
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d8fba2746ce4ac9f3cee9955e03e33d15", ErrTimeExtra},
    {"30 February", "2020-02-30 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b408f615fbde5700598c793c8ddcc82e96ee135829449dcd0de17eb3947742b520c", ErrTimeRange},
    {"29 February of a common year", "2023-02-29 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40b2eefdf81cfa7b4382a447323268e901050c5ac05a1b61152f98de88812882e1", ErrTimeRange},
    {"month 13", "2020-13-01 08:05:09",
     "9902a19b39d09bd9a7ec16b0f9231b40353a644c4b7aac73e44c67abb6d3b5da36498101f82316e3e74366c28de35aac", ErrTimeRange},
    {"hour 24", "2020-01-31 24:00:00",
     "9902a19b39d09bd9a7ec16b0f9231b402748db8596e3af0ce7fff9d40bb0f2ceb9a3ca096ba08d9588cf0df37a0fbe7d", ErrTimeRange},
    {"the key alone", "", "9902a19b39d09bd9a7ec16b0f9231b400940d6a436929a87005c628c5346058f", ErrTimeForm},
    // Made from the text halvec alone.
    {"shorter than the key", nullptr, "104f46f6734bff6c0387255f052b2ff6", ErrNotPrefix},
    // Key, 2020-01-31 08:05:09, twelve x and a last byte (-nopad). Only the
    // last byte of the padding counts: twelve x and 0x0d still pass.
    {"loose padding", nullptr,
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d524bbeba0f8e85bc7f9b9928380a7818", Error()},
    {"pad byte 0", nullptr,
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806de9a65cd4d83ba61c12e0bf8522b006c8",
     ErrUndecryptable},
    {"pad byte the whole text", nullptr,
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d376329d1b4a600df3d3384590f871a36", ErrNotPrefix},
    {"pad byte past the text", nullptr,
     "9902a19b39d09bd9a7ec16b0f9231b407ad917637b446b42efc861a8237c806d15d097287047d9044e16a4fab8cd230d",
     ErrUndecryptable},
    // 0123456789abcde and 0x11, one block (-nopad).
    {"pad byte past one block", nullptr, "8b744fa73bc3c290517ea2cd5eb9be59", ErrUndecryptable},
    // Made with the keys named; decrypted with kKey, their last bytes are 0x20,
    // 0x0f and 0xd8.
    {"wrong key Halvec-test-key!", nullptr,
     "845811c97d887ec7ee761f3ad1e8fbf56a617ba3705dc411016e54bf9a98fa9780f8bd1b2c112579549347d5c578275b", ErrNotPrefix},
    {"wrong key 0000000000000000", nullptr,
     "14ccded8373d555098acebb3a5d29d7ded6bf0472e6e4ce670a39ebaa8f871834d8be25d126267a1a8a6bae0065f78a8", ErrNotPrefix},
    {"wrong key another-key-0000", nullptr,
     "a3871fcf0db723c5a2ba291fa680c8cb620f23e233fc8f01724009480d70badb43843f6864a1de7cb5d96ef4801774d1",
     ErrUndecryptable},
    {"empty sign", nullptr, "", ErrUndecryptable},
    {"not whole blocks", nullptr, "9902a19b39d09bd9a7ec16b0f9231b40aa", ErrUndecryptable},
};

// The rows near one hour turn on the fraction. At 08:05:09 a sign of 07:05:09 gives ds = 3600 and
// dn = 0, which is overdue; one of 07:05:09.5 gives ds = 3600 and dn = -500000000, which still
// passes.
TEST(CheckSign, OpensslSignsAtAFixedNow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Error got = CheckSign(c.sign, kKey, kNow);
    EXPECT_EQ(got, c.want) << got.Text();
  }
}

// Each row decodes as hex, so the errors compared here come from decryption or later and must not
// depend on the case of the digits.
TEST(CheckSign, UpperCaseHexIsTheSameSign) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string upper = c.sign;
    // Taking unsigned char keeps the argument in the range toupper is defined for, whatever the
    // sign of plain char.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(CheckSign(upper, kKey, kNow), c.want);
  }
}

// The helper the plugin tests make their signs with gives the openssl command
// line's bytes.
TEST(CheckSign, MakeSignMatchesTheOpensslCommandLine) {
  int checked = 0;
  for (const auto& c : kCases) {
    // Must come before the concatenation below, since adding a null pointer to a std::string is
    // undefined.
    if (!c.plain) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::signs::MakeSign(kKey, kKey + c.plain), c.sign);
    ++checked;
  }
  // Keeps the test from passing with nothing compared, should the rows lose their plain texts.
  EXPECT_GT(checked, 10);
}

// The server's own signs (for its dashboard's players) are the operator's
// tool's bytes for the same second, and pass the check for the hour after it.
TEST(MakeSign, TheOpensslSignOfThatSecond) {
  struct At {
    const char* name;
    system_clock::time_point at;
  };
  const At cases[] = {
      {"now", kNow},
      {"now", kNow + milliseconds(999)},  // the fraction is not written
      {"59 minutes ago", kNow - minutes(59)},
      {"one day ahead", kNow + days(1)},
      {"leap day ahead", sys_days(year(2024) / 2 / 29) + hours(8) + minutes(5) + seconds(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Case* want = nullptr;
    for (const auto& k : kCases) {
      if (std::string_view(k.name) == c.name) want = &k;
    }
    ASSERT_NE(want, nullptr);
    auto sign = MakeSign(kKey, c.at);
    ASSERT_TRUE(sign);
    EXPECT_EQ(*sign, want->sign);
    EXPECT_EQ(CheckSign(*sign, kKey, c.at + minutes(59)), Error());
    EXPECT_EQ(CheckSign(*sign, kKey, c.at + hours(1) + seconds(1)), ErrOverdue);
  }
  EXPECT_FALSE(MakeSign("short key", kNow));
}

// Rows fail for an odd length ("abc") or for a character that is no hex digit ("0x12"). A
// backslash is escaped as well, so a literal \x0a in a sign cannot be mistaken for an escaped line
// break. Each copy of the key turns into 16 asterisks, with the text around it kept.
TEST(CheckSign, NotHexNamesTheSign) {
  struct HexCase {
    std::string sign;
    std::string text;
  };
  const HexCase cases[] = {
      {"abc", "sign is not hex format abc"},
      {"9902a19b39d09bd9a7ec16b0f9231b4g", "sign is not hex format 9902a19b39d09bd9a7ec16b0f9231b4g"},
      {"zz", "sign is not hex format zz"},
      {"0x12", "sign is not hex format 0x12"},
      {" 1", "sign is not hex format  1"},
      // A decoded query may carry line breaks and other bytes; they are shown, not written.
      {"ab\ncd", "sign is not hex format ab\\x0acd"},
      {"a\\", "sign is not hex format a\\x5c"},
      {"\xc3\xa9", "sign is not hex format \\xc3\\xa9"},
      // The key presented as the sign, in the clear, is not repeated.
      {"x" + kKey + "y" + kKey, "sign is not hex format x****************y****************"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    EXPECT_EQ(CheckSign(c.sign, kKey, kNow).Text(), c.text);
  }
}

// Every error text is one of the fixed phrases or the hex one: none carries the key.
TEST(CheckSign, NoErrorTextCarriesTheKey) {
  for (const auto& c : kCases) {
    Error got = CheckSign(c.sign, kKey, kNow);
    EXPECT_EQ(got.Text().find(kKey), std::string_view::npos) << c.name;
  }
  // The table never reaches the error that quotes the sign, so this one does: 17 characters is an
  // odd length, HexDecode refuses it, and the message shows 16 asterisks and the "!".
  std::string signWithKey = kKey + "!";
  EXPECT_EQ(CheckSign(signWithKey, kKey, kNow).Text().find(kKey), std::string_view::npos);
}

// Odd lengths are not hex, and other cuts leave a partial block or nothing. The two cuts at whole
// blocks fall to the padding rule: 32 digits decrypt to the key, whose last byte "!" is 33 and
// more than 16; 64 digits end in the "5" of "08:05", which is 53 and more than 32.
TEST(CheckSign, EveryTruncationOfASignIsRefused) {
  const std::string sign = kCases[0].sign;
  // Without this, the refusals below could have a cause other than the cut.
  ASSERT_FALSE(CheckSign(sign, kKey, kNow));
  for (std::size_t n = 0; n < sign.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(CheckSign(sign.substr(0, n), kKey, kNow));
  }
}

TEST(CheckSign, KeyOfAnotherLengthRefusesEverySign) {
  for (const std::string& key : {std::string(), std::string("halvec-test-key"), kKey + "x"}) {
    EXPECT_EQ(CheckSign(kCases[0].sign, key, kNow), ErrKeySize);
  }
}

TEST(HexDecode, EitherCase) {
  struct HexCase {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> want;
  };
  using namespace std::string_view_literals;
  const HexCase cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff7F80", std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0x80}},
      {"aBcD", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"a", std::nullopt},
      {"abc", std::nullopt},
      {"g0", std::nullopt},
      {"0G", std::nullopt},
      {"-1", std::nullopt},
      {"ab:cd", std::nullopt},       // no byte separators
      {"ab:c", std::nullopt},        // even length with one
      {"ab\0\0cd"sv, std::nullopt},  // nor text after a NUL
      {" ab ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(HexDecode(c.text), c.want);
  }
}

TEST(ParseSignTime, Moments) {
  struct TimeCase {
    const char* text;
    SignTime want;
  };
  // A fraction is scaled by place: .25 is 2 * 100000000 + 5 * 10000000. The tenth 9 has scale 0,
  // so the value is cut and never carries into the seconds. Before 1970 the day count goes
  // negative while the time of day still adds: -86400 + 86399 = -1.
  const TimeCase cases[] = {
      {"1970-01-01 00:00:00", {0, 0}},
      {"1970-01-01 0:00:01", {1, 0}},
      {"2020-01-31 08:05:09", {1580457909, 0}},
      {"2020-01-31 8:05:09", {1580457909, 0}},
      {"2020-01-31 08:05:09.25", {1580457909, 250'000'000}},
      {"2020-01-31 08:05:09.000000001", {1580457909, 1}},
      {"2020-01-31 08:05:09.9999999999", {1580457909, 999'999'999}},
      {"1969-12-31 23:59:59", {-1, 0}},
      {"2000-02-29 23:59:59", {951868799, 0}},
      {"0000-01-01 00:00:00", {-62167219200, 0}},
      {"9999-12-31 23:59:59", {253402300799, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [got, err] = ParseSignTime(c.text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseSignTime, Errors) {
  struct TimeCase {
    const char* text;
    Error want;
  };
  // The order of the checks decides the error: form first, then extra text, then range. In
  // "008:05:09" the hour takes "00" and meets "8" where a colon is due; with two spaces, the digit
  // after the second one makes the parser expect a two-digit hour. Second 60 is out of range, so
  // leap seconds are refused.
  const TimeCase cases[] = {
      {"", ErrTimeForm},
      {"2020/01/31 08:05:09", ErrTimeForm},
      {"2020-01-31T08:05:09", ErrTimeForm},
      {"2020-01-31  8:05:09", ErrTimeForm},
      {"2020-01-31 008:05:09", ErrTimeForm},
      {"02020-01-31 08:05:09", ErrTimeForm},
      {"2020-01-31 08:05", ErrTimeForm},
      {"2020-01-31 08:05:09.x", ErrTimeExtra},
      {"2020-01-31 08:05:090", ErrTimeExtra},
      {"2020-01-31 08:05:09 ", ErrTimeExtra},
      {"2020-01-31 08:05:09.5Z", ErrTimeExtra},
      {"2020-01-31 08:05:09\n", ErrTimeExtra},
      {"2020-00-31 08:05:09", ErrTimeRange},
      {"2020-01-00 08:05:09", ErrTimeRange},
      {"2020-04-31 08:05:09", ErrTimeRange},
      {"2020-01-31 08:60:09", ErrTimeRange},
      {"2020-01-31 08:05:60", ErrTimeRange},
      {"2020-01-31 99:05:09", ErrTimeRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSignTime(c.text).second, c.want);
  }
}

// Even the longest cut, ending in "08:05:0", lacks a digit of the seconds, so a shortened time is
// never read as a different valid one.
TEST(ParseSignTime, EveryTruncationIsNotTheForm) {
  const std::string full = "2020-01-31 08:05:09";
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ParseSignTime(full.substr(0, n)).second, ErrTimeForm);
  }
}

TEST(CheckSign, OneHourBoundaryToTheNanosecond) {
  // A sign of 07:05:09.5 is one hour old at 08:05:09.5.
  const std::string sign = kCases[4].sign;
  const auto at = kNow + milliseconds(500);
  // One nanosecond early, ds is 3600 and dn is 499999999 - 500000000 = -1, so the sign passes. The
  // call compiles only where system_clock counts in nanoseconds or finer, as a coarser time point
  // takes no implicit conversion.
  EXPECT_EQ(CheckSign(sign, kKey, at - nanoseconds(1)), Error());
  EXPECT_EQ(CheckSign(sign, kKey, at), ErrOverdue);
  EXPECT_EQ(CheckSign(sign, kKey, at + nanoseconds(1)), ErrOverdue);
  // Far ahead of its own time it passes: a time in the future is valid.
  EXPECT_EQ(CheckSign(sign, kKey, sys_days(year(1990) / 1 / 1)), Error());
}

}  // namespace
}  // namespace halvec::auth
