#pragma once
// The AVC decoder configuration record, the FLV code tables and ADTS helpers.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/error.h"

namespace halvec {

// A decoder configuration record that is malformed: a length that does not
// fit, a parameter set running past the end, or a missing or empty set list.
inline const Error ErrDecconfInvalid = Error::New("decode error");
// A decoder configuration record shorter than its fixed part.
inline const Error ErrNotEnoughLen = Error::New("not enough len");

struct AVCDecoderConfigurationRecord {
  std::uint8_t ConfigurationVersion = 0;
  std::uint8_t AVCProfileIndication = 0;
  std::uint8_t ProfileCompatibility = 0;
  std::uint8_t AVCLevelIndication = 0;
  std::uint8_t Reserved1 = 0;
  std::uint8_t LengthSizeMinusOne = 0;
  std::uint8_t Reserved2 = 0;
  std::uint8_t NumOfSequenceParameterSets = 0;
  std::uint8_t NumOfPictureParameterSets = 0;
  std::uint16_t SequenceParameterSetLength = 0;
  std::span<const std::uint8_t> SequenceParameterSetNALUnit;  // points into the buffer given to Unmarshal
  std::uint16_t PictureParameterSetLength = 0;
  std::span<const std::uint8_t> PictureParameterSetNALUnit;

  // Reads the record from b and keeps its first SPS and first PPS; further ones
  // are checked for length and skipped. Returns the bytes consumed (up to the
  // end of the last PPS) and no error, or the position reached and
  // ErrNotEnoughLen (fewer than 7 bytes, 0 consumed) or ErrDecconfInvalid.
  // Fields stored before a failure stay stored. Byte 0 is not looked at.
  std::pair<std::size_t, Error> Unmarshal(std::span<const std::uint8_t> b);
};

// Code tables of FLV audio and video tag headers, built before main and only
// read afterwards. A code that is not in a table looks up as the empty text
// (0 for SoundRate).
extern const std::map<std::uint8_t, std::string> SoundFormat;
extern const std::map<std::uint8_t, std::uint32_t> SoundRate;
extern const std::map<std::uint8_t, std::string> SoundSize;
extern const std::map<std::uint8_t, std::string> SoundType;
extern const std::map<std::uint8_t, std::string> FrameType;
extern const std::map<std::uint8_t, std::string> CodecID;

std::string_view Lookup(const std::map<std::uint8_t, std::string>& table, std::uint8_t code);
std::uint32_t SoundRateOf(std::uint8_t code);

// MPEG-4 audio sampling frequencies, indices 0 to 12.
inline constexpr std::array<std::uint32_t, 13> SamplingFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                                      22050, 16000, 12000, 11025, 8000,  7350};

// The frequency of a sampling-frequency index; 0 for the reserved indices 13 to 15.
inline std::uint32_t SamplingFrequencyOf(unsigned index) {
  return index < SamplingFrequencies.size() ? SamplingFrequencies[index] : 0;
}

// The body of an FLV AAC sequence header (0xAF 0x00 + a two-byte
// AudioSpecificConfig) for the ADTS header that `data` starts with. Only bytes 2
// and 3 are read; data shorter than 4 bytes gives four zero bytes, which no
// caller can mistake for a sequence header.
std::array<std::uint8_t, 4> ADTSToAudioSpecificConfig(std::span<const std::uint8_t> data);

// An AAC frame with an ADTS header, as FLV audio: the sequence header built
// from the ADTS header and, when the frame carries data after its header, the
// raw frame (0xAF 0x01 + data). `ok` is false for payloads under 4 bytes.
struct ADTSConversion {
  bool ok = false;
  std::array<std::uint8_t, 4> SequenceHeader{};
  bool HasFrame = false;
};
// Fills `frame` with the raw FLV AAC frame when there is one.
ADTSConversion ConvertADTS(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame);

// The raw frame of an AAC payload that starts with an ADTS header (some
// encoders send them so): what follows the 7-byte header, 9 with its CRC.
// Anything else, and a header with nothing behind it, comes back whole.
std::span<const std::uint8_t> StripADTS(std::span<const std::uint8_t> data);

}  // namespace halvec
