/*
 * Turns TOML text into plugin settings and checks them. Parse builds a document that copies of a
 * Config share, and Decode writes a section's values through the typed pointers of the
 * SettingFields into the plugin's own record. SettingFaults and CheckSettings come after Decode,
 * because a field's Check takes no argument and reads the record itself. The functions at the end
 * compare, clear and copy values through the same pointers, so they act on the records and not on
 * the field descriptions.
 */
#include "halvec/config.h"

#include <fmt/format.h>

#include <algorithm>

#include <sstream>

#include <toml++/toml.h>

#include "halvec/net/tls.h"
#include "halvec/util/ascii.h"
#include "halvec/util/host_port.h"

namespace halvec {

// plugins points into doc of the same object, so an Impl must stay where it was filled: in a copy,
// plugins would still point into the first one's doc. Sharing it by pointer keeps this true.
struct Config::Impl {
  toml::table doc;
  const toml::table* plugins = nullptr;  // the Plugins table inside doc, or none
};

namespace {

// The key of exactly this name or, failing that, the first (in key order) that
// differs only in letter case. An exact key wins even when a folded one sorts first.
const toml::node* findKey(const toml::table& t, std::string_view name, std::string* key) {
  // With both LISTENADDR and ListenAddr in a table, the loop below would meet the capitals first,
  // so the exact name is tried before it.
  if (auto it = t.find(name); it != t.end()) {
    *key = std::string(it->first.str());
    return &it->second;
  }
  for (auto&& [k, v] : t) {
    if (EqualFold(k.str(), name)) {
      *key = std::string(k.str());
      // v refers to the node inside the table, so the pointer is good for as long as the table is,
      // not just for this loop pass.
      return &v;
    }
  }
  // *key is left as it was when nothing matches.
  return nullptr;
}

// The names end up in the error text of incompatible, beside the kind of value the field takes.
std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

// A value in TOML form for a log line, cut short when it is long.
std::string tomlText(const toml::node& n) {
  constexpr std::size_t kMax = 80;
  std::string text;
  // A string is taken raw, without the escapes that TOML output may add; other kinds are printed
  // by the library's stream operator.
  if (const auto* str = n.as_string()) {
    text = fmt::format("\"{}\"", str->get());  // as the check lines quote texts
  } else {
    std::ostringstream os;
    n.visit([&os](const auto& v) { os << v; });
    text = os.str();
  }
  // Arrays and tables may print over several lines, and the result has to fit in one.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Lengths are in bytes: a text of 100 becomes its first 80 and three dots, 83 in all.
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// Translates the kind names that Decode uses into words for BadValue. Whatever is not listed reads
// as a table, so a new kind needs a line of its own here.
std::string_view wantText(std::string_view want) {
  if (want == "string") return "a text";
  if (want == "integer") return "a whole number";
  if (want == "array of strings") return "a list of texts";
  if (want == "boolean") return "true or false";
  return "a table of settings";
}

// The line number and the found type come from n, the name from path. For a bad list element n is
// the element, so the message points at its line even when the list starts further up.
Error incompatible(const toml::node& n, std::string_view path, std::string_view what, std::string_view want) {
  return Error::New(
      fmt::format("toml: line {} (last key \"{}\"): incompatible types: TOML {} has type {}; "
                  "destination has type {}",
                  n.source().begin.line, path, what, typeName(n.type()), want));
}

}  // namespace

// An empty document instead of a null pointer, since the methods use impl_ without a check.
Config::Config() : impl_(std::make_shared<Impl>()) {}

std::pair<Config, Error> Config::Parse(std::string_view text) {
  auto impl = std::make_shared<Impl>();
  try {
    impl->doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The parser's description may hold line breaks; they become blanks so that the error stays on
    // one line.
    std::string desc(e.description());
    for (char& c : desc) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return {Config(), Error::New(fmt::format("toml: line {} (column {}): {}", e.source().begin.line,
                                             e.source().begin.column, desc))};
  }
  std::string key;
  // Without a Plugins key the text is still valid: plugins stays null, and the Config acts as one
  // without sections.
  if (const toml::node* p = findKey(impl->doc, "Plugins", &key)) {
    impl->plugins = p->as_table();
    if (!impl->plugins) return {Config(), incompatible(*p, key, "value", "table")};
  }
  Config c;
  // From here on the document is reached through a pointer to const, which is what lets copies
  // share it.
  c.impl_ = std::move(impl);
  return {std::move(c), Error()};
}

bool Config::Has(std::string_view plugin) const { return impl_->plugins && impl_->plugins->contains(plugin); }

// Works in two passes, first checking the fields and then setting them. A missing section is no
// error and leaves the record at its defaults. Range and address rules are not applied here; they
// belong to each field's Check.
Error Config::Decode(std::string_view plugin, const std::vector<SettingField>& fields, BadValue* bad) const {
  if (!impl_->plugins) return Error();
  auto it = impl_->plugins->find(plugin);
  if (it == impl_->plugins->end()) return Error();
  std::string sectionPath = fmt::format("Plugins.{}", plugin);
  // value is what the caller is shown, err what went wrong. They can concern different nodes: for
  // a bad list element, value is the whole list and err names the element.
  auto refuse = [bad](const toml::node& value, std::string key, std::string_view want, Error err) {
    if (bad) *bad = BadValue{std::move(key), tomlText(value), std::string(wantText(want))};
    return err;
  };
  const toml::table* section = it->second.as_table();
  if (!section) return refuse(it->second, "", "table", incompatible(it->second, sectionPath, "value", "table"));

  // Check every value before setting any, so that a bad section leaves the
  // plugin's record as it was.
  struct Pending {
    const SettingField* field;
    const toml::node* node;
  };
  // Holds pointers into fields and the document, both of which outlive the call.
  std::vector<Pending> pending;
  for (const auto& f : fields) {
    std::string key;
    const toml::node* n = findKey(*section, f.Name, &key);
    if (!n) continue;
    std::string path = fmt::format("{}.{}", sectionPath, key);
    if (std::holds_alternative<std::string*>(f.Target)) {
      if (!n->is_string()) return refuse(*n, key, "string", incompatible(*n, path, "value", "string"));
    } else if (std::holds_alternative<std::int64_t*>(f.Target)) {
      // Nothing is converted: 1.5, or "500" in quotes, is refused for an integer field.
      if (!n->is_integer()) return refuse(*n, key, "integer", incompatible(*n, path, "value", "integer"));
    } else if (std::holds_alternative<bool*>(f.Target)) {
      if (!n->is_boolean()) return refuse(*n, key, "boolean", incompatible(*n, path, "value", "boolean"));
    } else {
      // The list is the one kind left in the variant. A kind added to SettingField::Target needs
      // its own branch here and in the second pass.
      const toml::array* arr = n->as_array();
      if (!arr) return refuse(*n, key, "array of strings", incompatible(*n, path, "value", "array of strings"));
      // An empty array passes and gives an empty list.
      for (std::size_t i = 0; i < arr->size(); ++i) {
        const toml::node& e = *arr->get(i);
        if (!e.is_string())
          return refuse(*n, key, "array of strings",
                        incompatible(e, path, fmt::format("array element {}", i), "string"));
      }
    }
    pending.push_back({&f, n});
  }
  // The casts below are used without null checks because the first pass has matched each node to
  // its field's kind. The two passes must stay in step.
  for (const auto& p : pending) {
    if (auto* s = std::get_if<std::string*>(&p.field->Target)) {
      **s = p.node->as_string()->get();
    } else if (auto* i = std::get_if<std::int64_t*>(&p.field->Target)) {
      **i = p.node->as_integer()->get();
    } else if (auto* b = std::get_if<bool*>(&p.field->Target)) {
      **b = p.node->as_boolean()->get();
    } else {
      auto* list = std::get<std::vector<std::string>*>(p.field->Target);
      // The file's list replaces the default one; without this its entries would be added behind
      // the defaults.
      list->clear();
      for (const auto& e : *p.node->as_array()) list->push_back(e.as_string()->get());
    }
  }
  return Error();
}

bool Config::SameSection(const Config& other, std::string_view plugin) const {
  const toml::node* a = impl_->plugins ? impl_->plugins->get(plugin) : nullptr;
  const toml::node* b = other.impl_->plugins ? other.impl_->plugins->get(plugin) : nullptr;
  // With at least one side missing, the pointers are equal only when both are, so a section absent
  // from both files counts as the same and one added or removed as different.
  if (!a || !b) return a == b;
  const auto* ta = a->as_table();
  const auto* tb = b->as_table();
  // A section that is no table never counts as the same, even if both files hold the same value
  // there.
  return ta && tb ? *ta == *tb : false;
}

std::vector<std::string> Config::Sections() const {
  std::vector<std::string> names;
  if (!impl_->plugins) return names;
  // Entries that are not tables are listed too; Decode is what refuses them.
  for (auto&& [k, v] : *impl_->plugins) names.emplace_back(k.str());
  return names;
}

std::vector<std::string> Config::UnknownKeys(std::string_view plugin, const std::vector<SettingField>& fields) const {
  std::vector<std::string> unknown;
  if (!impl_->plugins) return unknown;
  // Null when the section is absent and also when it is no table; neither is reported here, as
  // Decode gives the error for the second.
  const toml::table* section = impl_->plugins->get_as<toml::table>(plugin);
  if (!section) return unknown;
  for (auto&& [k, v] : *section) {
    bool known = false;
    // Letter case is ignored as in findKey, so "listenaddr" is known for ListenAddr.
    for (const auto& f : fields) known = known || EqualFold(k.str(), f.Name);
    if (!known) unknown.emplace_back(k.str());
  }
  return unknown;
}

// Only the error of SplitHostPort counts; the host is not looked at, unlike in OptionalDialAddr.
Error CheckListenAddr(std::string_view addr) { return SplitHostPort(addr).second; }

Error NeedListenAddr(std::string_view addr) {
  if (addr.empty()) return Error::New("it needs a host:port to listen on");
  return CheckListenAddr(addr);
}

Error OptionalListenAddr(std::string_view addr) { return addr.empty() ? Error() : CheckListenAddr(addr); }

Error OptionalDialAddr(std::string_view addr) {
  if (addr.empty()) return Error();
  auto [hp, err] = SplitHostPort(addr);
  if (err) return err;
  // An address to dial must name its peer, so a host that SplitHostPort leaves empty is refused
  // here.
  if (hp.Host.empty()) return Error::New("missing host in address");
  return Error();
}

Error MillisecondsUpTo(std::int64_t value, std::int64_t max) {
  // Both ends are allowed: with a max of 1000, 0 and 1000 pass, -1 and 1001 do not.
  if (value >= 0 && value <= max) return Error();
  return Error::New(fmt::format("it must be a number of milliseconds from 0 to {}", max));
}

Error CountUpTo(std::int64_t value, std::int64_t max) {
  if (value >= 0 && value <= max) return Error();
  return Error::New(fmt::format("it must be a number from 0 to {}", max));
}

// Takes no notice of Secret and shows the value in full, so a line about a field that may be
// secret has to go through faultValueText.
std::string SettingValueText(const SettingField& field) {
  if (auto* text = std::get_if<std::string*>(&field.Target)) return fmt::format("\"{}\"", **text);
  if (auto* number = std::get_if<std::int64_t*>(&field.Target)) return std::to_string(**number);
  if (auto* flag = std::get_if<bool*>(&field.Target)) return **flag ? "true" : "false";
  std::string out = "[";
  for (const auto& e : *std::get<std::vector<std::string>*>(field.Target)) {
    // out holds just "[" before the first element, so the comma goes in from the second on: ["a",
    // "b"], and [] for an empty list.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", e);
  }
  return out + "]";
}

namespace {

// How a line names a failing value: a secret by its length alone.
std::string faultValueText(const SettingField& f) {
  auto* text = std::get_if<std::string*>(&f.Target);
  // Secret is tested before emptiness, so an empty secret reads "is 0 bytes long". A secret that
  // is no text has no length to give and gets the fixed words below.
  if (f.Secret && text) return fmt::format("is {} bytes long", (*text)->size());
  if (f.Secret) return "(value not shown)";
  if (text && (*text)->empty()) return "is empty";
  return SettingValueText(f);
}

}  // namespace

// Goes on after a failure, so that one run reports every bad setting. The fields must be decoded
// before this, as each Check reads the record they point into.
std::vector<Error> SettingFaults(std::string_view plugin, const std::vector<SettingField>& fields,
                                 const std::vector<SettingField>* inForce) {
  std::vector<Error> faults;
  for (const auto& f : fields) {
    if (!f.Check) continue;
    // Skipped only when inForce has a field of this name with an equal value. A field it lacks is
    // checked, and without inForce nothing is skipped.
    if (f.CheckWhenChanged && inForce && std::any_of(inForce->begin(), inForce->end(), [&f](const SettingField& old) {
          return old.Name == f.Name && SameValue(old, f);
        }))
      continue;
    Error err = f.Check();
    if (!err) continue;
    // An empty ListenAddr of HDL gives "Plugins.HDL: setting ListenAddr is empty: it needs a
    // host:port to listen on".
    faults.push_back(
        Error::New(fmt::format("Plugins.{}: setting {} {}: {}", plugin, f.Name, faultValueText(f), err.Text())));
  }
  return faults;
}

Error CheckSettings(std::string_view plugin, const std::vector<SettingField>& fields) {
  // Passes no inForce, so settings with CheckWhenChanged are checked too. Every Check runs,
  // although only the first failure is returned.
  auto faults = SettingFaults(plugin, fields);
  return faults.empty() ? Error() : faults.front();
}

bool SameValue(const SettingField& a, const SettingField& b) {
  return std::visit(
      [&b](auto* x) {
        using P = decltype(x);
        // get_if gives a pointer to the stored pointer, hence **y; it is null when the two fields
        // differ in kind, which counts as not the same. Names are not compared.
        auto* y = std::get_if<P>(&b.Target);
        return y && *x == **y;
      },
      a.Target);
}

// The field keeps a pointer into tls and its Check a reference to it, so tls must stay in place as
// long as the field is used. The Check passes the whole of tls, so the certificate is judged
// together with the key.
SettingField CertFileField(net::TlsSettings& tls) {
  return {"CertFile", &tls.CertFile, [&tls] { return net::TlsSettingFault(tls, "CertFile"); }, SettingReload::Restart,
          false,      true};
}

SettingField KeyFileField(net::TlsSettings& tls) {
  // Not marked Secret: the value names a file, so a fault line may show it. It is checked on a
  // reload only when changed, like CertFile.
  return {"KeyFile", &tls.KeyFile, [&tls] { return net::TlsSettingFault(tls, "KeyFile"); }, SettingReload::Restart,
          false,     true};
}

// The field is const but the record it points into is not: the value there is overwritten.
void ClearValue(const SettingField& field) {
  std::visit([](auto* x) { *x = {}; }, field.Target);
}

void CopyValue(const SettingField& from, const SettingField& to) {
  std::visit(
      [&to](auto* x) {
        using P = decltype(x);
        // When the kinds differ, the target keeps its value and nothing is reported.
        if (auto* y = std::get_if<P>(&to.Target)) **y = *x;
      },
      from.Target);
}

}  // namespace halvec
