/*
 * Adapts stdio streams to the byte source and sink contracts, turning short counts into errors.
 */
#include "halvec/util/byte_io.h"

#include <cerrno>

namespace halvec {

std::pair<std::size_t, Error> FileReader::Read(std::span<std::uint8_t> dst) {
  if (dst.empty()) return {0, Error()};
  errno = 0;
  std::size_t n = std::fread(dst.data(), 1, dst.size(), f_);
  // Bytes that arrived before an end or failure are delivered without it; a later call reports
  // that.
  if (n > 0) return {n, Error()};
  if (std::ferror(f_)) return {0, Error::New(errno ? std::strerror(errno) : "read error")};
  return {0, ErrEOF};
}

Error FileWriter::Write(std::span<const std::uint8_t> src) {
  if (src.empty()) return Error();
  errno = 0;
  if (std::fwrite(src.data(), 1, src.size(), f_) == src.size()) return Error();
  return Error::New(errno ? std::strerror(errno) : "write error");
}

}  // namespace halvec
