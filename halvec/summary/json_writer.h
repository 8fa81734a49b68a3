#pragma once
// A writer of compact JSON text: values, keys and brackets in the order they
// are given, commas put where they belong.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvec {

class JSONWriter {
 public:
  std::string out;

  // A key of the object being written; its value comes next.
  void Key(std::string_view k);
  // Opens ('{' or '[') and closes ('}' or ']') an object or an array.
  void Open(char c);
  void Close(char c);
  void Null();
  void UInt(std::uint64_t v);
  void Int(std::int64_t v);
  // The shortest text that reads back as v; NaN and infinity become 0.
  void Float(double v);
  // A string; bytes that are not valid UTF-8 become U+FFFD.
  void String(std::string_view s);

 private:
  void comma();
  void value(std::string_view v);
  void escape(std::string_view s);

  bool fresh_ = true;  // nothing written yet at this level: no comma before the next item
};

}  // namespace halvec
