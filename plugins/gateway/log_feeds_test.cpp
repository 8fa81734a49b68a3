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

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i) + "\n");
  return out;
}

// A client that joins gets the kept lines first, then each new line once:
// nothing lost between the two, nothing twice.
TEST(LogFeeds, HistoryThenLiveLines) {
  struct Case {
    const char* name;
    int written;   // lines before the client joins
    int wantFrom;  // the first kept line
  };
  const Case cases[] = {
      {"none yet", 0, 1},
      {"fewer than the bound", 3, 1},
      {"exactly the bound", 5, 1},
      {"past the bound", 12, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFeeds feeds(5, 1 << 20);
    for (const auto& l : numbered(1, c.written)) EXPECT_FALSE(feeds.Write(l));
    auto client = std::make_shared<Client>();
    feeds.Join(client);
    for (const auto& l : numbered(c.written + 1, c.written + 2)) feeds.Write(l);
    EXPECT_EQ(client->lines, numbered(c.wantFrom, c.written + 2));
  }
}

// Long lines: the kept bytes stay within their bound, newest kept.
TEST(LogFeeds, HistoryBoundedInBytes) {
  LogFeeds feeds(100, 25);
  for (const auto& l : {"aaaaaaaaa\n", "bbbbbbbbb\n", "ccccccccc\n"}) feeds.Write(l);
  auto client = std::make_shared<Client>();
  feeds.Join(client);
  EXPECT_EQ(client->lines, (std::vector<std::string>{"bbbbbbbbb\n", "ccccccccc\n"}));
  // A line longer than the whole bound is sent live but not kept.
  feeds.Write(std::string(40, 'x') + "\n");
  auto later = std::make_shared<Client>();
  feeds.Join(later);
  EXPECT_TRUE(later->lines.empty());
}

// A client that leaves must not cut off one that connected after it; a client
// whose write of the history fails is not kept.
TEST(LogFeeds, EarlierClientLeavingKeepsLaterOnes) {
  LogFeeds feeds;
  auto a = std::make_shared<Client>();
  auto b = std::make_shared<Client>();
  feeds.Join(a);
  feeds.Join(b);
  feeds.Write("one\n");
  a->fail = true;
  feeds.Write("two\n");
  a->fail = false;
  feeds.Write("three\n");
  EXPECT_EQ(a->lines, (std::vector<std::string>{"one\n"}));
  EXPECT_EQ(b->lines, (std::vector<std::string>{"one\n", "two\n", "three\n"}));

  auto gone = std::make_shared<Client>();
  gone->fail = true;
  feeds.Join(gone);
  gone->fail = false;
  feeds.Write("four\n");
  EXPECT_TRUE(gone->lines.empty());
  EXPECT_EQ(b->lines.back(), "four\n");
}

// The process's feeds stay in front of the log with no client at all, so the
// lines logged meanwhile are there for the next one.
TEST(LogFeeds, ProcessFeedsKeepTheLogWithoutClients) {
  SetLogOutput(Stderr());
  LogFeeds& feeds = LogFeeds::Process();
  EXPECT_NE(LogOutput(), Stderr());
  LogLine("while nobody follows");
  auto c = std::make_shared<Client>();
  feeds.Join(c);
  ASSERT_FALSE(c->lines.empty());
  EXPECT_EQ(c->lines.back().substr(LogPrefix().size()), "while nobody follows\n");
  const auto seen = c->lines.size();
  c->fail = true;
  LogLine("after the client left");
  EXPECT_NE(LogOutput(), Stderr());
  c->fail = false;
  LogLine("again");
  EXPECT_EQ(c->lines.size(), seen);
}

}  // namespace
}  // namespace halvec::gateway
