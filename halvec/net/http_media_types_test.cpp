/*
 * Pins the extension lookup and the content sniffing with tables of inputs and expected types.
 * Every failure message carries the input, so a broken row can be found from the output alone.
 */
#include "halvec/net/http_media_types.h"

#include <gtest/gtest.h>

#include <string>

namespace halvec::http {
namespace {

// Covers the case-insensitive match and the misses: an unknown extension, an empty one and one
// without its dot all give an empty result.
TEST(Media, TypeByExtension) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".flv", "video/x-flv"},
      {".wasm", "application/wasm"},
      {".unknownext", ""},
      {"", ""},
      {"html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(Media, DetectContentType) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  struct Case {
    // A std::string rather than a C string, because the FLV row holds zero bytes and needs its
    // explicit length of 9. Its byte 0x01 after "FLV" is what makes it binary.
    std::string data;
    std::string want;
  } cases[] = {
      {"<!DOCTYPE html><html></html>", html},
      {"  \r\n<html>", html},
      {"<HTML>x", html},
      {"<p>para", html},
      {"<body class=x>", html},
      {"<!-- c -->", html},
      {"<htmlx", text},  // a tag must end at a blank or '>'
      {"<p", text},      // and the byte that ends it must be there
      {"hello world\n", text},
      {"[Plugins.HDL]\nListenAddr = \":8080\"\n", text},
      {"{\"a\":1}", text},
      {std::string("FLV\x01\x05\x00\x00\x00\x09", 9), bin},
      {std::string("\xEF\xBB\xBFtext"), text},
      {std::string("\x1B[0m"), text},  // ESC is text
      {std::string("ab\x0B"), bin},
      {std::string(600, 'a') + std::string("\x01", 1), text},  // only the first 512 bytes count
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace halvec::http
