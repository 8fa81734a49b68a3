#pragma once
// AMF0: the value encoding of RTMP command messages. `AMF` is a byte buffer with
// a read position: readers consume values from the front, writers append.
// Readers never throw and never read past the buffer; every shortfall is an error.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/pool/slice.h"

namespace halvec::rtmp {

struct AMFObject;
// AMF0 objects and ECMA arrays. Keys are kept sorted so that encoded bytes are
// reproducible; the wire does not care about the order.
using AMFObjects = std::map<std::string, AMFObject, std::less<>>;
using AMFArray = std::vector<AMFObject>;

// A decoded AMF0 date: the raw bit pattern of its double, not its value.
struct AMFDate {
  std::uint64_t Value = 0;
  friend bool operator==(const AMFDate&, const AMFDate&) = default;
};

// One value. Decoding yields nothing (null), double, bool, text, AMFObjects,
// AMFArray or AMFDate; the integer and float kinds exist for values the server
// encodes, which go out as AMF0 numbers.
struct AMFObject {
  using Value =
      std::variant<std::monostate, double, bool, std::string, AMFObjects, AMFArray, AMFDate, std::int8_t, std::int16_t,
                   std::int32_t, std::int64_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float>;
  Value value;

  AMFObject() = default;
  AMFObject(const char* s) : value(std::string(s)) {}
  AMFObject(std::string_view s) : value(std::string(s)) {}
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AMFObject> && std::is_constructible_v<Value, T&&> &&
           !std::is_pointer_v<std::remove_cvref_t<T>>) AMFObject(T&& v)
      : value(std::forward<T>(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(value); }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* Get() {
    return std::get_if<T>(&value);
  }
  // True for every integer and floating kind (AMF0 numbers).
  bool IsNumber() const;
  // The value of a number of any kind as a double (see IsNumber); 0 otherwise.
  double Number() const;

  friend bool operator==(const AMFObject&, const AMFObject&) = default;
};

// Objects and arrays deeper than this are refused: a peer could otherwise nest
// them until the decoder runs out of stack.
inline constexpr int kMaxAMFNesting = 64;

inline const Error ErrAMFEOF = Error::New("EOF");
inline const Error ErrAMFUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrAMFNesting = Error::New("amf0 nesting too deep");
inline const Error ErrAMFKeyTooLong = Error::New("amf0 key too long");

// AMF0 type markers.
namespace amf0 {
inline constexpr std::uint8_t kNumber = 0x00, kBoolean = 0x01, kString = 0x02, kObject = 0x03, kMovieClip = 0x04,
                              kNullMarker = 0x05, kUndefined = 0x06, kReference = 0x07, kEcmaArray = 0x08,
                              kObjectEnd = 0x09, kStrictArray = 0x0A, kDate = 0x0B, kLongString = 0x0C,
                              kUnsupported = 0x0D, kRecordSet = 0x0E, kXmlDocument = 0x0F, kTypedObject = 0x10,
                              kAvmPlusObject = 0x11;
}

// An empty key followed by the object-end marker.
inline constexpr std::uint8_t END_OBJ[3] = {0x00, 0x00, 0x09};

class AMF {
 public:
  AMF() = default;
  // Reads over `bytes` without copying them; they must outlive the reader. The
  // first write copies them into a buffer of its own.
  explicit AMF(std::span<const std::uint8_t> bytes) : view_(bytes.data()), viewLen_(bytes.size()) {}

  // The byte buffer.
  std::size_t Len() const { return size() - pos_; }  // unread bytes
  // One byte; from an empty buffer: the buffer is emptied completely and ErrAMFEOF.
  std::pair<std::uint8_t, Error> ReadByte();
  // Gives the byte read last back, once.
  Error UnreadByte();
  // Copies up to out.size() unread bytes; returns how many (ErrAMFEOF when none
  // are left and out is not empty).
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> out);
  void Write(std::span<const std::uint8_t> b);
  void WriteByte(std::uint8_t b);
  void WriteText(std::string_view s);
  void Reset();
  // The unread contents.
  std::span<const std::uint8_t> Bytes() const { return {data() + pos_, Len()}; }

  // Readers. Each typed reader takes one byte as the marker without checking it.
  std::pair<AMFObject, Error> decodeObject();
  std::pair<double, Error> readNumber();
  std::pair<bool, Error> readBool();
  std::pair<std::string, Error> readString();
  std::pair<std::string, Error> readLongString();
  std::pair<AMFObjects, Error> readObject();
  std::pair<AMFObjects, Error> readECMAArray();
  std::pair<AMFArray, Error> readStrictArray();
  std::pair<std::uint64_t, Error> readDate();
  Error readNull();
  std::pair<std::string, Error> readString1();  // a key: 16-bit length and bytes, no marker
  std::pair<std::uint32_t, Error> readSize();
  std::pair<std::uint16_t, Error> readSize16();
  // n bytes in a pooled buffer; when fewer are left, what there was and
  // "not enough bytes,<unread>/<n>".
  std::pair<Slice, Error> readBytes(std::size_t n);

  // Writers (an in-memory buffer: they fail only where noted).
  Error writeNumber(double x);
  Error writeBool(bool b);
  // Text over 65 535 bytes has no 16-bit length: it goes out as a long string.
  Error writeString(std::string_view s);
  Error writeNull();
  Error writeObject();
  // Fails with ErrAMFKeyTooLong, writing nothing, for keys over 65 535 bytes.
  Error writeKey(std::string_view k);
  Error writeSize16(std::uint16_t n);
  Error writeObjectString(std::string_view k, std::string_view s);
  Error writeObjectBool(std::string_view k, bool b);
  Error writeObjectNumber(std::string_view k, double x);
  Error writeObjectEnd();
  // A whole object of text, boolean and numeric entries; others are left out.
  Error encodeObject(const AMFObjects& objects);
  // Any value: text, boolean, number, object and strict array (their entries
  // alike, to kMaxAMFNesting levels), null for nothing; a date goes out as null.
  Error EncodeValue(const AMFObject& value);
  // An object whose entries may be of any kind EncodeValue writes.
  Error EncodeNestedObject(const AMFObjects& objects);

 private:
  const std::uint8_t* data() const { return owned_ ? buf_.data() : view_; }
  std::size_t size() const { return owned_ ? buf_.size() : viewLen_; }
  void own();
  std::pair<AMFObjects, Error> readPairs(std::uint64_t limit);
  std::pair<std::string, Error> readText(std::size_t n);
  Error readFull(std::span<std::uint8_t> out);

  std::vector<std::uint8_t> buf_;
  const std::uint8_t* view_ = nullptr;
  std::size_t viewLen_ = 0;
  bool owned_ = false;
  std::size_t pos_ = 0;
  bool canUnread_ = false;
  int depth_ = 0;       // objects and arrays being decoded
  int writeDepth_ = 0;  // objects and arrays being encoded by EncodeValue
};

// An AMF for writing; the finished bytes are Bytes().
AMF newAMFEncoder();
// An AMF reading over `bytes` (which must outlive it).
AMF newAMFDecoder(std::span<const std::uint8_t> bytes);
AMFObjects newAMFObjects();
// The entry `key` of value when value holds an object that has it; otherwise nothing.
AMFObject DecodeAMFObject(const AMFObject& value, std::string_view key);

}  // namespace halvec::rtmp
