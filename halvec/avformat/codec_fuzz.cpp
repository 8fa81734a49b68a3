// The decoder configuration record, the SPS parser, the ADTS conversion, the
// HEVC, AV1 and VP9 picture size readers and the Opus header reader on
// arbitrary bytes: each must stay inside its input and report failure, never
// crash.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvec/avformat/codec.h"
#include "halvec/avformat/opus.h"
#include "halvec/avformat/picture_size.h"
#include "halvec/avformat/sps.h"

using namespace halvec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  AVCDecoderConfigurationRecord record;
  auto [n, err] = record.Unmarshal(in);
  if (n > size) std::abort();
  auto inside = [&](std::span<const std::uint8_t> s) {
    return s.empty() || (s.data() >= data && s.data() + s.size() <= data + size);
  };
  if (!inside(record.SequenceParameterSetNALUnit) || !inside(record.PictureParameterSetNALUnit)) std::abort();
  if (record.SequenceParameterSetNALUnit.size() != record.SequenceParameterSetLength) std::abort();
  if (!err) {
    if (record.PictureParameterSetNALUnit.size() != record.PictureParameterSetLength) std::abort();
    ParseSPS(record.SequenceParameterSetNALUnit);
  }

  auto [info, spsErr] = ParseSPS(in);
  if (spsErr && (info.Width != 0 || info.Height != 0)) std::abort();
  if (!spsErr && (info.Width > info.MbWidth * 16 || info.MbWidth == 0 || info.MbHeight == 0)) std::abort();

  // A size comes whole or not at all.
  for (auto [picture, pictureErr] : {ParseHEVCDecoderConfiguration(in), ParseAV1DecoderConfiguration(in),
                                     ParseAV1SequenceHeader(in), ParseVP9KeyFrameSize(in)}) {
    if (pictureErr && (picture.Width != 0 || picture.Height != 0)) std::abort();
  }

  // A header read whole names its channels, and each mapped one is a stream's.
  OpusHead opus;
  if (!ParseOpusHead(in, opus)) {
    if (opus.Channels == 0 || (opus.MappingFamily == 0 && opus.Channels > 2)) std::abort();
    for (unsigned i = 0; opus.MappingFamily != 0 && i < opus.Channels; ++i) {
      if (opus.Mapping[i] != 255 && opus.Mapping[i] >= opus.StreamCount + opus.CoupledCount) std::abort();
    }
  } else if (opus.Channels != 0) {
    std::abort();
  }

  auto asc = ADTSToAudioSpecificConfig(in);
  if (size >= 4 && (asc[0] != 0xAF || asc[1] != 0x00 || (asc[3] & 0x07) != 0)) std::abort();
  return 0;
}
