/*
 * Checks what the log writes and where it goes, by putting recording writers in place of its
 * output. The format tests capture raw lines and compare the text after the 20-character date and
 * time. The tee tests share one journal among several writers, so that the order of its entries
 * shows the order of the writes. The output is process-wide state, so a test that replaces it in
 * this process puts the earlier one back.
 */
#include "halvec/base/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "halvec/testing/case_name.h"

namespace halvec {
namespace {

// Records every line it gets, under its name, in one journal shared by all
// recorders of a test; fails the lines it is told to.
struct Journal {
  // Held for each append only; the tests read entries without it, once LogLine has returned.
  std::mutex mu;
  std::vector<std::string> entries;  // "name:line"
  void Add(const std::string& e) {
    std::lock_guard lk(mu);
    entries.push_back(e);
  }
};

class Recorder : public Writer {
 public:
  Recorder(std::string name, std::shared_ptr<Journal> j) : name_(std::move(name)), journal_(std::move(j)) {}
  // The line is journalled before the result is chosen, so a writer that fails on "two" still
  // leaves "new:two" in the journal. The expected lists of the failure cases count on that.
  Error Write(std::string_view line) override {
    // Keep only the message, so that entries compare without the clock.
    std::string msg(line.substr(std::min<std::size_t>(20, line.size())));
    // LogLine ends each line with a break, which would otherwise stay in the entry and keep failOn
    // from matching.
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    journal_->Add(name_ + ":" + msg);
    return failOn == msg ? Error::New("writer gone") : Error();
  }
  // The bare message, without date, time or line break, for which Write returns an error.
  std::string failOn;

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
};

// Puts a console recorder in place of the log output for one test.
class LogOutputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a shared pointer, so that the earlier writer lives on while the test has the log to
    // itself.
    previous_ = LogOutput();
    console_ = std::make_shared<Recorder>("console", journal_);
    SetLogOutput(console_);
  }
  // Setting the output back also drops whatever tees the test put in front of the console
  // recorder, so none leaks into the next test.
  void TearDown() override { SetLogOutput(previous_); }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Recorder> console_;

 private:
  std::shared_ptr<Writer> previous_;
};

class RawCapture : public Writer {
 public:
  Error Write(std::string_view line) override {
    // The view points into a string local to LogLine, so the text must be copied to outlast the
    // call.
    lines.emplace_back(line);
    return Error();
  }
  std::vector<std::string> lines;
};

struct FormatCase {
  const char* name;
  std::string message;
  std::string want;  // what follows the date and time
};

class LogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormat, PrefixesDateAndTimeAndEndsTheLine) {
  auto previous = LogOutput();
  auto capture = std::make_shared<RawCapture>();
  SetLogOutput(capture);
  LogLine(GetParam().message);
  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // the capture in place for later tests.
  SetLogOutput(previous);
  // One message makes one Write call, even when it has line breaks inside.
  ASSERT_EQ(capture->lines.size(), 1u);
  const std::string& line = capture->lines[0];
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  ASSERT_TRUE(std::regex_search(line, prefix)) << line;
  // The prefix is 10 characters of date, a blank, 8 of time and a blank, so the message starts at
  // index 20.
  EXPECT_EQ(line.substr(20), GetParam().want);
}

// Only one final line break is taken off before escaping, so "cr\rlf\r\n" keeps its last \r, in
// escaped form. The NUL case passes a length of 4 because a plain literal would end at the NUL.
// The C1 literal is split because the hex escape would otherwise swallow the digits 31. In the
// last case the bytes C2 A0 lie just past the C1 range, which ends at C2 9F, and so stay as they
// are.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFormat,
    ::testing::Values(FormatCase{"Plain", "room create :live/test", "room create :live/test\n"},
                      FormatCase{"HasLineBreak", "done\n", "done\n"}, FormatCase{"Empty", "", "\n"},
                      // Peer text in a message must not forge a line of its own.
                      FormatCase{"InnerBreakEscaped", "a\nb", "a\\nb\n"},
                      FormatCase{"ForgedLineEscaped", "publish set :x\n2026/01/01 00:00:00 forged",
                                 "publish set :x\\n2026/01/01 00:00:00 forged\n"},
                      FormatCase{"CarriageReturnEscaped", "cr\rlf\r\n", "cr\\rlf\\r\n"},
                      // Nor may it drive the terminal or the log page.
                      FormatCase{"EscapeSequence", "name \x1b[2J\x1b]0;x\x07", "name \\x1b[2J\\x1b]0;x\\x07\n"},
                      FormatCase{"TabAndBackspace", "a\tb\bc", "a\\tb\\x08c\n"},
                      FormatCase{"NulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f\n"},
                      FormatCase{"C1Control",
                                 "x\xc2\x9b"
                                 "31m",
                                 "x\\u009b31m\n"},
                      FormatCase{"Utf8Kept", "caf\xc3\xa9 \xc2\xa0\xe4\xb8\x80", "caf\xc3\xa9 \xc2\xa0\xe4\xb8\x80\n"}),
    halvec::testing::CaseName());

