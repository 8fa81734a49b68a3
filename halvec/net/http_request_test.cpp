/*
 * Checks two decoders with tables: the query lookup of a Request that has nothing but its RawQuery
 * set, and Unescape called directly. Each row runs on a fresh object, so rows do not depend on one
 * another.
 */
#include "halvec/net/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvec::http {
namespace {

TEST(Request, Query) {
  struct Case {
    const char* raw;
    const char* key;
    const char* want;
    bool has;
  } cases[] = {
      {"sign=abc", "sign", "abc", true},
      {"a=1&sign=abc&sign=def", "sign", "abc", true},
      {"sign=a%20b+c", "sign", "a b c", true},
      {"sign=", "sign", "", true},
      {"sign", "sign", "", true},
      {"signature=x", "sign", "", false},
      {"", "sign", "", false},
      {"&&sign=1", "sign", "1", true},
      {"sign=%zz&sign=ok", "sign", "ok", true},  // a value that cannot be decoded is skipped
      {"%73ign=enc", "sign", "enc", true},
      // Bytes a URL may not hold raw are taken as sent: encoders put them in stream names.
      {"sign=a b|{\xff}", "sign", "a b|{\xff}", true},
  };
  for (const auto& c : cases) {
    Request r;
    r.RawQuery = c.raw;
    EXPECT_EQ(r.Query(c.key), c.want) << c.raw;
    // Query gives "" for an absent key as well as for an empty value, so HasQuery is what tells
    // "sign=" (true) from "signature=x" (false).
    EXPECT_EQ(r.HasQuery(c.key), c.has) << c.raw;
  }
}

TEST(Unescape, Table) {
  struct Case {
    const char* in;
    bool ok;
    // A view with its length, since one row decodes to a leading zero byte, which would end a C
    // string at once.
    std::string_view want;
  } cases[] = {
      {"/live/test", true, "/live/test"},
      {"/a%20b", true, "/a b"},
      {"%2F", true, "/"},
      {"%2f", true, "/"},
      {"a+b", true, "a+b"},
      {"a+b%2B", true, "a+b+"},
      {"%00%e9x", true, std::string_view("\0\xe9x", 3)},
      {"100%", false, ""},
      {"%%41", false, ""},
      {"%", false, ""},
      {"%2", false, ""},
      {"%g0", false, ""},
      {"x%", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Unescape(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace halvec::http
