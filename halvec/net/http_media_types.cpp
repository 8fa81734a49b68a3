/*
 * Picks a media type in two independent ways: a case-insensitive scan of a fixed extension table,
 * and a look at a body's first bytes. Both keep no state between calls and return views of string
 * literals, so results outlive the arguments.
 */
#include "halvec/net/http_media_types.h"

#include <boost/beast/core/string.hpp>
#include <utility>

namespace halvec::http {

using boost::beast::iequals;

std::string_view TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flv", "video/x-flv"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".toml", "application/toml"},
      {".ts", "video/mp2t"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (auto& [e, t] : table) {
    if (iequals(e, ext)) return t;
  }
  // An empty extension, or one without its leading dot, also ends up here.
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  constexpr std::string_view kHTML = "text/html; charset=utf-8";
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  constexpr std::string_view kBinary = "application/octet-stream";
  // Later bytes have no say: a NUL at offset 512 leaves the result text.
  if (data.size() > 512) data = data.substr(0, 512);
  // This must precede the byte scan, since UTF-16 text usually holds zero bytes, which count as
  // binary there.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE") || data.starts_with("\xEF\xBB\xBF")) return kText;
  std::size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0C' || data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::string_view rest = data.substr(ws);
  for (auto tag : kTags) {
    // The strict bound also keeps the read of rest[tag.size()] inside the data.
    if (rest.size() <= tag.size()) continue;  // the byte after the tag decides
    if (!iequals(rest.substr(0, tag.size()), tag)) continue;
    char after = rest[tag.size()];
    // "<body>" matches "<B" first, but the next byte is 'o', so the loop goes on to "<BODY", where
    // '>' follows.
    if (after == ' ' || after == '>') return kHTML;
  }
  for (std::size_t i = ws; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // Tab, LF, FF, CR and ESC (0x1B) pass as text, as does every byte from 0x20 up, so UTF-8 is
    // not taken for binary.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return kBinary;
  }
  // Empty or all-blank data ends here too.
  return kText;
}

}  // namespace halvec::http
