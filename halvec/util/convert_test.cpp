/*
 * Runs ToFloat64 over the ways a number can be held: directly, in a variant, in an optional, in a
 * std::any, and in a std::any nested in a variant. Numbers must come out by value, while text,
 * truth values, characters, containers and absent values must give 0, even text that spells a
 * number.
 */
#include "halvec/util/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvec {
namespace {

// The kinds of values a dynamically typed codec holds: every integer width (int is
// int32_t here, long long a type of its own beside int64_t), both
// float widths, text, truth values, nothing, nested containers.
using Value =
    std::variant<std::monostate, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, std::uint64_t, long long, unsigned long long, float, double, bool, char, std::string,
                 std::nullptr_t, std::shared_ptr<std::map<std::string, int>>, std::vector<int>>;

TEST(ToFloat64, VariantValues) {
  struct Case {
    const char* name;
    Value v;
    double want;
  };
  // Exact comparison works because the expected values are doubles themselves. The largest uint64,
  // 2^64 - 1, has no exact double and rounds up to 2^64; -2^53 is still exact.
  const Case cases[] = {
      {"uint8 200", std::uint8_t{200}, 200.0},
      {"int8 -128", std::int8_t{-128}, -128.0},
      {"int16", std::int16_t{-32768}, -32768.0},
      {"uint16", std::uint16_t{65535}, 65535.0},
      {"int32", std::int32_t{-2147483647 - 1}, -2147483648.0},
      {"uint32", std::uint32_t{4294967295u}, 4294967295.0},
      {"int64", std::int64_t{-(std::int64_t{1} << 53)}, -9007199254740992.0},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), 18446744073709551616.0},
      {"long long", 123456789012LL, 123456789012.0},
      {"unsigned long long", 7ULL, 7.0},
      {"float 1.5", 1.5f, 1.5},
      {"float -0.25", -0.25f, -0.25},
      {"double", 3.141592653589793, 3.141592653589793},
      {"text", std::string("12"), 0.0},
      {"bool", true, 0.0},
      {"char", 'A', 0.0},
      {"absent", std::monostate{}, 0.0},
      {"null", nullptr, 0.0},
      {"object", std::make_shared<std::map<std::string, int>>(), 0.0},
      {"list", std::vector<int>{1, 2}, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFloat64(c.v), c.want) << c.name;
}

TEST(ToFloat64, PlainAnyAndOptional) {
  // A plain int picks the template, an exact match, over the std::any overload, which would need a
  // conversion.
  EXPECT_EQ(ToFloat64(7), 7.0);
  EXPECT_EQ(ToFloat64(2.5f), 2.5);
  EXPECT_EQ(ToFloat64(std::string("x")), 0.0);
  EXPECT_EQ(ToFloat64(std::optional<std::int16_t>(-3)), -3.0);
  EXPECT_EQ(ToFloat64(std::optional<double>()), 0.0);

  struct Case {
    const char* name;
    std::any v;
    double want;
  };
  // std::any matches on the exact held type, so long and unsigned long need entries of their own
  // in the list, whatever other type has the same width.
  const Case cases[] = {
      {"uint8", std::uint8_t{200}, 200.0},
      {"int", -7, -7.0},
      {"long", 5000000000L, 5000000000.0},
      {"unsigned long", 9UL, 9.0},
      {"float", 1.5f, 1.5},
      {"double", -2.0, -2.0},
      {"empty", std::any(), 0.0},
      {"text", std::string("3"), 0.0},
      {"bool", false, 0.0},
      {"char", 'x', 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFloat64(c.v), c.want) << c.name;
}

TEST(ToFloat64, AnyInsideVariant) {
  std::variant<std::string, std::any> v = std::any(std::uint16_t{300});
  // The visitor receives the std::any member and calls ToFloat64 again, where the non-template
  // overload is preferred and unwraps the 300.
  EXPECT_EQ(ToFloat64(v), 300.0);
}

}  // namespace
}  // namespace halvec
