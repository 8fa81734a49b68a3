#pragma once
// Media types: by file extension, and by sniffing a body that has none.

#include <string_view>

namespace halvec::http {

// The media type of a file extension (".html", case-insensitive); "" if unknown.
std::string_view TypeByExtension(std::string_view ext);
// The type a browser-facing server gives a body it knows nothing about:
// "text/html; charset=utf-8", "text/plain; charset=utf-8" or
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace halvec::http
