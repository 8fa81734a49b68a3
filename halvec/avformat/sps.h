#pragma once
// The few H.264 sequence parameter set values the server reports.

#include <cstdint>
#include <span>
#include <utility>

#include "halvec/error.h"

namespace halvec {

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
};

// Parses one SPS NAL unit, starting with its one-byte NAL header. On an error
// the fields read so far are returned with it.
std::pair<SPSInfo, Error> ParseSPS(std::span<const std::uint8_t> data);

}  // namespace halvec
