#pragma once
// The few H.264 sequence parameter set values the server reports.

#include <cstdint>
#include <span>
#include <utility>

#include "halvec/base/error.h"

namespace halvec {

// MbWidth is in macroblocks, MbHeight in map units (a map unit is a pair of
// macroblock rows when the stream codes fields); the Crop fields are the raw
// frame-cropping offsets; Width and Height are pixels after cropping.
struct SPSInfo {
  std::uint64_t ProfileIdc = 0;
  std::uint64_t LevelIdc = 0;
  std::uint64_t MbWidth = 0;
  std::uint64_t MbHeight = 0;
  std::uint64_t CropLeft = 0;
  std::uint64_t CropRight = 0;
  std::uint64_t CropTop = 0;
  std::uint64_t CropBottom = 0;
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;

  friend bool operator==(const SPSInfo&, const SPSInfo&) = default;
};

// Parses one SPS NAL unit, starting with its one-byte NAL header, up to the
// frame cropping (the VUI is not read). Emulation-prevention bytes are skipped.
// The only error is the end of the data (ErrEOF); it comes with the fields read
// so far, each stored as soon as its element is read, and Width and Height 0.
std::pair<SPSInfo, Error> ParseSPS(std::span<const std::uint8_t> data);

}  // namespace halvec
