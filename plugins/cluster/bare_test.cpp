/*
 * Pins down the byte format of the bare cluster messages from both ends: what the encoders write
 * and what RequestDecoder and ReplyDecoder make of it. The split tests go through feedRequests or
 * feedReplies, which cut one input in two, give both pieces to a single decoder and collect what
 * completes, so a loop over the cuts shows that the result does not depend on where a read ended.
 * The bounds tests drive a decoder directly, as they need its Consumed counts, buffer capacity or
 * PayloadSpace. scriptMessage ties the halves together: its encoder output is also decoder input.
 */
#include "plugins/cluster/bare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvec/base/limits.h"
#include "halvec/testing/bytes.h"

namespace halvec {
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Error;
// inside the anonymous namespace below, a failed comparison would not print the text.
inline void PrintTo(const Error& e, std::ostream* os) { *os << '"' << e.Text() << '"'; }
}  // namespace halvec

namespace halvec::cluster {
namespace {

using testbytes::Bytes;
using testbytes::Concat;

// Adds no terminator: inputs that need the closing 0x00 append {0} themselves.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Request {
  std::uint8_t cmd;
  std::string body;
  bool operator==(const Request&) const = default;
};

// On an error, msgs still holds what completed before it.
struct Requests {
  std::vector<Request> msgs;
  Error err;
};

// Feeds `in` in two pieces cut at `cut`, taking every message that completes.
Requests feedRequests(const Bytes& in, std::size_t cut) {
  RequestDecoder d;
  Requests out;
  for (auto piece : {std::span<const std::uint8_t>(in.data(), cut), std::span<const std::uint8_t>(in).subspan(cut)}) {
    // One piece can hold several messages, and Put may stop after the first, so the rest is
    // offered again. The loop ends only because a Put without an error consumes at least one byte.
    while (!piece.empty()) {
      auto r = d.Put(piece);
      piece = piece.subspan(r.Consumed);
      if (r.Err) {
        out.err = r.Err;
        return out;
      }
      // Cmd and Body are copied here, before the next Put can start another message in the same
      // decoder.
      if (r.Complete) out.msgs.push_back({d.Cmd(), d.Body()});
    }
  }
  return out;
}

TEST(RequestDecoder, MessagesAtEverySplit) {
  const Bytes in = Concat({{3}, bytesOf("live/test"), {0}, {4}, bytesOf("id1,abc"), {0}, {5}, {0}, {9}, {0}});
  const std::vector<Request> want = {{3, "live/test"}, {4, "id1,abc"}, {5, ""}, {9, ""}};
  // Both ends are included: a cut at 0 or at in.size() leaves one piece empty and feeds the whole
  // input at once.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    Requests got = feedRequests(in, cut);
    EXPECT_FALSE(got.err) << cut;
    EXPECT_EQ(got.msgs, want) << "cut at " << cut;
  }
}

TEST(RequestDecoder, IncompleteMessageIsNotReported) {
  // Nothing at all, a command byte alone, and a body still waiting for its 0x00.
  for (const Bytes& in : {Bytes{}, Bytes{3}, Concat({{3}, bytesOf("live")})}) {
    Requests got = feedRequests(in, in.size() / 2);
    EXPECT_TRUE(got.msgs.empty());
    EXPECT_FALSE(got.err);
  }
}

TEST(RequestDecoder, BodyIsBoundedWithoutTerminator) {
  RequestDecoder d;
  Bytes chunk(1 << 20, 'x');
  // The command byte goes in on its own, so that fed below counts body bytes only.
  ASSERT_EQ(d.Put(Bytes{4}).Consumed, 1u);
  std::size_t fed = 0;
  Error err;
  // The 64 MiB cap ends the loop should the decoder keep taking bytes without an error.
  while (!err && fed < 64u << 20) {
    auto r = d.Put(chunk);
    err = r.Err;
    EXPECT_FALSE(r.Complete);
    fed += r.Consumed;
  }
  EXPECT_EQ(err, ErrBareBodyTooLong);
  // The failing call's Consumed is counted too: exactly the limit is taken, 16 chunks of 1 MiB,
  // and not a byte more.
  EXPECT_EQ(fed, kMaxBareMessage);
  EXPECT_LE(d.Body().size(), kMaxBareMessage);
}

