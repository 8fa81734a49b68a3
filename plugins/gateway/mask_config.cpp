#include "plugins/gateway/mask_config.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "halvec/util/ascii.h"

namespace halvec::gateway {
namespace {

// Settings are matched to fields ignoring letter case, so every spelling the
// engine would take for a secret's name counts: any letter case, and the Kelvin
// sign (which folds to k) for a k. name holds code points from escapes and raw
// bytes otherwise, so the Kelvin sign may also come as its three UTF-8 bytes.
bool namesSecret(const std::vector<char32_t>& name, std::string_view lower) {
  std::size_t i = 0;
  for (char want : lower) {
    if (i >= name.size()) return false;
    if (want == 'k' && name[i] == U'\u212A') {
      ++i;
      continue;
    }
    if (want == 'k' && i + 2 < name.size() && name[i] == 0xE2 && name[i + 1] == 0x84 && name[i + 2] == 0xAA) {
      i += 3;
      continue;
    }
    if (name[i] != char32_t(want) && name[i] != char32_t(want - 'a' + 'A')) return false;
    ++i;
  }
  return i == name.size();
}

// The sign keys and the management API's token.
bool isSecretName(const std::vector<char32_t>& name) {
  return namesSecret(name, "key") || namesSecret(name, "publishkey") || namesSecret(name, "token");
}

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A small TOML scanner that follows only what decides where a value starts
// and ends and under which key it sits; it copies every other byte.
class Masker {
 public:
  Masker(std::string_view in, std::string& out) : s_(in), out_(out) {}

  void Document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    bool tableSecret = false;
    while (!eof()) {
      std::size_t stmt = i_;
      if (!statement(tableSecret)) {
        mask(stmt, s_.size());
        return;
      }
    }
  }

 private:
  bool statement(bool& tableSecret) {
    skipWs();
    if (eof()) return true;
    if (newline()) return true;
    char c = peek();
    if (c == '#') {
      skipComment();
      return lineEnd();
    }
    if (c == '[') {
      bool arrayTable = peek(1) == '[';
      i_ += arrayTable ? 2 : 1;
      bool secret = false;
      if (!key(secret)) return false;
      skipWs();
      if (!expect(']')) return false;
      if (arrayTable && !expect(']')) return false;
      tableSecret = secret;
      return lineEnd();
    }
    bool secret = tableSecret;
    if (!key(secret)) return false;
    skipWs();
    if (!expect('=')) return false;
    skipWs();
    if (!value(secret)) return false;
    return lineEnd();
  }

  // A dotted key; secret becomes true when any part names Key.
  bool key(bool& secret) {
    for (;;) {
      skipWs();
      std::vector<char32_t> part;
      if (!simpleKey(part)) return false;
      if (isSecretName(part)) secret = true;
      skipWs();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  bool simpleKey(std::vector<char32_t>& part) {
    char c = peek();
    if (c == '"') return basicKey(part);
    if (c == '\'') {
      ++i_;
      while (!eof() && peek() != '\'' && peek() != '\n') part.push_back(static_cast<unsigned char>(s_[i_++]));
      return expect('\'');
    }
    std::size_t start = i_;
    while (!eof() && isBareKeyChar(peek())) part.push_back(static_cast<unsigned char>(s_[i_++]));
    return i_ > start;
  }

  // A quoted key, decoded far enough to compare it: escapes become code
  // points, other bytes stay bytes (only ASCII and one escape can spell Key).
  bool basicKey(std::vector<char32_t>& part) {
    ++i_;
    for (;;) {
      if (eof() || peek() == '\n') return false;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        part.push_back(static_cast<unsigned char>(c));
        continue;
      }
      if (eof()) return false;
      char e = s_[i_++];
      int digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0) {
        part.push_back(static_cast<unsigned char>(e));
        continue;
      }
      char32_t cp = 0;
      for (int d = 0; d < digits; ++d) {
        int h = eof() ? -1 : HexValue(s_[i_]);
        if (h < 0) return false;
        cp = cp * 16 + static_cast<char32_t>(h);
        ++i_;
      }
      part.push_back(cp);
    }
  }

