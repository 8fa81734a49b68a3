/*
 * Pins the path normaliser with a table, then checks that the action mark follows registration and
 * removal. The second test works on the process-wide table without a server and leaves some of its
 * /test/ routes there.
 */
#include "halvec/net/http_routes.h"

#include <gtest/gtest.h>

namespace halvec::http {
namespace {

TEST(CleanPath, Table) {
  // Dots count only as a whole element, so "/..." and "/a/..b/.c" stay as they are. A final slash
  // is kept unless the result is the root: "/a/b/../" gives "/a/", "/a/../" gives "/".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/live/test", "/live/test"},
      {"//live/test", "/live/test"},
      {"/live//test", "/live/test"},
      {"/live/test/", "/live/test/"},
      {"/live/test//", "/live/test/"},
      {"/./live", "/live"},
      {"/live/.", "/live"},
      {"/live/./", "/live/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../..//x", "/x"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"noroot", "/noroot"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvec::http

namespace halvec::http {
namespace {

TEST(Routes, ActionsAreMarkedByTheirRegistration) {
  auto noop = [](Response&, Request&) -> asio::awaitable<void> { co_return; };
  HandleAction("/test/act", noop);
  HandleFunc("/test/read", noop);
  HandleAction("/test/was-action", noop);
  HandleFunc("/test/was-action", noop);  // a later registration replaces the kind too
  EXPECT_TRUE(IsAction("/test/act"));
  EXPECT_FALSE(IsAction("/test/read"));
  EXPECT_FALSE(IsAction("/test/was-action"));
  // The lookup is exact: with a slash at its end this is another path.
  EXPECT_FALSE(IsAction("/test/act/"));
  EXPECT_FALSE(IsAction("/test/none"));
  RemoveRoute("/test/act");
  EXPECT_FALSE(IsAction("/test/act"));
  HandleFunc("/test/act", noop);  // a route that comes back is no action unless registered as one
  EXPECT_FALSE(IsAction("/test/act"));
}

}  // namespace
}  // namespace halvec::http
