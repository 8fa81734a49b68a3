#pragma once
// FLV files for the recording tests: a temporary directory, small files made
// from tags, and the tags read back out of file bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvec::testing::records {

using Bytes = std::vector<std::uint8_t>;

struct Tag {
  std::uint8_t type;
  std::uint32_t ts;
  Bytes body;
};

// The 13-byte file header, then each tag with its previous-tag size.
inline Bytes FlvFile(const std::vector<Tag>& tags) {
  Bytes out = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
  for (const auto& t : tags) {
    auto n = static_cast<std::uint32_t>(t.body.size());
    Bytes head = {t.type,
                  static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n),
                  static_cast<std::uint8_t>(t.ts >> 16),
                  static_cast<std::uint8_t>(t.ts >> 8),
                  static_cast<std::uint8_t>(t.ts),
                  0,
                  0,
                  0,
                  0};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), t.body.begin(), t.body.end());
    std::uint32_t prev = n + 11;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(prev >> s));
  }
  return out;
}

// The complete tags after the file header; a cut last tag is left out.
inline std::vector<Tag> ReadTags(const Bytes& file) {
  std::vector<Tag> tags;
  std::size_t i = 13;
  while (i + 15 <= file.size()) {
    std::uint32_t n = file[i + 1] << 16 | file[i + 2] << 8 | file[i + 3];
    if (i + 15 + n > file.size()) break;
    std::uint32_t ts = file[i + 4] << 16 | file[i + 5] << 8 | file[i + 6];
    tags.push_back({file[i], ts,
                    Bytes(file.begin() + static_cast<std::ptrdiff_t>(i + 11),
                          file.begin() + static_cast<std::ptrdiff_t>(i + 11 + n))});
    i += 15 + n;
  }
  return tags;
}

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvec-rec-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path Write(const std::string& rel, const Bytes& bytes) const {
    auto p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  Bytes Read(const std::string& rel) const {
    std::ifstream f(path / rel, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::filesystem::path path;
};

}  // namespace halvec::testing::records
