#include "plugins/gateway/log_feeds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvec/base/logger.h"

namespace halvec::gateway {
namespace {

class Client : public Writer {
 public:
  Error Write(std::string_view line) override {
    if (fail) return Error::New("client gone");
    lines.emplace_back(line);
    return Error();
  }
  std::vector<std::string> lines;
  bool fail = false;
};

std::string message(const std::string& line) { return line.substr(LogPrefix().size()); }

// A client that leaves must not cut off one that connected after it, and the
// tee leaves the log once its last client is gone.
TEST(LogFeeds, EarlierClientLeavingKeepsLaterOnes) {
  auto a = std::make_shared<Client>();
  auto b = std::make_shared<Client>();
  LogFeeds::Join(a);
  LogFeeds::Join(b);
  LogLine("one");
  a->fail = true;
  LogLine("two");
  LogLine("three");
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(message(a->lines[0]), "one\n");
  ASSERT_EQ(b->lines.size(), 3u);
  EXPECT_EQ(message(b->lines[2]), "three\n");

  b->fail = true;
  LogLine("four");  // the last client fails: the log takes its output back
  EXPECT_EQ(b->lines.size(), 3u);
  auto output = LogOutput();
  EXPECT_EQ(output, Stderr());

  auto c = std::make_shared<Client>();
  LogFeeds::Join(c);
  LogLine("five");
  ASSERT_EQ(c->lines.size(), 1u);
  EXPECT_EQ(message(c->lines[0]), "five\n");
  c->fail = true;
  LogLine("six");
  EXPECT_EQ(LogOutput(), Stderr());
}

}  // namespace
}  // namespace halvec::gateway
