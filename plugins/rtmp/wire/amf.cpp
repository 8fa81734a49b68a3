/*
 * Decodes and encodes AMF0 values over one byte buffer with a read position. decodeObject peeks at
 * the marker and picks the typed reader; the readers for objects and arrays call decodeObject
 * again for their entries, with depth_ bounding the recursion. A decoder starts on a borrowed
 * view, and the first write or a Reset moves it to the owned vector. Failures travel as the second
 * half of a pair, beside whatever was decoded before them. The writers append big-endian bytes,
 * and EncodeValue recurses in the same way under writeDepth_.
 */
#include "plugins/rtmp/wire/amf.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "halvec/base/logger.h"

namespace halvec::rtmp {

namespace {

// Callers pass Len() after consuming what there was, so the first figure comes out as 0: asking
// for 5 bytes with 2 left reports "not enough bytes,0/5".
Error notEnough(std::size_t unread, std::size_t n) {
  return Error::New(fmt::format("not enough bytes,{}/{}", unread, n));
}

// Moves the earlier bytes up by eight bits for each new one, so {0x01, 0x00} gives 256. The result
// holds eight bytes at most; callers here pass two, four or eight.
std::uint64_t bigEndian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

// Raises the nesting depth for one object or array while it is decoded.
class NestGuard {
 public:
  // Counts the level before TooDeep is asked, and the destructor takes it back on every return
  // path, the refused one included.
  explicit NestGuard(int& depth) : depth_(depth) { ++depth_; }
  ~NestGuard() { --depth_; }
  // The count already includes this level, so level 64 passes and level 65 is refused.
  bool TooDeep() const { return depth_ > kMaxAMFNesting; }

 private:
  int& depth_;
};

const char* unsupportedLine(std::uint8_t marker) {
  switch (marker) {
    case amf0::kMovieClip:
      return "This type is not supported and is reserved for future use.(AMF0_MOVIECLIP)";
    case amf0::kReference:
      return "reference-type.(AMF0_REFERENCE)";
    case amf0::kUnsupported:
      return "If a type cannot be serialized a special unsupported marker can be used in place of the "
             "type.(AMF0_UNSUPPORTED)";
    case amf0::kRecordSet:
      return "This type is not supported and is reserved for future use.(AMF0_RECORDSET)";
    case amf0::kTypedObject:
      return "If a strongly typed object has an alias registered for its class then the type name will also be "
             "serialized. Typed objects are considered complex types and reoccurring instances can be sent by "
             "reference.(AMF0_TYPED_OBJECT)";
    case amf0::kAvmPlusObject:
      return "AMF0_AVMPLUS_OBJECT";
    default:
      return "Unkonw type.";
  }
}

}  // namespace

bool AMFObject::IsNumber() const {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // bool counts as arithmetic in C++, but it has an AMF0 marker of its own and must not be
        // taken for a number.
        return std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
      },
      value);
}

double AMFObject::Number() const {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        // Has to be decided at compile time: the cast would not compile for the text, map and
        // array alternatives.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return 0;
        }
      },
      value);
}

// ---- the byte buffer ----

void AMF::own() {
  if (owned_) return;
  // Copies the bytes already read as well, so pos_ still points at the same unread byte
  // afterwards.
  buf_.assign(view_, view_ + viewLen_);
  owned_ = true;
  view_ = nullptr;
  viewLen_ = 0;
}

std::pair<std::uint8_t, Error> AMF::ReadByte() {
  if (Len() == 0) {
    // Drops the consumed bytes and any borrowed view, so that later writes start at offset 0 of
    // the owned buffer.
    Reset();
    return {0, ErrAMFEOF};
  }
  // Read, the block readers, the writers and Reset clear this again, so a byte can be given back
  // only straight after ReadByte.
  canUnread_ = true;
  return {data()[pos_++], Error()};
}

Error AMF::UnreadByte() {
  if (!canUnread_ || pos_ == 0) return Error::New("AMF.UnreadByte: previous operation was not a successful ReadByte");
  canUnread_ = false;
  --pos_;
  return Error();
}