  bool value(bool secret) {
    char c = peek();
    if (c == '"' || c == '\'') return string(c, secret);
    if (c == '[' || c == '{') {
      // Each level is a call deeper: a file nested past any the parser takes
      // is not followed, rather than running out of stack.
      if (depth_ == kMaxDepth) return false;
      std::size_t start = i_;
      ++depth_;
      bool ok = c == '[' ? array(secret) : inlineTable(secret);
      --depth_;
      if (ok && secret) mask(start, i_);
      return ok;
    }
    std::size_t start = i_;
    while (!eof()) {
      char d = peek();
      if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\r' || d == '\n') break;
      ++i_;
    }
    while (i_ > start && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) --i_;
    if (i_ == start) return false;
    if (secret) mask(start, i_);
    return true;
  }

  // Basic and literal strings, one-line and multi-line; the quotes stay, the
  // content is masked.
  bool string(char quote, bool secret) {
    bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      i_ += 3;
      std::size_t start = i_;
      for (;;) {
        if (eof()) return false;
        char c = peek();
        if (escapes && c == '\\') {
          i_ += 2;
          continue;
        }
        if (c == quote && peek(1) == quote && peek(2) == quote) {
          // Up to two quotes right before the closing three belong to the content.
          std::size_t run = 3;
          while (run < 6 && peek(run) == quote) ++run;
          if (run > 5) return false;
          std::size_t end = i_ + run - 3;
          i_ += run;
          if (secret) mask(start, end);
          return true;
        }
        ++i_;
      }
    }
    ++i_;
    std::size_t start = i_;
    for (;;) {
      if (eof() || peek() == '\n') return false;
      char c = peek();
      if (escapes && c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        i_ += 2;
        continue;
      }
      if (c == quote) break;
      ++i_;
    }
    if (secret) mask(start, i_);
    ++i_;
    return true;
  }

  bool array(bool secret) {
    ++i_;
    for (;;) {
      skipBlank();
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (eof() || !value(secret)) return false;
      skipBlank();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return expect(']');
    }
  }

  bool inlineTable(bool secret) {
    ++i_;
    for (;;) {
      skipBlank();
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (eof()) return false;
      bool memberSecret = secret;
      if (!key(memberSecret)) return false;
      skipWs();
      if (!expect('=')) return false;
      skipWs();
      if (!value(memberSecret)) return false;
      skipBlank();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return expect('}');
    }
  }

  // After a statement: blanks, an optional comment, then a line break or the end.
  bool lineEnd() {
    skipWs();
    if (peek() == '#') skipComment();
    return eof() || newline();
  }

  bool newline() {
    if (peek() == '\n') {
      ++i_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
      return true;
    }
    return false;
  }

  void skipWs() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++i_;
  }

  // Blanks, line breaks and comments, as allowed inside arrays and inline tables.
  void skipBlank() {
    for (;;) {
      skipWs();
      if (peek() == '#') skipComment();
      if (!newline()) return;
    }
  }

  void skipComment() {
    while (!eof() && peek() != '\n') ++i_;
    if (i_ > 0 && s_[i_ - 1] == '\r' && peek() == '\n') --i_;
  }

  bool expect(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // Line breaks survive so that the file keeps its lines.
  void mask(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out_.size(); ++k) {
      if (out_[k] != '\n' && out_[k] != '\r') out_[k] = '*';
    }
  }

  bool eof() const { return i_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  static constexpr int kMaxDepth = 256;

  std::string_view s_;
  std::string& out_;
  std::size_t i_ = 0;
  int depth_ = 0;  // arrays and inline tables open around the current value
};

}  // namespace

std::string MaskConfig(std::string_view raw) {
  std::string out(raw);
  Masker(raw, out).Document();
  return out;
}

}  // namespace halvec::gateway
