/*
 * Checks the byte sources and sinks at their edges: how ReadFull classifies an early end, a
 * foreign error or a stalled source, and how the memory and stdio adapters signal their end. A
 * scripted source supplies exact sequences of bytes and errors, including both in one result,
 * which a memory source never gives.
 */
#include "halvec/util/byte_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <vector>

namespace halvec {
namespace {

// A source that plays back a script of read results.
struct ScriptedReader {
  struct Step {
    std::vector<std::uint8_t> bytes;
    Error err;
  };
  std::deque<Step> steps;
  int calls = 0;
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) {
    ++calls;
    if (steps.empty()) return {0, ErrEOF};
    // A step is used up by one call, so bytes that do not fit into dst are lost, not kept for the
    // next read.
    Step s = steps.front();
    steps.pop_front();
    std::size_t n = std::min(dst.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, dst.begin());
    return {n, s.err};
  }
};

// The virtual interfaces must satisfy the concepts too, or ReadFull could not be called on a
// ByteReader reference.
static_assert(ByteSource<ScriptedReader>);
static_assert(ByteSource<SpanReader>);
static_assert(ByteSource<ByteReader>);
static_assert(ByteSink<VectorWriter>);
static_assert(ByteSink<ByteWriter>);
static_assert(ByteSource<FileReader>);
static_assert(ByteSink<FileWriter>);

TEST(ReadFull, Outcomes) {
  const Error other = Error::New("connection reset");
  struct Case {
    const char* name;
    std::vector<ScriptedReader::Step> steps;
    std::size_t want;  // bytes asked for
    Error err;
    std::vector<std::uint8_t> got;  // prefix of the buffer that must have been filled
  };
  // A full buffer wins over an error that comes with its last bytes, so that row expects success.
  // Asking for 0 bytes succeeds without a call to the source, leaving its scripted error unseen.
  const Case cases[] = {
      {"one read", {{{1, 2, 3}, {}}}, 3, {}, {1, 2, 3}},
      {"pieces", {{{1}, {}}, {{2}, {}}, {{3}, {}}}, 3, {}, {1, 2, 3}},
      {"last bytes come with EOF", {{{1, 2}, {}}, {{3}, ErrEOF}}, 3, {}, {1, 2, 3}},
      {"at the end", {{{}, ErrEOF}}, 3, ErrEOF, {}},
      {"ends part-way", {{{1, 2}, {}}, {{}, ErrEOF}}, 3, ErrUnexpectedEOF, {1, 2}},
      {"ends part-way with bytes", {{{1}, ErrEOF}}, 3, ErrUnexpectedEOF, {1}},
      {"other error passes through", {{{1}, {}}, {{}, other}}, 3, other, {1}},
      {"other error at once", {{{}, other}}, 3, other, {}},
      {"nothing asked", {{{}, other}}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    ScriptedReader r{{c.steps.begin(), c.steps.end()}};
    std::vector<std::uint8_t> buf(c.want, 0xEE);
    EXPECT_EQ(ReadFull(r, std::span<std::uint8_t>(buf)), c.err) << c.name;
    // Bytes received before a failure stay in the buffer; what lies behind them is not compared.
    EXPECT_TRUE(std::equal(c.got.begin(), c.got.end(), buf.begin())) << c.name;
  }
}

TEST(ReadFull, SourceThatNeverProgressesEnds) {
  struct Idle {
    int calls = 0;
    std::pair<std::size_t, Error> Read(std::span<std::uint8_t>) {
      ++calls;
      return {0, Error()};
    }
  } idle;
  std::uint8_t buf[4];
  EXPECT_EQ(ReadFull(idle, std::span<std::uint8_t>(buf)), ErrNoProgress);
  // The hundredth empty read in a row reaches the limit and ends the loop, so no further call
  // follows.
  EXPECT_EQ(idle.calls, 100);
}

TEST(SpanReader, ReadsInPiecesThenEOF) {
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  SpanReader r(data);
  std::uint8_t buf[2];
  std::vector<std::uint8_t> got;
  for (;;) {
    // Five bytes through a two-byte buffer arrive as 2, 2 and 1; the end is reported only by the
    // fourth call, with no bytes.
    auto [n, err] = r.Read(buf);
    got.insert(got.end(), buf, buf + n);
    if (err) {
      EXPECT_EQ(err, ErrEOF);
      EXPECT_EQ(n, 0u);
      break;
    }
    ASSERT_GT(n, 0u);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.Position(), 5u);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(FileReaderWriter, RoundTripAndEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  FileWriter w(f);
  const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5};
  EXPECT_FALSE(w.Write(a));
  EXPECT_FALSE(w.Write(std::span<const std::uint8_t>()));
  EXPECT_FALSE(w.Write(b));
  // Switching a stdio stream from writing to reading needs a reposition or flush in between; this
  // does it and returns to the first byte.
  std::rewind(f);
  FileReader r(f);
  std::uint8_t buf[5];
  EXPECT_FALSE(ReadFull(r, std::span<std::uint8_t>(buf)));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // ReadFull stopped at exactly five bytes, so this is the first read to meet the end.
  auto [n, err] = r.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrEOF);
  std::fclose(f);
}

TEST(FileReaderWriter, ErrorsAreReported) {
  // A stream opened for reading refuses writes, and one opened for writing reads.
  std::FILE* ro = std::fopen("/proc/self/stat", "r");
  ASSERT_NE(ro, nullptr);
  const std::vector<std::uint8_t> a = {1};
  FileWriter w(ro);
  Error werr = w.Write(a);
  EXPECT_TRUE(werr);
  EXPECT_FALSE(werr == ErrEOF);
  std::fclose(ro);

  std::FILE* wo = std::fopen("/dev/null", "w");
  ASSERT_NE(wo, nullptr);
  // No bytes come back here either, so only the stream's error indicator tells this failure from
  // an ordinary end.
  FileReader r(wo);
  std::uint8_t buf[1];
  auto [n, rerr] = r.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(rerr);
  EXPECT_FALSE(rerr == ErrEOF);
  std::fclose(wo);
}

}  // namespace
}  // namespace halvec