TEST(RequestDecoder, BodyAtTheLimitIsTaken) {
  RequestDecoder d;
  Bytes in = Concat({{4}, Bytes(kMaxBareMessage, 'y'), {0}});
  auto r = d.Put(in);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Complete);
  // The limit covers the body alone; the command byte and the 0x00 come on top of it, so limit + 2
  // bytes are consumed.
  EXPECT_EQ(r.Consumed, in.size());
  EXPECT_EQ(d.Body().size(), kMaxBareMessage);
}

// A summary report has a bound of its own: one past it completes as oversize,
// keeps none of its bytes, and the message after it is read as usual.
TEST(RequestDecoder, SummaryPastItsBoundIsPassedOver) {
  struct Case {
    std::size_t size;
    bool oversize;
  } cases[] = {{kMaxSummaryReport, false}, {kMaxSummaryReport + 1, true}, {kMaxBareMessage + 5, true}};
  // The last size is past the general limit as well: a summary that long must still be passed over
  // without ErrBareBodyTooLong, which would end the link.
  for (const auto& c : cases) {
    const Bytes in = Concat({{5}, Bytes(c.size, '['), {0}, {3}, bytesOf("live/x"), {0}});
    // The body starts at offset 1, so c.size cuts before its last byte, c.size + 1 just before the
    // 0x00 and c.size + 2 just after it.
    for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(4096), c.size, c.size + 1, c.size + 2}) {
      RequestDecoder d;
      std::vector<std::pair<Request, bool>> got;
      std::size_t kept = 0;
      for (auto piece :
           {std::span<const std::uint8_t>(in.data(), cut), std::span<const std::uint8_t>(in).subspan(cut)}) {
        while (!piece.empty()) {
          auto r = d.Put(piece);
          ASSERT_FALSE(r.Err) << c.size << " cut " << cut;
          piece = piece.subspan(r.Consumed);
          // Capacity rather than size, since a body that was buffered and then cleared would still
          // hold its memory. The bound checked below is twice the limit, which leaves room for a
          // string that grows by doubling.
          kept = std::max(kept, d.Body().capacity());
          if (r.Complete) got.push_back({{d.Cmd(), d.Body()}, d.Oversize()});
        }
      }
      ASSERT_EQ(got.size(), 2u) << c.size << " cut " << cut;
      EXPECT_EQ(got[0].second, c.oversize) << c.size << " cut " << cut;
      EXPECT_EQ(got[0].first.body.size(), c.oversize ? 0 : c.size) << c.size << " cut " << cut;
      // The false here also shows that the oversize mark does not carry over to the next message.
      EXPECT_EQ(got[1], std::make_pair(Request{3, "live/x"}, false)) << c.size << " cut " << cut;
      EXPECT_LE(kept, 2 * kMaxSummaryReport) << c.size << " cut " << cut;
    }
  }
}

