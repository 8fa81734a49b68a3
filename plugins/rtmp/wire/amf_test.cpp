/*
 * Checks the AMF0 buffer, decoder and encoder byte by byte. Decoding runs from a table of inputs
 * with the expected value, error text and unread count, and the same table feeds the truncation
 * test. Encoding is compared with literal bytes or decoded again. Small helpers build byte strings
 * and objects, and ScopedLog swaps the log output for a capturing one while it lives. Decoders
 * only borrow their input, so the tests keep the bytes in named variables or in another AMF for as
 * long as they read.
 */
#include "plugins/rtmp/wire/amf.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvec/base/logger.h"

namespace halvec::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The left side is taken by value, so it can be extended in place while the caller's operand stays
// as it was.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Copies only the unread bytes; for an encoder that nothing has read from, that is everything
// written. The copy stays valid after the AMF changes.
Bytes bytesOf(const AMF& a) { return Bytes(a.Bytes().begin(), a.Bytes().end()); }

// Captures log lines for the lifetime of the object.
class LogCapture : public Writer {
 public:
  // Stores a copy, because the view is only borrowed from the caller. The mutex covers lines_ here
  // and in Lines, which hands out a copy for the same reason.
  Error Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return Error();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedLog {
 public:
  // saved_ is filled in the initializer list, before the body installs the capture; the other way
  // round the destructor would put the capture back instead of the earlier output.
  ScopedLog() : capture_(std::make_shared<LogCapture>()), saved_(LogOutput()) { SetLogOutput(capture_); }
  ~ScopedLog() { SetLogOutput(saved_); }
  std::vector<std::string> Lines() { return capture_->Lines(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<Writer> saved_;
};

// Lines without their date prefix.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto l : lines) {
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. A line no
    // longer than that is kept whole.
    if (l.size() > 20) l = l.substr(20);  // "YYYY/MM/DD hh:mm:ss "
    while (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// One input with everything the call should leave behind. The wanted value is compared even when
// an error is expected, since readers return what they had decoded up to the failure.
struct DecodeCase {
  std::string name;
  Bytes in;
  AMFObject want;
  std::string err;     // "" for none
  std::size_t unread;  // bytes left after the call
};

AMFObjects obj(std::initializer_list<std::pair<const std::string, AMFObject>> entries) { return AMFObjects(entries); }

// An object marker, key length 1 and 'a', then a string marker, length 1 and 'b', and finally the
// empty key with the end marker: 11 bytes for {a: "b"}.
const Bytes kObjAB = {0x03, 0x00, 0x01, 'a', 0x02, 0x00, 0x01, 'b', 0x00, 0x00, 0x09};

// The failing rows pin down how much is consumed and kept. In "object without end" the entry a is
// complete, then the next key length finds no bytes, which gives "not enough bytes,0/2" with a
// still in the result. In "object with a bad value" the marker 0x07 is peeked at but not taken, so
// one byte stays unread.
std::vector<DecodeCase> decodeCases() {
  return {
      {"empty buffer", {}, AMFObject(), "no enough bytes, 0/1", 0},
      {"string", {0x02, 0x00, 0x03, 'a', 'b', 'c'}, AMFObject("abc"), "", 0},
      {"short string", {0x02, 0x00, 0x05, 'a', 'b'}, AMFObject("ab"), "not enough bytes,0/5", 0},
      {"string with no length", {0x02, 0x00}, AMFObject(""), "not enough bytes,0/2", 0},
      {"number 100", {0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0}, AMFObject(100.0), "", 0},
      {"number leaves the rest", {0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0, 0x05}, AMFObject(100.0), "", 1},
      {"number cut short", {0x00, 0x40, 0x59}, AMFObject(0.0), "unexpected EOF", 0},
      {"number without bytes", {0x00}, AMFObject(0.0), "EOF", 0},
      {"bool 2 is false", {0x01, 0x02}, AMFObject(false), "", 0},
      {"bool 1 is true", {0x01, 0x01}, AMFObject(true), "", 0},
      {"bool without value", {0x01}, AMFObject(false), "EOF", 0},
      {"object", kObjAB, AMFObject(obj({{"a", AMFObject("b")}})), "", 0},
      {"empty object", {0x03, 0x00, 0x00, 0x09}, AMFObject(AMFObjects()), "", 0},
      {"repeated key keeps the later",
       {0x03, 0x00, 0x01, 'k', 0x01, 0x00, 0x00, 0x01, 'k', 0x01, 0x01, 0x00, 0x00, 0x09},
       AMFObject(obj({{"k", AMFObject(true)}})),
       "",
       0},
      {"object without end",
       {0x03, 0x00, 0x01, 'a', 0x02, 0x00, 0x01, 'b'},
       AMFObject(obj({{"a", AMFObject("b")}})),
       "not enough bytes,0/2",
       0},
      {"object with a bad value",
       {0x03, 0x00, 0x01, 'a', 0x01, 0x01, 0x00, 0x01, 'b', 0x07},
       AMFObject(obj({{"a", AMFObject(true)}})),
       "Unsupported type 7",
       1},
      {"nested object", Bytes{0x03, 0x00, 0x01, 'o'} + kObjAB + Bytes{0x00, 0x00, 0x09},
       AMFObject(obj({{"o", AMFObject(obj({{"a", AMFObject("b")}}))}})), "", 0},
      {"null", {0x05}, AMFObject(), "", 0},
      {"undefined", {0x06}, AMFObject("Undefined"), "", 0},
      {"object end", {0x09}, AMFObject("ObjectEnd"), "", 0},
      {"reference", {0x07}, AMFObject(), "Unsupported type 7", 1},
      {"movieclip", {0x04, 0x00}, AMFObject(), "Unsupported type 4", 2},
      {"marker 18", {0x12}, AMFObject(), "Unsupported type 18", 1},
      {"ecma array",
       {0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'n', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x09},
       AMFObject(obj({{"n", AMFObject(1.0)}})),
       "",
       3},
      {"ecma array ended early",
       {0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 'n', 0x05, 0x00, 0x00, 0x09},
       AMFObject(obj({{"n", AMFObject()}})),
       "",
       0},
      {"ecma array without count", {0x08, 0x00, 0x00}, AMFObject(AMFObjects()), "not enough bytes,0/4", 0},
      {"strict array",
       {0x0A, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01, 'x', 0x01, 0x01},
       AMFObject(AMFArray{AMFObject("x"), AMFObject(true)}),
       "",
       0},
      {"strict array cut short",
       {0x0A, 0x00, 0x00, 0x00, 0x03, 0x05, 0x05},
       AMFObject(AMFArray{AMFObject(), AMFObject()}),
       "no enough bytes, 0/1",
       0},
      {"strict array with a huge count",
       {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05},
       AMFObject(AMFArray{AMFObject()}),
       "no enough bytes, 0/1",
       0},
      {"date", {0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, AMFObject(AMFDate{0x0102030405060708}), "", 0},
      {"date without zone",
       {0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       AMFObject(AMFDate{0x0102030405060708}),
       "not enough bytes,0/2",
       0},
      {"long string", {0x0C, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}, AMFObject("hi"), "", 0},
      {"long string cut short", {0x0C, 0x00, 0x00, 0x01, 0x00, 'h'}, AMFObject("h"), "not enough bytes,0/256", 0},
      {"xml document", {0x0F, 0x00, 0x00, 0x00, 0x03, '<', 'a', '>'}, AMFObject("<a>"), "", 0},
  };
}

TEST(AMFDecode, Values) {
  // Catches the lines that unsupported markers log, which would otherwise go to the normal log
  // output.
  ScopedLog log;
  for (const auto& c : decodeCases()) {
    // The decoder reads directly from c.in. The range-for keeps the vector returned by decodeCases
    // alive until the loop ends, so the view stays valid.
    AMF a = newAMFDecoder(c.in);
    auto [got, err] = a.decodeObject();
    EXPECT_EQ(std::string(err.Text()), c.err) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(a.Len(), c.unread) << c.name;
  }
}

// Every strict prefix of a value that decodes is a shortfall: an error, never a value.
TEST(AMFDecode, EveryTruncationFails) {
  for (const auto& c : decodeCases()) {
    // Rows that leave bytes over are skipped along with the failing ones: "number leaves the rest"
    // cut by one byte is still a whole number and would decode.
    if (!c.err.empty() || c.unread != 0) continue;
    // Starts at the empty prefix and stops one byte short of the full input, which is the one
    // length that decodes.
    for (std::size_t n = 0; n < c.in.size(); ++n) {
      Bytes prefix(c.in.begin(), c.in.begin() + n);
      // prefix is a named copy because the decoder borrows it; a temporary would be gone before
      // decodeObject runs.
      AMF a = newAMFDecoder(prefix);
      auto [got, err] = a.decodeObject();
      EXPECT_TRUE(err) << c.name << " cut at " << n;
      // Len() is an unsigned difference, so a read position beyond the end would wrap to a huge
      // number and fail here.
      EXPECT_LE(a.Len(), prefix.size());
    }
  }
}

TEST(AMFDecode, ValuesInSequence) {
  // A command as a client sends it: name, transaction id, null, object.
  Bytes in = Bytes{0x02, 0x00, 0x07} + text("connect") + Bytes{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x05} + kObjAB;
  // The typed readers are called directly here, in the order of the values, because they skip the
  // marker without checking it. The transaction id is 0x3FF0 followed by six zero bytes, which is
  // 1.0.
  AMF a = newAMFDecoder(in);
  EXPECT_EQ(a.readString(), (std::pair<std::string, Error>("connect", Error())));
  auto [tid, terr] = a.readNumber();
  EXPECT_FALSE(terr);
  EXPECT_EQ(tid, 1.0);
  EXPECT_FALSE(a.readNull());
  auto [o, oerr] = a.readObject();
  EXPECT_FALSE(oerr);
  EXPECT_EQ(o, obj({{"a", AMFObject("b")}}));
  EXPECT_EQ(a.Len(), 0u);
  // Reading on at the end of the data gives an empty object and an error.
  auto [rest, rerr] = a.readObject();
  EXPECT_TRUE(rest.empty());
  // Skipping the marker already hits the end, but readObject drops that error; the text comes from
  // the two-byte length of the first key.
  EXPECT_EQ(std::string(rerr.Text()), "not enough bytes,0/2");
}

TEST(AMFDecode, UnsupportedMarkersLogTheirLine) {
  struct Case {
    std::uint8_t marker;
    std::string line;
  } cases[] = {
      {0x04, "This type is not supported and is reserved for future use.(AMF0_MOVIECLIP)"},
      {0x07, "reference-type.(AMF0_REFERENCE)"},
      {0x0D,
       "If a type cannot be serialized a special unsupported marker can be used in place of the "
       "type.(AMF0_UNSUPPORTED)"},
      {0x0E, "This type is not supported and is reserved for future use.(AMF0_RECORDSET)"},
      {0x10,
       "If a strongly typed object has an alias registered for its class then the type name will also be "
       "serialized. Typed objects are considered complex types and reoccurring instances can be sent by "
       "reference.(AMF0_TYPED_OBJECT)"},
      {0x11, "AMF0_AVMPLUS_OBJECT"},
      {0x20, "Unkonw type."},
      {0xFF, "Unkonw type."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that exactly one line is expected every time.
    ScopedLog log;
    // The second byte is there to show that neither the marker nor anything after it is consumed.
    Bytes in = {c.marker, 0x00};
    AMF a = newAMFDecoder(in);
    auto [got, err] = a.decodeObject();
    EXPECT_EQ(std::string(err.Text()), "Unsupported type " + std::to_string(c.marker));
    EXPECT_TRUE(got.IsNull());
    EXPECT_EQ(a.Len(), 2u) << "the marker stays unread";
    // Cast to int so that a failure prints the marker as a number and not as a character.
    EXPECT_EQ(messages(log.Lines()), std::vector<std::string>{c.line}) << int(c.marker);
  }
}

// Each level opens with an object marker and the key x, and closes with an empty key and the end
// marker. Depth 2 gives 03 00 01 x, 03 00 01 x, 05, 00 00 09, 00 00 09. The depth must be at least
// 1, since the first byte is replaced by an object marker at the end.
Bytes nestedObjects(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out = out + Bytes{0x03, 0x00, 0x01, 'x'};
  out = out + Bytes{0x05};
  for (int i = 0; i < depth; ++i) out = out + Bytes{0x00, 0x00, 0x09};
  // The innermost object holds x = null; the outer ones x = object.
  return Bytes{0x03} + Bytes(out.begin() + 1, out.end());
}

// Checks both sides of the bound: 64 levels decode in full and 65 are refused. With 10000 levels
// the decoder still gives up at the 65th, so the recursion goes no deeper than in the case before.
TEST(AMFDecode, NestingLimit) {
  struct Case {
    std::string name;
    Bytes in;
    bool ok;
  } cases[] = {
      {"objects at the limit", nestedObjects(kMaxAMFNesting), true},
      {"objects past the limit", nestedObjects(kMaxAMFNesting + 1), false},
      {"objects far past the limit", nestedObjects(10000), false},
  };
  for (const auto& c : cases) {
    AMF a = newAMFDecoder(c.in);
    auto [got, err] = a.decodeObject();
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      const AMFObject* v = &got;
      int depth = 0;
      // Follows x from object to object and counts them. The pointers lead into got, which
      // outlives the loop, and the null inside the last object ends it.
      while (const auto* o = v->Get<AMFObjects>()) {
        ++depth;
        v = &o->at("x");
      }
      EXPECT_EQ(depth, kMaxAMFNesting) << c.name;
    } else {
      EXPECT_EQ(err, ErrAMFNesting) << c.name;
    }
  }
  // Strict arrays and ECMA arrays count toward the same limit.
  Bytes arrays;
  // The <= makes 65 levels, one too many, split into 33 ECMA arrays and 32 strict arrays. Neither
  // kind passes 64 alone, so the error shows that they share one counter. Every count is 1, so
  // each array holds just the next level.
  for (int i = 0; i <= kMaxAMFNesting; ++i)
    arrays = arrays + (i % 2 ? Bytes{0x0A, 0, 0, 0, 1} : Bytes{0x08, 0, 0, 0, 1, 0, 1, 'y'});
  arrays = arrays + Bytes{0x05};
  AMF a = newAMFDecoder(arrays);
  EXPECT_EQ(a.decodeObject().second, ErrAMFNesting);
}

TEST(AMFBuffer, ReadByteAndUnread) {
  Bytes in = {7, 8};
  AMF a = newAMFDecoder(in);
  EXPECT_TRUE(a.UnreadByte()) << "nothing read yet";
  EXPECT_EQ(a.ReadByte(), (std::pair<std::uint8_t, Error>(7, Error())));
  EXPECT_FALSE(a.UnreadByte());
  // The first UnreadByte cleared canUnread_ and put the position back to 0, so there is nothing
  // more to give back.
  EXPECT_TRUE(a.UnreadByte()) << "only once";
  EXPECT_EQ(a.ReadByte().first, 7);
  EXPECT_EQ(a.ReadByte().first, 8);
  auto [b, err] = a.ReadByte();
  EXPECT_EQ(err, ErrAMFEOF);
  EXPECT_EQ(a.Len(), 0u);
  // The emptied buffer takes writes from the start.
  a.WriteByte(1);
  EXPECT_EQ(bytesOf(a), Bytes{1});
}

TEST(AMFBuffer, ReadBytesShortfall) {
  Bytes in = {1, 2, 3};
  AMF a = newAMFDecoder(in);
  auto [s, err] = a.readBytes(5);
  // The three bytes are consumed before the message is built, so it says 0 unread and not 3, while
  // the slice still carries them.
  EXPECT_EQ(std::string(err.Text()), "not enough bytes,0/5");
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(a.Len(), 0u);
}

TEST(AMFBuffer, DecoderDoesNotTouchItsInputWhenWritten) {
  Bytes in = {0x05};
  AMF a = newAMFDecoder(in);
  // The write first copies the borrowed byte into the decoder's own buffer and appends there, so
  // in keeps its single byte. Decoding then goes on in the copy and finds both values.
  a.WriteByte(0x06);
  EXPECT_EQ(in, Bytes{0x05});
  EXPECT_EQ(bytesOf(a), (Bytes{0x05, 0x06}));
  EXPECT_TRUE(a.decodeObject().first.IsNull());
  EXPECT_EQ(a.decodeObject().first, AMFObject("Undefined"));
}

TEST(AMFEncode, Writers) {
  struct Case {
    std::string name;
    // std::function gives the lambdas, which all have different types, one type to be stored under
    // in the array.
    std::function<Error(AMF&)> write;
    Bytes want;
  } cases[] = {
      {"number 100", [](AMF& a) { return a.writeNumber(100); }, {0x00, 0x40, 0x59, 0, 0, 0, 0, 0, 0}},
      {"bool true", [](AMF& a) { return a.writeBool(true); }, {0x01, 0x01}},
      {"bool false", [](AMF& a) { return a.writeBool(false); }, {0x01, 0x00}},
      {"string", [](AMF& a) { return a.writeString("abc"); }, {0x02, 0x00, 0x03, 'a', 'b', 'c'}},
      {"empty string", [](AMF& a) { return a.writeString(""); }, {0x02, 0x00, 0x00}},
      {"null", [](AMF& a) { return a.writeNull(); }, {0x05}},
      {"object marker", [](AMF& a) { return a.writeObject(); }, {0x03}},
      {"key", [](AMF& a) { return a.writeKey("k"); }, {0x00, 0x01, 'k'}},
      {"size16", [](AMF& a) { return a.writeSize16(0x1234); }, {0x12, 0x34}},
      {"object string", [](AMF& a) { return a.writeObjectString("a", "b"); }, {0x00, 0x01, 'a', 0x02, 0x00, 0x01, 'b'}},
      {"object bool", [](AMF& a) { return a.writeObjectBool("k", true); }, {0x00, 0x01, 'k', 0x01, 0x01}},
      {"object number",
       [](AMF& a) { return a.writeObjectNumber("n", 1); },
       {0x00, 0x01, 'n', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"object end", [](AMF& a) { return a.writeObjectEnd(); }, {0x00, 0x00, 0x09}},
      {"empty encodeObject", [](AMF& a) { return a.encodeObject(AMFObjects()); }, {0x03, 0x00, 0x00, 0x09}},
      {"encodeObject k=true",
       [](AMF& a) {
         return a.encodeObject(obj({{"k", AMFObject(true)}}));
       },
       {0x03, 0x00, 0x01, 0x6B, 0x01, 0x01, 0x00, 0x00, 0x09}},
      {"encodeObject leaves out objects, lists, dates and nothing",
       [](AMF& a) {
         // The map is walked in the order d, l, n, s, z, and only s has a kind that encodeObject
         // writes. The others leave no trace, not even their key.
         return a.encodeObject(obj({{"n", AMFObject(obj({{"x", AMFObject(1.0)}}))},
                                    {"l", AMFObject(AMFArray{AMFObject(1.0)})},
                                    {"d", AMFObject(AMFDate{5})},
                                    {"z", AMFObject()},
                                    {"s", AMFObject("v")}}));
       },
       {0x03, 0x00, 0x01, 's', 0x02, 0x00, 0x01, 'v', 0x00, 0x00, 0x09}},
      {"EncodeNestedObject writes objects and strict arrays",
       [](AMF& a) {
         // The entries go out in the order l, o, z whatever the order here. The std::uint8_t 4 is
         // widened to the double 4.0, whose bytes start with 0x40, 0x10, and the date becomes the
         // null marker 0x05.
         return a.EncodeNestedObject(obj({{"l", AMFObject(AMFArray{AMFObject("x"), AMFObject(true)})},
                                          {"o", AMFObject(obj({{"n", AMFObject(std::uint8_t{4})}}))},
                                          {"z", AMFObject(AMFDate{5})}}));
       },
       {0x03, 0x00, 0x01, 'l',  0x0A, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01, 'x', 0x01,
        0x01, 0x00, 0x01, 'o',  0x03, 0x00, 0x01, 'n',  0x00, 0x40, 0x10, 0,    0,   0,
        0,    0,    0,    0x00, 0x00, 0x09, 0x00, 0x01, 'z',  0x05, 0x00, 0x00, 0x09}},
  };
  for (const auto& c : cases) {
    AMF a = newAMFEncoder();
    EXPECT_FALSE(c.write(a)) << c.name;
    EXPECT_EQ(bytesOf(a), c.want) << c.name;
  }
}

TEST(AMFEncode, NumbersOfEveryKindAreAMFNumbers) {
  // The signed kinds hold -3, so that a sign lost on the way to double would be noticed.
  std::vector<AMFObject> values = {AMFObject(std::int8_t{-3}),
                                   AMFObject(std::int16_t{-3}),
                                   AMFObject(std::int32_t{-3}),
                                   AMFObject(std::int64_t{-3}),
                                   AMFObject(std::uint8_t{3}),
                                   AMFObject(std::uint16_t{3}),
                                   AMFObject(std::uint32_t{3}),
                                   AMFObject(std::uint64_t{3}),
                                   AMFObject(3.0f),
                                   AMFObject(3.0)};
  for (const auto& v : values) {
    AMF a = newAMFEncoder();
    ASSERT_FALSE(a.encodeObject(obj({{"n", v}})));
    // Reads straight from the buffer inside a, which therefore must not be written to or destroyed
    // while back is in use.
    AMF back = newAMFDecoder(a.Bytes());
    auto [o, err] = back.readObject();
    ASSERT_FALSE(err);
    // Whatever kind went in, the decoder gives back a double, so asking for any other kind would
    // yield a null pointer.
    const double* n = o.at("n").Get<double>();
    ASSERT_NE(n, nullptr);
    // The magnitude is compared here and the sign on the next line, which lets the same checks
    // serve the signed and unsigned kinds.
    EXPECT_EQ(std::abs(*n), 3.0) << v.value.index();
    EXPECT_EQ(*n < 0, v.Number() < 0);
  }
}

// What EncodeValue writes decodes to the same value, however it nests, and a
// nesting deeper than the decoder takes is refused, not written.
TEST(AMFEncode, NestedValuesRoundTripWithinTheNestingBound) {
  // The numbers are given as doubles on purpose: equality also compares the kind held, so an
  // integer 4 would come back as 4.0 and count as different. The empty array covers a count of
  // zero.
  AMFObject v(obj({{"fourCcList", AMFObject(AMFArray{AMFObject("hvc1"), AMFObject("av01")})},
                   {"videoFourCcInfoMap", AMFObject(obj({{"hvc1", AMFObject(4.0)}, {"*", AMFObject(4.0)}}))},
                   {"empty", AMFObject(AMFArray{})}}));
  AMF a = newAMFEncoder();
  ASSERT_FALSE(a.EncodeValue(v));
  AMF back = newAMFDecoder(a.Bytes());
  auto [got, err] = back.decodeObject();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, v);
  EXPECT_EQ(back.Len(), 0u);

  AMFObject deep(1.0);
  // Wraps the number in 65 arrays. EncodeValue enters 64 of them and refuses the innermost one.
  for (int i = 0; i < kMaxAMFNesting + 1; ++i) deep = AMFObject(AMFArray{deep});
  AMF d = newAMFEncoder();
  EXPECT_EQ(d.EncodeValue(deep), ErrAMFNesting);
}

TEST(AMFEncode, RoundTripOfAConnectResponse) {
  AMFObjects props = obj({{"fmsVer", AMFObject("velotrix/1.0")},
                          {"capabilities", AMFObject(31.0)},
                          {"code", AMFObject("NetConnection.Connect.Success")},
                          {"flag", AMFObject(false)}});
  // The four values are written back to back with no separator; the decoder finds each boundary
  // from the markers, lengths and end marker alone.
  AMF a = newAMFEncoder();
  a.writeString("_result");
  a.writeNumber(1);
  a.encodeObject(props);
  a.encodeObject(AMFObjects());
  Bytes wire = bytesOf(a);
  AMF r = newAMFDecoder(wire);
  EXPECT_EQ(r.decodeObject().first, AMFObject("_result"));
  EXPECT_EQ(r.decodeObject().first, AMFObject(1.0));
  // The order in which props lists its entries does not matter: both sides are sorted maps by the
  // time they are compared.
  EXPECT_EQ(r.decodeObject().first, AMFObject(props));
  EXPECT_EQ(r.decodeObject().first, AMFObject(AMFObjects()));
  EXPECT_EQ(r.Len(), 0u);
}

TEST(AMFEncode, LongTextAndKeys) {
  // Longer than the 65535 bytes a 16-bit length can state, so it forces the long-string form for
  // text and the refusal for keys.
  std::string big(70000, 'z');
  AMF a = newAMFEncoder();
  EXPECT_FALSE(a.writeString(big));
  Bytes head(a.Bytes().begin(), a.Bytes().begin() + 5);
  // The long-string marker followed by the length in four bytes: 70000 is 0x00011170.
  EXPECT_EQ(head, (Bytes{0x0C, 0x00, 0x01, 0x11, 0x70}));
  AMF r = newAMFDecoder(a.Bytes());
  EXPECT_EQ(r.decodeObject(), (std::pair<AMFObject, Error>(AMFObject(big), Error())));

  AMF k = newAMFEncoder();
  EXPECT_EQ(k.writeKey(big), ErrAMFKeyTooLong);
  // Not even the length was written, because the size check comes first.
  EXPECT_EQ(k.Len(), 0u);
  // A key that cannot be written stops encodeObject, which still closes the object.
  AMF o = newAMFEncoder();
  EXPECT_EQ(o.encodeObject(obj({{big, AMFObject(true)}})), ErrAMFKeyTooLong);
  // Only the object marker and the end remain, since the refused key also kept its value from
  // being written.
  EXPECT_EQ(bytesOf(o), (Bytes{0x03, 0x00, 0x00, 0x09}));
}

TEST(AMFObjectsHelpers, DecodeAMFObject) {
  AMFObject v(obj({{"app", AMFObject("live")}}));
  EXPECT_EQ(DecodeAMFObject(v, "app"), AMFObject("live"));
  EXPECT_TRUE(DecodeAMFObject(v, "tcUrl").IsNull());
  // The value is the text "app" and not an object, so there is nothing to look the key up in, even
  // though the text matches it.
  EXPECT_TRUE(DecodeAMFObject(AMFObject("app"), "app").IsNull());
  EXPECT_TRUE(newAMFObjects().empty());
}

}  // namespace
}  // namespace halvec::rtmp
