/*
 * Checks, on requests built in memory, which paths the API's token guards and which requests count
 * as carrying it. Both tests walk a table of cases and report the one that fails by its name or
 * path. No handler runs here, so the 401 answer is not exercised.
 */
#include "plugins/gateway/api_token.h"

#include <gtest/gtest.h>

#include <string>

namespace halvec::gateway {
namespace {

// path is stored in the request as written, uncleaned, and query is the raw text without a leading
// "?", still percent-encoded.
struct TokenCase {
  const char* name;
  const char* path;
  const char* query;
  const char* authorization;  // nullptr: no header
  bool carries;
};

TEST(ApiToken, CarriedByBearerHeaderOrByQueryOnTheFeeds) {
  const std::string token = "s3cret-T0ken";
  // The token has 12 characters. "s3cret-T0keN" has 12 too, so only the byte comparison can refuse
  // it, while "s3cret" (6) and "s3cret-T0ken2" (13) already fail on length. "Bearer " is no longer
  // than the scheme itself and yields no credentials.
  const TokenCase cases[] = {
      {"bearer", "/api/stop", "stream=live/a", "Bearer s3cret-T0ken", true},
      {"scheme in any case", "/api/stop", "", "bearer s3cret-T0ken", true},
      {"extra blanks", "/api/stop", "", "Bearer   s3cret-T0ken ", true},
      {"wrong token", "/api/stop", "", "Bearer s3cret-T0keN", false},
      {"prefix of the token", "/api/stop", "", "Bearer s3cret", false},
      {"token with more after it", "/api/stop", "", "Bearer s3cret-T0ken2", false},
      {"other scheme", "/api/stop", "", "Basic s3cret-T0ken", false},
      {"scheme only", "/api/stop", "", "Bearer ", false},
      {"no header", "/api/stop", "", nullptr, false},
      {"query on the summary feed", "/api/summary", "token=s3cret-T0ken", nullptr, true},
      {"query on the log feed", "/api/logs", "x=1&token=s3cret-T0ken", nullptr, true},
      {"query on the log feed, uncleaned path", "/api/./logs", "token=s3cret-T0ken", nullptr, true},
      {"query, percent-encoded", "/api/logs", "token=s3cret%2DT0ken", nullptr, true},
      {"wrong query", "/api/logs", "token=nope", nullptr, false},
      {"query on the stop command", "/api/stop", "stream=live/a&token=s3cret-T0ken", nullptr, false},
      {"query on the configuration", "/api/config", "token=s3cret-T0ken", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.Path = c.path;
    r.RawQuery = c.query;
    // With nullptr the field stays absent, which differs from an empty value.
    if (c.authorization) r.Header.set(boost::beast::http::field::authorization, c.authorization);
    EXPECT_EQ(CarriesToken(r, token), c.carries);
  }
}

TEST(ApiToken, GuardsTheApiAndMetricsOnly) {
  // "/apiary" shares only the letters of "/api", and "/assets/api/x" has "/api/" but not at its
  // start.
  const struct {
    const char* path;
    bool needs;
  } cases[] = {
      {"/api", true}, {"/api/", true},        {"/api/stop", true}, {"/api/record/flv/list", true}, {"/metrics", true},
      {"/", false},   {"/index.html", false}, {"/apiary", false},  {"/assets/api/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsToken(c.path), c.needs) << c.path;
}

}  // namespace
}  // namespace halvec::gateway