TEST(LogFormat, PlaceholdersAreFilled) {
  auto previous = LogOutput();
  auto capture = std::make_shared<RawCapture>();
  SetLogOutput(capture);
  Log("{} subscriber {} added remains:{}", "live/test", "1.2.3.4:5", 3);
  SetLogOutput(previous);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0].substr(20), "live/test subscriber 1.2.3.4:5 added remains:3\n");
}

// AddWriter wraps the output of the moment, which gives new -> (old -> console). Each tee serves
// its own writer before its origin, hence the order.
TEST_F(LogOutputFixture, TeesWriteNewestFirstThenTheConsole) {
  AddWriter(std::make_shared<Recorder>("old", journal_));
  AddWriter(std::make_shared<Recorder>("new", journal_));
  LogLine("one");
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{"new:one", "old:one", "console:one"}));
}

struct TeeFailCase {
  const char* name;
  bool newFails;  // which tee fails on the line "two"
  bool oldFails;
  std::vector<std::string> want;
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TeeFailure : public LogOutputFixture, public ::testing::WithParamInterface<TeeFailCase> {};

TEST_P(TeeFailure, LineStillReachesTheConsoleAndLaterLinesSkipTheFailedTee) {
  const TeeFailCase& c = GetParam();
  auto older = std::make_shared<Recorder>("old", journal_);
  auto newer = std::make_shared<Recorder>("new", journal_);
  if (c.oldFails) older->failOn = "two";
  if (c.newFails) newer->failOn = "two";
  AddWriter(older);
  AddWriter(newer);
  // Three lines show the state before, during and after the failure: the restore waits until "two"
  // is fully written, so only "three" takes the shorter chain.
  LogLine("one");
  LogLine("two");
  LogLine("three");
  EXPECT_EQ(journal_->entries, c.want);
}

// A failing tee asks for its own origin as the next output. If "new" fails, that is the tee of
// "old", which stays. If "old" fails, it is the console, and "new" goes too. If both fail, "new"
// asks first and "old" overwrites the request while the same line passes down, so the console is
// left.
INSTANTIATE_TEST_SUITE_P(Cases, TeeFailure,
                         ::testing::Values(TeeFailCase{"NewestFails",
                                                       true,
                                                       false,
                                                       {"new:one", "old:one", "console:one", "new:two", "old:two",
                                                        "console:two", "old:three", "console:three"}},
                                           // A failing older tee takes every newer one with it.
                                           TeeFailCase{"OlderFails",
                                                       false,
                                                       true,
                                                       {"new:one", "old:one", "console:one", "new:two", "old:two",
                                                        "console:two", "console:three"}},
                                           TeeFailCase{"BothFail",
                                                       true,
                                                       true,
                                                       {"new:one", "old:one", "console:one", "new:two", "old:two",
                                                        "console:two", "console:three"}}),
                         halvec::testing::CaseName());

TEST_F(LogOutputFixture, TeeAddedAfterARestoreWorks) {
  auto failing = std::make_shared<Recorder>("gone", journal_);
  failing->failOn = "one";
  AddWriter(failing);
  LogLine("one");
  // The failure on "one" has made the console the output again, so this tee wraps the console
  // alone and "gone" gets no more lines.
  AddWriter(std::make_shared<Recorder>("next", journal_));
  LogLine("two");
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{"gone:one", "console:one", "next:two", "console:two"}));
}

TEST_F(LogOutputFixture, MayBeErrorLogsOnlyErrors) {
  EXPECT_FALSE(MayBeError(Error()));
  EXPECT_TRUE(journal_->entries.empty());
  EXPECT_TRUE(MayBeError(Error::New("chunk error")));
  EXPECT_EQ(journal_->entries, (std::vector<std::string>{"console:chunk error"}));
}

TEST(LogFatal, WritesTheLineAndExitsWithStatusOne) {
  // The statement runs in a child process whose standard error is matched against the pattern, so
  // the output is switched there and this process keeps its own. ConsoleWriter writes straight to
  // the descriptor, so the line is out before _Exit, which flushes no stdio buffers. The pattern
  // spells out [0-9] because GoogleTest's POSIX regular expressions have no \d.
  EXPECT_EXIT(
      {
        SetLogOutput(Stderr());
        Fatal("listen tcp {}: address already in use", ":1935");
      },
      ::testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp :1935: address already in use)");
}

}  // namespace
}  // namespace halvec
