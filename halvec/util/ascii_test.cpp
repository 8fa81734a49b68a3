/*
 * Checks the ASCII case folding and the hex digit lookup against expected values, the first with a
 * table of string pairs and the second over the whole byte range.
 */
#include "halvec/util/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvec {
namespace {

TEST(EqualFold, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Bearer ", "bearer ", true},
      {"LISTEN", "listen", true},
      {"HttpListen", "httplisten", true},
      {"a1_-Z", "A1_-z", true},
      {"Bearer", "Bearer ", false},  // lengths differ
      {"bearer", "bearex", false},
      // '@' and '`' sit just before 'A' and 'a'; '[' and '{' just after 'Z' and 'z'.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes outside ASCII are never folded.
      {"\xc3\x84", "\xc3\xa4", false},
      {"\xc4", "\xe4", false},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    // The swapped call puts the uppercase text on the other side, so folding just one argument
    // would fail here.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(HexValue, EveryByte) {
  const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // The index found is the digit's value: 'b' is at 11 in lower, while 'B' misses there and is
    // found at 11 in upper.
    auto at = lower.find(c);
    if (at == std::string_view::npos) at = upper.find(c);
    const int want = at == std::string_view::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(HexValue(c), want) << "byte " << i;
  }
}

}  // namespace
}  // namespace halvec
