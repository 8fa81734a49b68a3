// ToJSON: every record is written as its field table describes it.

#include <type_traits>

#include "halvec/summary/json_writer.h"
#include "halvec/summary/rfc3339.h"
#include "halvec/summary/summary_fields.h"
#include "halvec/summary/summary_json.h"

namespace halvec {

namespace {

using summary::Kind;

// Declared ahead because writeList, writeMap and writeValue call it before its definition, which
// calls writeValue in turn.
template <typename R>
void writeRecord(JSONWriter& w, const R& r);

template <typename M>
void writeList(JSONWriter& w, const M& list) {
  // An unset list becomes null, while a set but empty one goes on to give [].
  if (!list) return w.Null();
  w.Open('[');
  for (const auto& e : *list) writeRecord(w, e);
  w.Close(']');
}

template <typename M>
void writeMap(JSONWriter& w, const M& map) {
  if (!map) return w.Null();
  // std::map orders its keys by byte, as the form asks.
  w.Open('{');
  for (const auto& [name, e] : *map) {
    w.Key(name);
    writeRecord(w, e);
  }
  w.Close('}');
}

template <Kind K, typename M>
void writeValue(JSONWriter& w, const M& v) {
  if constexpr (K == Kind::String) {
    w.String(v);
  } else if constexpr (K == Kind::Int) {
    w.Int(v);
  } else if constexpr (K == Kind::UInt) {
    w.UInt(v);
  } else if constexpr (K == Kind::Float) {
    w.Float(v);
  } else if constexpr (K == Kind::Time) {
    // Uses the local zone's offset, so the same instant can give different text on hosts in
    // different zones.
    w.String(FormatTime(v));
  } else if constexpr (K == Kind::Record) {
    writeRecord(w, v);
  } else if constexpr (K == Kind::List) {
    writeList(w, v);
  } else {
    writeMap(w, v);
  }
}

template <typename R>
void writeRecord(JSONWriter& w, const R& r) {
  w.Open('{');
  // The field table decides both which members are written and their order, so changing it changes
  // the text.
  summary::ForEachField<R>([&](const auto& f) {
    constexpr Kind kKind = std::remove_cvref_t<decltype(f)>::kKind;
    w.Key(f.name);
    writeValue<kKind>(w, r.*f.member);
  });
  w.Close('}');
}

}  // namespace

std::string ToJSON(const ServerSummary& s) {
  JSONWriter w;
  writeRecord(w, s);
  // out is a member of w and would be copied by a plain return; w ends here, so it can be moved
  // from.
  return std::move(w.out);
}

}  // namespace halvec
