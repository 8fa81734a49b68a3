/*
 * Checks the pure parts of the plugin, the JSON bodies and the time-out parser, with no server and
 * no settings in force. Bodies are parsed back and compared as JSON values, so the order of their
 * keys is not tested.
 */
#include "plugins/hooks/index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvec::hooks {
namespace {

using namespace std::chrono_literals;

TEST(HooksBody, FieldsOfEachKind) {
  AccessRequest req;
  req.Action = AccessAction::Publish;
  req.StreamPath = "live/test";
  req.Query = "sign=ab12&x=a%20b&x=2";
  req.Protocol = "rtmp";
  req.ClientAddr = "127.0.0.1:5000";
  // The query holds x twice: the first value wins, with %20 decoded to a blank. Comparing the
  // whole object also shows that "via" is left out while Via is empty.
  auto j = nlohmann::json::parse(DecisionBody(req, "srv1"));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"action":"publish","stream":"live/test",
      "query":{"sign":"ab12","x":"a b"},"protocol":"rtmp","client":"127.0.0.1:5000","server":"srv1"})"));

  req.Action = AccessAction::Play;
  req.Protocol = "edge";
  req.Via = "10.0.0.2:4000";
  auto e = nlohmann::json::parse(EndBody(AccessEnd{req, 12345, 6789ms}, "srv1"));
  EXPECT_EQ(e["action"], "play_done");
  EXPECT_EQ(e["via"], "10.0.0.2:4000");
  EXPECT_EQ(e["bytes"], 12345);
  EXPECT_EQ(e["duration_ms"], 6789);

  auto r = nlohmann::json::parse(RecordBody(RecordEnd{"live/test", "rec/live/test.flv", 99, 1500ms}, "srv1"));
  EXPECT_EQ(r, nlohmann::json::parse(R"({"action":"record_done","stream":"live/test","file":"rec/live/test.flv",
      "server":"srv1","bytes":99,"duration_ms":1500})"));

  // Bytes that are not UTF-8 still make valid JSON.
  req.ClientAddr = "\xff\xfe";
  // The bytes ff fe are replaced as the body is written; a strict dump would throw on them.
  EXPECT_TRUE(nlohmann::json::accept(DecisionBody(req, "srv1")));
}

// The number is scaled to milliseconds and then held to 1 to 600000: "1.5s" gives 1500, "0s" falls
// below and "601s" gives 601000, above. "2 s" fails because the blank is left over after the
// number.
TEST(HooksTimeout, Table) {
  struct Case {
    const char* text;
    std::int64_t ms;
    bool ok;
  } cases[] = {
      {"", 3000, true},   {"3s", 3000, true}, {"500ms", 500, true}, {"1.5s", 1500, true},
      {"0s", 0, false},   {"3", 0, false},    {"s", 0, false},      {"-1s", 0, false},
      {"601s", 0, false}, {"2 s", 0, false},  {"abcms", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, err] = ParseTimeout(c.text);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(d.count(), c.ms);
    }
  }
}

}  // namespace
}  // namespace halvec::hooks
