// The JSON writer and reader against the field tables: every described field
// is written under its name, read back to the same value, and refused when its
// value has the wrong type. The walks below follow the tables themselves, so a
// field added to a table is covered here without a new case.

#include "halvec/summary/summary_fields.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "halvec/summary/summary_json.h"

namespace halvec::summary {
namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

template <typename F>
constexpr Kind kKindOf = std::remove_cvref_t<F>::kKind;

// Fills every described field with a value unlike its default: lists get
// `listLength` records, maps nest `mapDepth` levels deep with `listLength`
// entries (an empty map below the last level).
struct Filler {
  int listLength = 2;
  int mapDepth = 2;
  int n = 0;

  template <typename R>
  void Record(R& r, int depth) {
    ForEachField<R>([&](const auto& f) { Value<kKindOf<decltype(f)>>(r.*f.member, depth); });
  }

  template <Kind K, typename M>
  void Value(M& v, int depth) {
    ++n;
    if constexpr (K == Kind::String) {
      v = fmt::format("s{} \"q\"\\ \xC3\xA9", n);  // quote, backslash and a two-byte character
    } else if constexpr (K == Kind::Int) {
      v = -(static_cast<std::int64_t>(n) * 1000 + 7);
    } else if constexpr (K == Kind::UInt) {
      v = static_cast<M>(std::numeric_limits<M>::max() - static_cast<M>(n % 100));
    } else if constexpr (K == Kind::Float) {
      v = n / 3.0 + 0.5;
    } else if constexpr (K == Kind::Time) {
      v = system_clock::time_point(std::chrono::seconds(1'600'000'000 + n) + std::chrono::nanoseconds(n * 1000 + 1));
    } else if constexpr (K == Kind::Record) {
      Record(v, depth);
    } else if constexpr (K == Kind::List) {
      v.emplace(listLength);
      for (auto& e : *v) Record(e, depth);
    } else {
      v.emplace();
      if (depth >= mapDepth) return;
      for (int i = 0; i < listLength; ++i) Record((*v)[fmt::format("10.0.{}.{}:8080", depth, n + i)], depth + 1);
    }
  }
};

ServerSummary filled(int listLength, int mapDepth) {
  ServerSummary s;
  Filler{listLength, mapDepth}.Record(s, 0);
  return s;
}

// Compares two records field by field, naming the first field that differs.
template <typename R>
void expectSame(const R& want, const R& got, const std::string& path);

template <Kind K, typename M>
void expectSameValue(const M& want, const M& got, const std::string& path) {
  if constexpr (K == Kind::Record) {
    expectSame(want, got, path);
  } else if constexpr (K == Kind::List) {
    ASSERT_EQ(want.has_value(), got.has_value()) << path;
    if (!want) return;
    ASSERT_EQ(want->size(), got->size()) << path;
    for (std::size_t i = 0; i < want->size(); ++i) expectSame((*want)[i], (*got)[i], fmt::format("{}[{}]", path, i));
  } else if constexpr (K == Kind::Map) {
    ASSERT_EQ(want.has_value(), got.has_value()) << path;
    if (!want) return;
    ASSERT_EQ(want->size(), got->size()) << path;
    for (const auto& [name, e] : *want) {
      auto it = got->find(name);
      ASSERT_NE(it, got->end()) << path << "[" << name << "]";
      expectSame(e, it->second, fmt::format("{}[{}]", path, name));
    }
  } else {
    EXPECT_TRUE(want == got) << path;
  }
}

template <typename R>
void expectSame(const R& want, const R& got, const std::string& path) {
  ForEachField<R>([&](const auto& f) {
    expectSameValue<kKindOf<decltype(f)>>(want.*f.member, got.*f.member, path + "." + f.name);
  });
}

TEST(SummaryFields, EveryFieldReadsBackAsWritten) {
  for (auto [listLength, mapDepth] : {std::pair{2, 2}, std::pair{1, 1}, std::pair{0, 0}}) {
    SCOPED_TRACE(fmt::format("lists of {}, maps {} deep", listLength, mapDepth));
    ServerSummary s = filled(listLength, mapDepth);
    std::string text = ToJSON(s);
    auto [back, err] = FromJSON(text);
    ASSERT_FALSE(err) << err.Text();
    expectSame(s, back, "ServerSummary");
    EXPECT_TRUE(ToJSON(back) == text) << "the second writing differs";
  }
}

// Checks the written document against the tables alone, without the reader:
// every field is there, under its name and in its order, with a JSON type
// that fits its kind.
template <typename R>
void expectWritten(const json& j, const std::string& path) {
  ASSERT_TRUE(j.is_object()) << path;
  std::vector<std::string> names;
  for (const auto& [k, v] : j.items()) names.push_back(k);
  std::vector<std::string> described;
  ForEachField<R>([&](const auto& f) {
    described.push_back(f.name);
    const std::string p = path + "." + f.name;
    ASSERT_TRUE(j.contains(f.name)) << p;
    const json& v = j.at(f.name);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    constexpr Kind kFieldKind = kKindOf<decltype(f)>;
    if constexpr (kFieldKind == Kind::String || kFieldKind == Kind::Time) {
      EXPECT_TRUE(v.is_string()) << p;
    } else if constexpr (kFieldKind == Kind::Int) {
      EXPECT_TRUE(v.is_number_integer()) << p;
    } else if constexpr (kFieldKind == Kind::UInt) {
      EXPECT_TRUE(v.is_number_unsigned()) << p;
    } else if constexpr (kFieldKind == Kind::Float) {
      EXPECT_TRUE(v.is_number()) << p;
    } else if constexpr (kFieldKind == Kind::Record) {
      expectWritten<M>(v, p);
    } else if constexpr (kFieldKind == Kind::List) {
      ASSERT_TRUE(v.is_array()) << p;
      for (std::size_t i = 0; i < v.size(); ++i) expectWritten<Element<M>>(v[i], fmt::format("{}[{}]", p, i));
    } else {
      ASSERT_TRUE(v.is_object()) << p;
      for (const auto& [k, e] : v.items()) expectWritten<Element<M>>(e, fmt::format("{}[{}]", p, k));
    }
  });
  // nlohmann's object orders keys by name: compare as sets, order is checked on the text.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(names, described) << path;
}

TEST(SummaryFields, EveryFieldIsWrittenUnderItsName) {
  std::string text = ToJSON(filled(1, 1));
  expectWritten<ServerSummary>(json::parse(text), "ServerSummary");
  // The order of the table is the order of the text.
  std::size_t at = 0;
  ForEachField<ServerSummary>([&](const auto& f) {
    std::size_t pos = text.find(fmt::format("\"{}\":", f.name), at);
    EXPECT_NE(pos, std::string::npos) << f.name;
    at = pos;
  });
}

// A value the reader must refuse for a field, and what the error then names.
struct Wrong {
  json value;
  std::string says;  // part of the error's text
};

template <Kind K, typename M>
std::vector<Wrong> wrongValues() {
  if constexpr (K == Kind::String) {
    return {{7, "of type string"}, {true, "of type string"}};
  } else if constexpr (K == Kind::Int) {
    return {{"7", "of type integer"}, {1.5, "of type integer"}, {std::uint64_t{1} << 63, "of type integer"}};
  } else if constexpr (K == Kind::UInt) {
    std::vector<Wrong> w{{-1, "of type unsigned integer"}, {"7", "of type unsigned integer"}};
    if constexpr (sizeof(M) < 8) {
      w.push_back({std::uint64_t{std::numeric_limits<M>::max()} + 1, fmt::format("{}-bit unsigned", sizeof(M) * 8)});
    }
    return w;
  } else if constexpr (K == Kind::Float) {
    return {{"7", "of type number"}};
  } else if constexpr (K == Kind::Time) {
    return {{7, "of type time"}, {"2020-01-01", "bad time"}};
  } else if constexpr (K == Kind::Record) {
    return {{"x", "of type object"}, {json::array(), "of type object"}};
  } else if constexpr (K == Kind::List) {
    return {{json::object(), "of type array"}};
  } else {
    return {{json::array(), "of type object"}};
  }
}

// For every field below `at` in `doc`: each wrong value put in its place makes
// FromJSON fail with an error that names the field's path.
template <typename R>
void expectRefused(const json& doc, const json::json_pointer& at, const std::string& path) {
  ForEachField<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    constexpr Kind kFieldKind = kKindOf<decltype(f)>;
    const auto ptr = at / f.name;
    const std::string p = path + "." + f.name;
    for (const Wrong& w : wrongValues<kFieldKind, M>()) {
      json bad = doc;
      bad[ptr] = w.value;
      auto [s, err] = FromJSON(bad.dump());
      EXPECT_TRUE(err) << p << " = " << w.value.dump();
      EXPECT_THAT(err.Text(), ::testing::HasSubstr(p)) << w.value.dump();
      EXPECT_THAT(err.Text(), ::testing::HasSubstr(w.says)) << p;
    }
    const json& v = doc[ptr];
    if constexpr (kFieldKind == Kind::Record) {
      expectRefused<M>(doc, ptr, p);
    } else if constexpr (kFieldKind == Kind::List) {
      for (std::size_t i = 0; i < v.size(); ++i) expectRefused<Element<M>>(doc, ptr / i, fmt::format("{}[{}]", p, i));
    } else if constexpr (kFieldKind == Kind::Map) {
      for (const auto& [k, e] : v.items())
        expectRefused<Element<M>>(doc, ptr / k, fmt::format("{}[{}]", p, json(k).dump()));
    }
  });
}

TEST(SummaryFields, EveryFieldRefusesAWrongType) {
  json doc = json::parse(ToJSON(filled(1, 1)));
  expectRefused<ServerSummary>(doc, json::json_pointer(), "ServerSummary");
}

// What the writer puts for a field that was never set.
template <Kind K, typename M>
json emptyValue() {
  if constexpr (K == Kind::String) {
    return "";
  } else if constexpr (K == Kind::Int || K == Kind::UInt || K == Kind::Float) {
    return 0;
  } else if constexpr (K == Kind::Time) {
    return "0001-01-01T00:00:00Z";
  } else if constexpr (K == Kind::Record) {
    json j = json::object();
    ForEachField<M>([&](const auto& f) {
      j[f.name] = emptyValue<kKindOf<decltype(f)>, typename std::remove_cvref_t<decltype(f)>::Member>();
    });
    return j;
  } else {
    return nullptr;
  }
}

// For every field below `at` in `doc`: with the field null or left out, the
// summary reads back with that field empty and every other one as it was.
template <typename R>
void expectEmptied(const json& doc, const json::json_pointer& at, const std::string& path) {
  ForEachField<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    constexpr Kind kFieldKind = kKindOf<decltype(f)>;
    const auto ptr = at / f.name;
    const std::string p = path + "." + f.name;
    json want = doc;
    want[ptr] = emptyValue<kFieldKind, M>();
    json nulled = doc, missing = doc;
    nulled[ptr] = nullptr;
    missing[at].erase(f.name);
    for (const json& in : {nulled, missing}) {
      auto [s, err] = FromJSON(in.dump());
      ASSERT_FALSE(err) << p << ": " << err.Text();
      json got = json::parse(ToJSON(s));
      EXPECT_EQ(got[ptr], want[ptr]) << p;
      EXPECT_TRUE(got == want) << p << ": another field changed";
    }
    const json& v = doc[ptr];
    if constexpr (kFieldKind == Kind::Record) {
      expectEmptied<M>(doc, ptr, p);
    } else if constexpr (kFieldKind == Kind::List) {
      for (std::size_t i = 0; i < v.size(); ++i) expectEmptied<Element<M>>(doc, ptr / i, fmt::format("{}[{}]", p, i));
    } else if constexpr (kFieldKind == Kind::Map) {
      for (const auto& [k, e] : v.items()) expectEmptied<Element<M>>(doc, ptr / k, fmt::format("{}[{}]", p, k));
    }
  });
}

TEST(SummaryFields, NullOrMissingLeavesExactlyThatFieldEmpty) {
  json doc = json::parse(ToJSON(filled(1, 1)));
  expectEmptied<ServerSummary>(doc, json::json_pointer(), "ServerSummary");
}

}  // namespace
}  // namespace halvec::summary
