#include "halvec/summary/json_writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace halvec {

void JSONWriter::Key(std::string_view k) {
  String(k);  // String puts the separating comma
  out += ':';
  fresh_ = true;
}

void JSONWriter::Open(char c) {
  comma();
  out += c;
  fresh_ = true;
}

void JSONWriter::Close(char c) {
  out += c;
  fresh_ = false;
}

void JSONWriter::Null() { value("null"); }

void JSONWriter::UInt(std::uint64_t v) { value(fmt::format("{}", v)); }

void JSONWriter::Int(std::int64_t v) { value(fmt::format("{}", v)); }

void JSONWriter::Float(double v) {
  // JSON has no NaN or infinity; the figures are guarded where they are
  // computed, so this only keeps the document valid.
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back as v
  value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JSONWriter::String(std::string_view s) {
  comma();
  out += '"';
  escape(s);
  out += '"';
  fresh_ = false;
}

void JSONWriter::comma() {
  if (!fresh_) out += ',';
  fresh_ = false;
}

void JSONWriter::value(std::string_view v) {
  comma();
  out += v;
}

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at p[i], or 0.
std::size_t utf8Length(const unsigned char* p, std::size_t i, std::size_t n) {
  unsigned char c = p[i];
  std::size_t len = 0;
  std::uint32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void escapeASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

// Stream paths and IDs come from the network: any byte that is not part of
// valid UTF-8 becomes U+FFFD so that the document stays valid.
void JSONWriter::escape(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      escapeASCII(out, p[i]);
      ++i;
      continue;
    }
    std::size_t len = utf8Length(p, i, n);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

}  // namespace halvec