std::pair<std::size_t, Error> AMF::Read(std::span<std::uint8_t> out) {
  canUnread_ = false;
  if (Len() == 0) {
    Reset();
    // An empty span asks for nothing and succeeds even at the end, although the buffer has been
    // reset by then.
    return {0, out.empty() ? Error() : ErrAMFEOF};
  }
  std::size_t n = std::min(out.size(), Len());
  std::memcpy(out.data(), data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

void AMF::Write(std::span<const std::uint8_t> b) {
  // Must come before the insert: while the view is in use, data() and size() ignore buf_, and the
  // new bytes would not be seen.
  own();
  canUnread_ = false;
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void AMF::WriteByte(std::uint8_t b) {
  own();
  canUnread_ = false;
  buf_.push_back(b);
}

void AMF::WriteText(std::string_view s) { Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

void AMF::Reset() {
  buf_.clear();
  owned_ = true;
  view_ = nullptr;
  viewLen_ = 0;
  pos_ = 0;
  canUnread_ = false;
}

// Unlike Read, treats a partly filled span as a failure and never resets the buffer. With nothing
// left it gives ErrAMFEOF; with 2 of 8 bytes left it consumes both and gives ErrAMFUnexpectedEOF.
Error AMF::readFull(std::span<std::uint8_t> out) {
  if (out.empty()) return Error();
  if (Len() == 0) return ErrAMFEOF;
  std::size_t n = std::min(out.size(), Len());
  std::memcpy(out.data(), data() + pos_, n);
  pos_ += n;
  canUnread_ = false;
  return n == out.size() ? Error() : ErrAMFUnexpectedEOF;
}

// ---- readers ----

std::pair<Slice, Error> AMF::readBytes(std::size_t n) {
  Slice s = GetSlice(n);
  std::size_t got = std::min(n, Len());
  if (got) std::memcpy(s.data(), data() + pos_, got);
  pos_ += got;
  canUnread_ = false;
  if (got < n) {
    // The slice was requested for n bytes, so it is cut to the part that was filled.
    s.resize(got);
    return {std::move(s), notEnough(Len(), n)};
  }
  return {std::move(s), Error()};
}

std::pair<std::uint32_t, Error> AMF::readSize() {
  auto [b, err] = readBytes(4);
  if (err) return {0, err};
  return {static_cast<std::uint32_t>(bigEndian(b.Span())), Error()};
}

std::pair<std::uint16_t, Error> AMF::readSize16() {
  auto [b, err] = readBytes(2);
  if (err) return {0, err};
  return {static_cast<std::uint16_t>(bigEndian(b.Span())), Error()};
}

// Text of n bytes straight from the buffer; a shortfall consumes what there is,
// like readBytes, and reports it the same way.
std::pair<std::string, Error> AMF::readText(std::size_t n) {
  std::size_t got = std::min(n, Len());
  std::string s(reinterpret_cast<const char*>(data() + pos_), got);
  pos_ += got;
  canUnread_ = false;
  if (got < n) return {std::move(s), notEnough(Len(), n)};
  return {std::move(s), Error()};
}

std::pair<std::string, Error> AMF::readString1() {
  auto [n, err] = readSize16();
  if (err) return {std::string(), err};
  return readText(n);
}

std::pair<std::string, Error> AMF::readString() {
  // The result for the marker byte can be dropped: at the end of the data the length read that
  // follows fails too and reports the shortfall.
  ReadByte();
  return readString1();
}

std::pair<std::string, Error> AMF::readLongString() {
  ReadByte();
  auto [n, err] = readSize();
  if (err) return {std::string(), err};
  return readText(n);
}

std::pair<double, Error> AMF::readNumber() {
  ReadByte();
  std::uint8_t b[8];
  if (Error err = readFull(b)) return {0, err};
  // The eight bytes are the bit pattern of the double, so they are reinterpreted, not converted:
  // 0x3FF0000000000000 becomes 1.0.
  return {std::bit_cast<double>(bigEndian(b)), Error()};
}

std::pair<bool, Error> AMF::readBool() {
  ReadByte();
  auto [b, err] = ReadByte();
  if (err) return {false, err};
  // Only 1 means true; a byte of 2 decodes as false without an error.
  return {b == 1, Error()};
}

std::pair<std::uint64_t, Error> AMF::readDate() {
  ReadByte();
  std::uint64_t v = 0;
  {
    auto [b, err] = readBytes(8);
    // A failure here needs no return of its own: the short read has used up the buffer, so the
    // zone read below fails as well and supplies the error, with v still 0.
    if (!err) v = bigEndian(b.Span());
  }
  auto [zone, err] = readBytes(2);  // the time-zone field, unused by AMF0 readers
  if (err) return {v, err};
  return {v, Error()};
}

Error AMF::readNull() { return ReadByte().second; }

// Reads key and value pairs until the end marker, a failure or the limit. Entries read before a
// failure are returned with the error.
std::pair<AMFObjects, Error> AMF::readPairs(std::uint64_t limit) {
  AMFObjects out;
  for (std::uint64_t i = 0; i < limit; ++i) {
    auto [key, kerr] = readString1();
    if (kerr) return {std::move(out), kerr};
    auto [value, verr] = decodeObject();
    if (verr) return {std::move(out), verr};
    // decodeObject turns the object-end marker into the text "ObjectEnd", so the end shows up here
    // as that text under an empty key.
    if (key.empty()) {
      if (const auto* s = value.Get<std::string>(); s && *s == "ObjectEnd") return {std::move(out), Error()};
    }
    // A repeated key replaces the earlier value.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return {std::move(out), Error()};
}

std::pair<AMFObjects, Error> AMF::readObject() {
  NestGuard nest(depth_);
  if (nest.TooDeep()) return {AMFObjects(), ErrAMFNesting};
  ReadByte();
  // Objects carry no count. The loop still ends, because each round takes at least the two bytes
  // of a key length or fails.
  return readPairs(UINT64_MAX);
}

std::pair<AMFObjects, Error> AMF::readECMAArray() {
  NestGuard nest(depth_);
  if (nest.TooDeep()) return {AMFObjects(), ErrAMFNesting};
  ReadByte();
  auto [count, cerr] = readSize();
  if (cerr) return {AMFObjects(), cerr};
  return readPairs(count);
}

std::pair<AMFArray, Error> AMF::readStrictArray() {
  NestGuard nest(depth_);
  if (nest.TooDeep()) return {AMFArray(), ErrAMFNesting};
  ReadByte();
  auto [count, cerr] = readSize();
  AMFArray out;
  if (cerr) return {std::move(out), cerr};
  // No reserve by count: the count comes from the peer, the values must be there.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto [value, err] = decodeObject();
    if (err) return {std::move(out), err};
    out.push_back(std::move(value));
  }
  return {std::move(out), Error()};
}

// Dispatches on the marker without consuming it, because the typed readers skip it themselves. An
// unsupported marker therefore stays unread when the error is returned.
std::pair<AMFObject, Error> AMF::decodeObject() {
  if (Len() == 0) return {AMFObject(), Error::New(fmt::format("no enough bytes, {}/{}", 0, 1))};
  auto [marker, _] = ReadByte();
  UnreadByte();

  // Keeps the partial value next to the error, such as the entries of an object that was cut
  // short.
  auto wrap = [](auto result) {
    return std::pair<AMFObject, Error>(AMFObject(std::move(result.first)), result.second);
  };
  switch (marker) {
    case amf0::kNumber:
      return wrap(readNumber());
    case amf0::kBoolean:
      return wrap(readBool());
    case amf0::kString:
      return wrap(readString());
    case amf0::kObject:
      return wrap(readObject());
    case amf0::kNullMarker:
      ReadByte();
      return {AMFObject(), Error()};
    case amf0::kUndefined:
      ReadByte();
      return {AMFObject("Undefined"), Error()};
    case amf0::kEcmaArray:
      return wrap(readECMAArray());
    case amf0::kObjectEnd:
      ReadByte();
      // readPairs looks for exactly this text, so the two have to change together.
      return {AMFObject("ObjectEnd"), Error()};
    case amf0::kStrictArray:
      return wrap(readStrictArray());
    case amf0::kDate: {
      auto [v, err] = readDate();
      // Wrapped in AMFDate, since a bare std::uint64_t would become a number in the variant.
      return {AMFObject(AMFDate{v}), err};
    }
    case amf0::kLongString:
    case amf0::kXmlDocument:
      return wrap(readLongString());
    default:
      Log("{}", unsupportedLine(marker));
      return {AMFObject(), Error::New(fmt::format("Unsupported type {}", marker))};
  }
}

// ---- writers ----

Error AMF::writeNumber(double x) {
  WriteByte(amf0::kNumber);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // Most significant byte first: 100.0 has the bits 0x4059000000000000 and goes out as 0x40, 0x59
  // and six zero bytes.
  for (int shift = 56; shift >= 0; shift -= 8) WriteByte(static_cast<std::uint8_t>(bits >> shift));
  return Error();
}

Error AMF::writeBool(bool b) {
  WriteByte(amf0::kBoolean);
  WriteByte(b ? 1 : 0);
  return Error();
}

Error AMF::writeString(std::string_view s) {
  if (s.size() > 0xFFFF) {
    WriteByte(amf0::kLongString);
    auto n = static_cast<std::uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) WriteByte(static_cast<std::uint8_t>(n >> shift));
    WriteText(s);
    return Error();
  }
  WriteByte(amf0::kString);
  writeSize16(static_cast<std::uint16_t>(s.size()));
  WriteText(s);
  return Error();
}

Error AMF::writeNull() {
  WriteByte(amf0::kNullMarker);
  return Error();
}

Error AMF::writeObject() {
  WriteByte(amf0::kObject);
  return Error();
}

Error AMF::writeKey(std::string_view k) {
  // Checked before the first write, so a refused key leaves the buffer as it was.
  if (k.size() > 0xFFFF) return ErrAMFKeyTooLong;
  writeSize16(static_cast<std::uint16_t>(k.size()));
  WriteText(k);
  return Error();
}

Error AMF::writeSize16(std::uint16_t n) {
  WriteByte(static_cast<std::uint8_t>(n >> 8));
  WriteByte(static_cast<std::uint8_t>(n));
  return Error();
}

Error AMF::writeObjectString(std::string_view k, std::string_view s) {
  if (Error err = writeKey(k)) return err;
  return writeString(s);
}

Error AMF::writeObjectBool(std::string_view k, bool b) {
  if (Error err = writeKey(k)) return err;
  return writeBool(b);
}

Error AMF::writeObjectNumber(std::string_view k, double x) {
  if (Error err = writeKey(k)) return err;
  return writeNumber(x);
}

Error AMF::writeObjectEnd() {
  Write(END_OBJ);
  return Error();
}

Error AMF::encodeObject(const AMFObjects& objects) {
  writeObject();
  Error result;
  for (const auto& [key, value] : objects) {
    // Stays empty for the kinds that no branch handles, so neither their key nor their value is
    // written and the loop goes on.
    Error err;
    if (const auto* s = value.Get<std::string>()) {
      err = writeObjectString(key, *s);
    } else if (const auto* b = value.Get<bool>()) {
      err = writeObjectBool(key, *b);
    } else if (value.IsNumber()) {
      err = writeObjectNumber(key, value.Number());
    }
    if (err) {
      result = err;
      break;
    }
  }
  // Written after a failure too, so the object is still closed.
  writeObjectEnd();
  return result;
}

Error AMF::EncodeValue(const AMFObject& value) {
  if (const auto* s = value.Get<std::string>()) return writeString(*s);
  if (const auto* b = value.Get<bool>()) return writeBool(*b);
  if (value.IsNumber()) return writeNumber(value.Number());
  const auto* object = value.Get<AMFObjects>();
  const auto* array = value.Get<AMFArray>();
  if (!object && !array) return writeNull();
  // Compared before the increment, so 64 levels are written and the 65th is refused, the same
  // bound as in decodeObject.
  if (writeDepth_ >= kMaxAMFNesting) return ErrAMFNesting;
  ++writeDepth_;
  Error err;
  if (object) {
    err = EncodeNestedObject(*object);
  } else {
    WriteByte(amf0::kStrictArray);
    const auto n = static_cast<std::uint32_t>(array->size());
    for (int shift = 24; shift >= 0; shift -= 8) WriteByte(static_cast<std::uint8_t>(n >> shift));
    for (const AMFObject& v : *array) {
      // Breaks instead of returning, so that writeDepth_ is lowered again below.
      if ((err = EncodeValue(v))) break;
    }
  }
  --writeDepth_;
  return err;
}

Error AMF::EncodeNestedObject(const AMFObjects& objects) {
  writeObject();
  Error result;
  for (const auto& [key, value] : objects) {
    if ((result = writeKey(key))) break;
    if ((result = EncodeValue(value))) break;
  }
  writeObjectEnd();
  return result;
}

AMF newAMFEncoder() {
  AMF a;
  // Switches to the owned buffer at once, which leaves own() nothing to copy on the first write.
  a.Reset();
  return a;
}

AMF newAMFDecoder(std::span<const std::uint8_t> bytes) { return AMF(bytes); }

AMFObjects newAMFObjects() { return AMFObjects(); }

// The transparent comparator of AMFObjects lets find take the string_view without building a
// string. A missing key and an entry holding null give the same result.
AMFObject DecodeAMFObject(const AMFObject& value, std::string_view key) {
  const auto* obj = value.Get<AMFObjects>();
  if (!obj) return AMFObject();
  auto it = obj->find(key);
  if (it == obj->end()) return AMFObject();
  return it->second;
}

}  // namespace halvec::rtmp