TEST(JSONDepthOver, CountsBracketsOutsideStrings) {
  struct Case {
    std::string json;
    // The deepest nesting allowed: reaching it is fine, passing it is over. {"a":[{"b":[]}]} nests
    // 4 deep, so it passes with 4 and is over with 3.
    std::size_t depth;
    bool over;
  } cases[] = {
      {"{}", 1, false},
      {"{}", 0, true},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"([[],[],[]])", 2, false},  // siblings do not add up
      {R"({"s":"[[[[{{{{"})", 1, false},
      {R"({"s":"\"[[[["})", 1, false},  // an escaped quote does not end the string
      {R"({"s":"\\"}[[)", 1, true},     // an escaped backslash does
      {std::string(100000, '['), 32, true},
      {std::string(32, '[') + std::string(32, ']'), 32, false},
      {"]]]][", 1, false},  // stray closers do not go below zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(JSONDepthOver(c.json, c.depth), c.over) << c.json.substr(0, 40) << " " << c.depth;
}

TEST(BareEncoding, Messages) {
  // A video packet with timestamp 40 and a 5-byte payload.
  auto head = MediaHead(9, 40, 5);
  // One byte for the kind (2 for FLV type 9, 1 for type 8), then timestamp and payload length,
  // four bytes each, high byte first: 40 is 00 00 00 28.
  EXPECT_EQ(Bytes(head.begin(), head.end()), (Bytes{2, 0, 0, 0, 0x28, 0, 0, 0, 5}));
  head = MediaHead(8, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(Bytes(head.begin(), head.end()), (Bytes{1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  // The explicit length keeps the closing 0x00 in the expected string, which would otherwise end
  // there: 1 + 9 + 1 = 11.
  EXPECT_EQ(EncodeRequest(3, "live/test"), std::string("\x03live/test\0", 11));
  EXPECT_EQ(EncodeAuthReply(1, "id1,s"), std::string("\x04\x01id1,s\0", 8));
  EXPECT_EQ(EncodeAuthReply(2, "id1"), std::string("\x04\x02id1\0", 6));
  auto sr = EncodeSummaryRequest(true);
  // A summary request is two bytes with no terminator, so a decoder must know its length from the
  // command.
  EXPECT_EQ(Bytes(sr.begin(), sr.end()), (Bytes{5, 1}));
  sr = EncodeSummaryRequest(false);
  EXPECT_EQ(Bytes(sr.begin(), sr.end()), (Bytes{5, 0}));
}

Bytes scriptMessage(const Bytes& body) {
  // PutScriptMessage writes into memory the caller provides, so the buffer must have the size
  // given by ScriptMessageSize first.
  Bytes m(ScriptMessageSize(body.size()));
  PutScriptMessage(body, m.data());
  return m;
}

// Bodies of 1, 2 and 3 bytes cover both paddings and none; the last one encodes to + and /, which
// fixes the standard base64 alphabet.
TEST(BareEncoding, ScriptData) {
  const struct {
    Bytes body;
    std::string text;  // between the command byte and the 0x00
  } cases[] = {
      {{}, ""},
      {bytesOf("o"), "bw=="},
      {bytesOf("on"), "b24="},
      {bytesOf("onM"), "b25N"},
      {{0x02, 0x00, 0x0A, 0xFB, 0xFF}, "AgAK+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptMessage(c.body), Concat({{kCmdScript}, bytesOf(c.text), {0}})) << c.text;
  }
}

// An edge of an earlier build skips a command byte it does not know and reads
// on from the next one: none of the bytes that follow may look like the start
// of a message to it, nor end early, whatever the body holds.
TEST(BareEncoding, ScriptDataHoldsNoCommandCodeForEarlierEdges) {
  Bytes every(256 * 3);
  // As 7 is odd, i * 7 runs through all 256 byte values in each block of 256, and i / 256 shifts
  // the order from block to block.
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), every.size()}) {
    const Bytes m = scriptMessage(Bytes(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.front(), kCmdScript);
    EXPECT_EQ(m.back(), 0);
    // Leaves out the command byte and the closing 0x00. A zero in between would fail the
    // comparison too, so an early end is caught here.
    for (std::size_t i = 1; i + 1 < m.size(); ++i) {
      EXPECT_GT(m[i], kCmdScript) << n << " at " << i;
    }
  }
}

// One shape for the different kinds, so whole sequences compare with ==. A script message puts its
// FLV type in type and its decoded body in data; fields a kind does not use keep their defaults.
struct Reply {
  ReplyDecoder::Kind kind;
  std::uint8_t type = 0;  // media: 8 or 9; auth: result; summary: start
  std::uint32_t ts = 0;
  Bytes data;  // media payload or auth body
  bool operator==(const Reply&) const = default;
};

struct Replies {
  std::vector<Reply> msgs;
  Error err;
};

// Feeds `in` cut at `cut`; `direct` fills payloads through PayloadSpace as a
// socket reader does.
Replies feedReplies(ReplyDecoder::Link link, const Bytes& in, std::size_t cut, bool direct = false) {
  using Kind = ReplyDecoder::Kind;
  ReplyDecoder d(link);
  Replies out;
  // A result of Kind::None, such as a skipped byte or a message still incomplete, adds nothing.
  auto take = [&](ReplyDecoder::Result r) {
    if (r.Got == Kind::Media) {
      Slice p = d.TakePayload();
      out.msgs.push_back({Kind::Media, d.FLVType(), d.Timestamp(), Bytes(p.begin(), p.end())});
    } else if (r.Got == Kind::AuthReply) {
      out.msgs.push_back({Kind::AuthReply, d.AuthResult(), 0, bytesOf(d.AuthBody())});
    } else if (r.Got == Kind::SummaryRequest) {
      out.msgs.push_back({Kind::SummaryRequest, std::uint8_t(d.SummaryStart()), 0, {}});
    } else if (r.Got == Kind::Script) {
      Slice p = d.TakePayload();
      out.msgs.push_back({Kind::Script, d.FLVType(), 0, Bytes(p.begin(), p.end())});
    }
  };
  for (auto piece : {std::span<const std::uint8_t>(in.data(), cut), std::span<const std::uint8_t>(in).subspan(cut)}) {
    while (!piece.empty()) {
      ReplyDecoder::Result r;
      // Space is offered only while a media payload is awaited; commands and heads still go
      // through Put, even in direct mode.
      if (auto space = d.PayloadSpace(); direct && !space.empty()) {
        // The piece may end inside the payload or run on into the next message, so the copy stops
        // at whichever ends first.
        std::size_t n = std::min(space.size(), piece.size());
        std::copy_n(piece.begin(), n, space.begin());
        r = d.Filled(n);
      } else {
        r = d.Put(piece);
      }
      piece = piece.subspan(r.Consumed);
      if (r.Err) {
        out.err = r.Err;
        return out;
      }
      take(r);
    }
  }
  return out;
}

// The start of an onMetaData body: a string, then an array with one number.
const Bytes kScript = Concat({{0x02, 0x00, 0x0A},
                              bytesOf("onMetaData"),
                              {0x08, 0, 0, 0, 1, 0, 5},
                              bytesOf("width"),
                              {0x00, 0x40, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 9}});

TEST(ReplyDecoder, PullLinkAtEverySplit) {
  using Kind = ReplyDecoder::Kind;
  // The lone 5 stands right before the auth reply on purpose: read as a two-byte summary request,
  // it would swallow the 4 and the reply would be lost.
  const Bytes in = Concat({
      {2, 0, 0, 0, 0x28, 0, 0, 0, 5, 0x17, 0, 1, 2, 3},  // video, ts 40, 5 bytes
      {7},                                               // unknown: skipped alone
      {1, 0, 0, 1, 0, 0, 0, 0, 2, 0xAF, 0},              // audio, ts 256, 2 bytes
      {5},                                               // a summary request means nothing here
      {4, 2},
      bytesOf("id1,sig"),
      {0},                          // auth reply
      {1, 0, 0, 0, 1, 0, 0, 0, 0},  // audio with an empty payload
      scriptMessage(kScript),
      scriptMessage({}),
      {2, 0, 0, 0, 0x50, 0, 0, 0, 1, 0x27},
  });
  // The 7 and the 5 leave no entry, while the empty audio payload and the empty script body each
  // do.
  const std::vector<Reply> want = {
      {Kind::Media, 9, 40, {0x17, 0, 1, 2, 3}},
      {Kind::Media, 8, 256, {0xAF, 0}},
      {Kind::AuthReply, 2, 0, bytesOf("id1,sig")},
      {Kind::Media, 8, 1, {}},
      {Kind::Script, 18, 0, kScript},
      {Kind::Script, 18, 0, {}},
      {Kind::Media, 9, 80, {0x27}},
  };
  for (bool direct : {false, true}) {
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      Replies got = feedReplies(ReplyDecoder::Link::Pull, in, cut, direct);
      EXPECT_FALSE(got.err);
      EXPECT_EQ(got.msgs, want) << "cut at " << cut << (direct ? " direct" : "");
    }
  }
}

// Script data whose text is no base64 is passed over whole; the link reads on.
TEST(ReplyDecoder, ScriptDataThatIsNoBase64IsPassedOver) {
  using Kind = ReplyDecoder::Kind;
  // In turn: a group cut short, one character too many, data after padding, too much padding
  // twice, and characters outside the alphabet.
  for (const char* text : {"b25", "b25NA", "b2=N", "b===", "====", "b25N!A==", "b25N\x7f"}) {
    const Bytes in = Concat({{kCmdScript}, bytesOf(text), {0}, {1, 0, 0, 0, 9, 0, 0, 0, 1, 0xAF}});
    // The audio message arriving intact shows that reading resumes right after the script's 0x00.
    const std::vector<Reply> want = {{Kind::Media, 8, 9, {0xAF}}};
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      Replies got = feedReplies(ReplyDecoder::Link::Pull, in, cut);
      EXPECT_FALSE(got.err) << text;
      EXPECT_EQ(got.msgs, want) << text << " cut at " << cut;
    }
  }
}

TEST(ReplyDecoder, ControlLinkAtEverySplit) {
  using Kind = ReplyDecoder::Kind;
  // Only 05 xx means something on the control link; every other byte is skipped alone.
  const Bytes in = Concat({{5, 1, 2, 0, 0, 5, 0, 4, 5, 7}, scriptMessage(kScript)});
  // 5 1 is a start, 5 0 a stop, and 5 7 a stop as well: a second byte other than 1 is not
  // rejected.
  const std::vector<Reply> want = {
      {Kind::SummaryRequest, 1, 0, {}}, {Kind::SummaryRequest, 0, 0, {}}, {Kind::SummaryRequest, 0, 0, {}}};
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    Replies got = feedReplies(ReplyDecoder::Link::Control, in, cut);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.msgs, want) << "cut at " << cut;
  }
}

TEST(ReplyDecoder, Errors) {
  struct Case {
    const char* name;
    Bytes in;
    Error err;
  };
  // The inputs end with the length field, so the error must come from the head alone, before any
  // payload byte. The second length is 0x01000001, one more than the 0x01000000 that
  // PayloadAtTheLimitIsTaken accepts.
  const Case cases[] = {
      {"4 GiB length", {2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ErrBarePayloadTooLong},
      {"one past the limit", {1, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01}, ErrBarePayloadTooLong},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      Replies got = feedReplies(ReplyDecoder::Link::Pull, c.in, cut);
      EXPECT_EQ(got.err, c.err) << c.name << " cut at " << cut;
      EXPECT_TRUE(got.msgs.empty());
    }
  }
}

TEST(ReplyDecoder, PayloadAtTheLimitIsTaken) {
  ReplyDecoder d(ReplyDecoder::Link::Pull);
  Bytes head = {2, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
  auto r = d.Put(head);
  ASSERT_FALSE(r.Err);
  // The whole payload's space is on offer as soon as the nine bytes of the head are in.
  ASSERT_EQ(d.PayloadSpace().size(), kMaxBareMessage);
  Bytes rest(kMaxBareMessage, 0x27);
  r = d.Put(rest);
  EXPECT_EQ(r.Got, ReplyDecoder::Kind::Media);
  EXPECT_EQ(d.TakePayload().size(), kMaxBareMessage);
}

TEST(ReplyDecoder, BodiesAreBoundedWithoutTerminator) {
  // An auth reply past its result byte, and script data past its command byte; both then wait for
  // a 0x00 that does not come.
  for (const Bytes& start : {Bytes{4, 1}, Bytes{kCmdScript}}) {
    ReplyDecoder d(ReplyDecoder::Link::Pull);
    Bytes chunk(1 << 20, 'x');
    d.Put(start);
    std::size_t fed = 0;
    Error err;
    while (!err && fed < 64u << 20) {
      auto r = d.Put(chunk);
      err = r.Err;
      fed += r.Consumed;
    }
    EXPECT_EQ(err, ErrBareBodyTooLong) << int(start[0]);
    // For script data the limit counts the base64 text as received, not the shorter data it
    // decodes to.
    EXPECT_EQ(fed, kMaxBareMessage) << int(start[0]);
  }
}

}  // namespace
}  // namespace halvec::cluster
