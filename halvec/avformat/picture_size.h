#pragma once
// Profile, level and picture size of HEVC, AV1 and VP9 streams, for the
// summary: from the HEVC decoder configuration record's SPS, the AV1 sequence
// header and the VP9 key frame header. Fields these codecs do not have (the
// macroblock counts) stay 0.

#include <span>
#include <utility>

#include "halvec/avformat/sps.h"
#include "halvec/base/error.h"
#include "halvec/util/byte_io.h"

namespace halvec {

// A record or header that breaks its own syntax (a wrong marker or sync code,
// lengths past the end, no parameter set where one must be).
inline const Error ErrPictureHeaderInvalid = Error::New("picture header invalid");

// The HEVC decoder configuration record (hvcC): profile, level and the size
// after the conformance window of its first SPS. CropLeft..CropBottom are the
// window offsets in luma samples.
std::pair<SPSInfo, Error> ParseHEVCDecoderConfiguration(std::span<const std::uint8_t> record);

// The first sequence header OBU of a run of OBUs (an AV1 temporal unit, or the
// configuration OBUs of an av1C record after its four fixed bytes):
// seq_profile, the first operating point's level and the largest frame size.
std::pair<SPSInfo, Error> ParseAV1SequenceHeader(std::span<const std::uint8_t> obus);
// The same from a whole av1C record; its configuration OBUs are optional, and
// a record without them gives ErrEOF.
std::pair<SPSInfo, Error> ParseAV1DecoderConfiguration(std::span<const std::uint8_t> record);

// The uncompressed header of a VP9 frame: profile and size of a key frame.
// Another frame, or a frame that shows an earlier one, gives ErrEOF with
// nothing set: only key frames say their size. Reads no more than the first
// dozen bytes and takes no memory.
std::pair<SPSInfo, Error> ParseVP9KeyFrameSize(std::span<const std::uint8_t> frame) noexcept;

}  // namespace halvec
