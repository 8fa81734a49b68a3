// FromJSON: every record is read as its field table describes it, from the
// text that cluster edges send, so every value is checked before it is kept.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "halvec/summary/rfc3339.h"
#include "halvec/summary/summary_fields.h"
#include "halvec/summary/summary_json.h"

namespace halvec {

namespace {

using json = nlohmann::json;
using summary::Kind;

// Thrown inside the decoder only and turned into an Error by FromJSON.
struct DecodeFailure {
  std::string text;
};

// Ends the decode by throwing, so a reader that gets past its check may use v as the wanted type.
// With path "ServerSummary.Address" and want "string", the number 5 gives "json: cannot unmarshal
// number into ServerSummary.Address of type string".
[[noreturn]] void wrongType(const json& v, std::string_view path, std::string_view want) {
  throw DecodeFailure{fmt::format("json: cannot unmarshal {} into {} of type {}", v.type_name(), path, want)};
}

// The value under key, or none when it is missing or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into the parsed document and owns nothing, so it is good only while FromJSON's j lives.
  return &*it;
}

std::string join(std::string_view path, std::string_view key) { return fmt::format("{}.{}", path, key); }

template <typename T>
void readUnsigned(const json& obj, const char* key, std::string_view path, T& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // The reader keeps non-negative integers as unsigned, negative ones as signed.
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
    wrongType(*v, join(path, key), "unsigned integer");
  std::uint64_t n = v->get<std::uint64_t>();
  // n is compared at 64 bits, before the cast could cut it: for an 8-bit field 255 passes, while
  // 256 is refused as "8-bit unsigned" where the cast would have made it 0.
  if (n > std::numeric_limits<T>::max()) wrongType(*v, join(path, key), fmt::format("{}-bit unsigned", sizeof(T) * 8));
  out = static_cast<T>(n);
}

void readSigned(const json& obj, const char* key, std::string_view path, std::int64_t& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
  // refused; 9223372036854775807 is the largest accepted.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    wrongType(*v, join(path, key), "integer");
  out = v->get<std::int64_t>();
}

void readFloat(const json& obj, const char* key, std::string_view path, double& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // Integers count as numbers too, so 2 is read as 2.0; a quoted "12" is refused.
  if (!v->is_number()) wrongType(*v, join(path, key), "number");
  out = v->get<double>();
}

void readString(const json& obj, const char* key, std::string_view path, std::string& out) {
  const json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) wrongType(*v, join(path, key), "string");
  out = v->get<std::string>();
}

void readTime(const json& obj, const char* key, std::string_view path, std::chrono::system_clock::time_point& out) {
  const json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) wrongType(*v, join(path, key), "time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) throw DecodeFailure{fmt::format("json: {}: bad time \"{}\"", join(path, key), v->get<std::string>())};
  out = *t;
}

const json* object(const json& obj, const char* key, std::string_view path) {
  const json* v = member(obj, key);
  if (v && !v->is_object()) wrongType(*v, join(path, key), "object");
  return v;
}

const json* array(const json& obj, const char* key, std::string_view path) {
  const json* v = member(obj, key);
  if (v && !v->is_array()) wrongType(*v, join(path, key), "array");
  return v;
}

void checkObject(const json& v, std::string_view path) {
  if (!v.is_object()) wrongType(v, path, "object");
}

// Edges may report their own edges' summaries, so Children nest; the depth is
// bounded because the text comes from the network.
constexpr int kMaxChildDepth = 32;

// Declared ahead because lists, maps and nested records read their elements through it, while it
// reads them through readValue.
template <typename R>
R readRecord(const json& j, const std::string& path, int depth);

template <typename M>
void readList(const json& obj, const char* key, const std::string& path, int depth, M& out) {
  const json* list = array(obj, key, path);
  if (!list) return;
  // Set before the loop, so [] becomes an empty list, distinct from the unset one that null or a
  // missing key leaves.
  out.emplace();
  // Lists pass depth on unchanged; it grows with maps alone.
  for (std::size_t i = 0; i < list->size(); ++i)
    out->push_back(readRecord<summary::Element<M>>((*list)[i], fmt::format("{}.{}[{}]", path, key, i), depth));
}

template <typename M>
void readMap(const json& obj, const char* key, const std::string& path, int depth, M& out) {
  const json* map = object(obj, key, path);
  if (!map) return;
  // The top record has depth 0, so 32 nested maps are read at depths 0 to 31 and the 33rd, met at
  // depth 32, is refused before its entries are read.
  if (depth >= kMaxChildDepth) throw DecodeFailure{fmt::format("json: summary {} nested too deeply", key)};
  out.emplace();
  for (const auto& [name, e] : map->items()) {
    // Dumping the name as JSON quotes and escapes it in the path, as in Children["a"].
    std::string ep = fmt::format("{}.{}[{}]", path, key, json(name).dump());
    out->emplace(name, readRecord<summary::Element<M>>(e, ep, depth + 1));
  }
}

// The branches not taken are discarded at compile time, so out need only suit the reader of its
// own kind.
template <Kind K, typename M>
void readValue(const json& obj, const char* key, const std::string& path, int depth, M& out) {
  if constexpr (K == Kind::String) {
    readString(obj, key, path, out);
  } else if constexpr (K == Kind::Int) {
    readSigned(obj, key, path, out);
  } else if constexpr (K == Kind::UInt) {
    readUnsigned(obj, key, path, out);
  } else if constexpr (K == Kind::Float) {
    readFloat(obj, key, path, out);
  } else if constexpr (K == Kind::Time) {
    readTime(obj, key, path, out);
  } else if constexpr (K == Kind::Record) {
    if (const json* v = member(obj, key)) out = readRecord<M>(*v, join(path, key), depth);
  } else if constexpr (K == Kind::List) {
    readList(obj, key, path, depth, out);
  } else {
    readMap(obj, key, path, depth, out);
  }
}

template <typename R>
R readRecord(const json& j, const std::string& path, int depth) {
  checkObject(j, path);
  R r;
  summary::ForEachField<R>([&](const auto& f) {
    // f arrives as a const reference, whose type has no members to name, so the reference is
    // stripped first to reach the constant.
    constexpr Kind kKind = std::remove_cvref_t<decltype(f)>::kKind;
    readValue<kKind>(j, f.name, path, depth, r.*f.member);
  });
  return r;
}

}  // namespace

std::pair<ServerSummary, Error> FromJSON(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return {ServerSummary{}, Error::New("json: invalid summary")};
  try {
    return {readRecord<ServerSummary>(j, "ServerSummary", 0), Error()};
  } catch (const DecodeFailure& f) {
    // A failure midway drops the part already read: the caller gets an empty summary beside the
    // error.
    return {ServerSummary{}, Error::New(f.text)};
  }
}

}  // namespace halvec
