#pragma once
// Recordings in segments: the settings that switch them on, the names of the
// segment files, and their expiry. A segmented recording of live/test writes
// <Path>/live/test/20270102T101500.123Z.flv, ... (the UTC time each segment
// began, to the millisecond, so that the names sort by time), each a complete
// FLV file that starts with the stream's description and sequence headers and
// then a key frame. The timestamps carry on from one segment to the next:
// played in the order of their names, the segments are the one timeline the
// recording had.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvec/base/error.h"

namespace halvec::record {

struct SegmentSettings {
  // A segment ends at the first key frame this long after its start (the
  // first audio packet when the stream has no video); zero: one file.
  std::chrono::milliseconds Duration{0};
  // Segments that began longer ago than this are removed; zero keeps them.
  std::chrono::milliseconds DeleteAfter{0};
  // The oldest segments of a stream path are removed while its segments
  // together hold more; zero for no bound.
  std::uint64_t MaxBytes = 0;
  bool On() const { return Duration.count() > 0; }
};

// The settings as the plugin's settings record has them now (it was checked
// at start). Read when a recording starts, so that a change of the record
// applies from the next recording on.
SegmentSettings CurrentSegmentSettings();

// "20s", "500ms", "15m", "2h", "7d": a whole number with its unit.
Error ParseDurationText(std::string_view text, std::chrono::milliseconds& out);
// "500000", "700MB", "10GiB": a whole number of bytes with an optional unit
// (B, kB, MB, GB, TB by thousands; KiB, MiB, GiB, TiB by 1024).
Error ParseByteSize(std::string_view text, std::uint64_t& out);

// The bounds the start-up checks the settings against.
inline constexpr std::chrono::milliseconds kMinSegmentDuration{1000};
inline constexpr std::chrono::milliseconds kMaxSegmentDuration{24 * 3600 * 1000};

// "20270102T101500.123Z": the segment's file name without ".flv". Always
// kSegmentNameSize characters.
inline constexpr std::size_t kSegmentNameSize = 20;
std::string SegmentName(std::chrono::system_clock::time_point t);
// Writes the same name into out (kSegmentNameSize characters), allocation-free.
void WriteSegmentName(std::chrono::system_clock::time_point t, char* out);
// The start time a segment's file name (with ".flv") gives, or none when the
// name is no segment's.
std::optional<std::chrono::system_clock::time_point> ParseSegmentName(std::string_view fileName);

// The directory of streamPath's segments: RecordPath() + streamPath + "/".
std::string SegmentDirOf(std::string_view streamPath);

struct SegmentFile {
  std::string Name;  // with ".flv"
  std::chrono::system_clock::time_point Start;
  std::uint64_t Size = 0;
};

// The segments in dir, oldest first; none when there is no such directory.
std::vector<SegmentFile> ListSegments(const std::string& dir);

// Whether dir holds a segment: stops at the first name, examines no file.
bool HasSegments(const std::string& dir);

// The names of the segments the settings remove, of a list oldest first:
// those that began more than DeleteAfter before now, then the oldest while
// the rest hold more than MaxBytes. Never `current` (the segment being
// written) nor anything newer.
std::vector<std::string> ExpiredSegments(const std::vector<SegmentFile>& segments, const SegmentSettings& s,
                                         std::chrono::system_clock::time_point now, std::string_view current);

// Removes the expired segments of dir, one log line each. Runs on a disk thread.
void ExpireSegments(const std::string& dir, const SegmentSettings& s, std::string_view current);

// The same for every directory below root that holds segments, keeping the
// newest of each whose stream path records now (the segment being written).
// Links are not followed. Runs on a disk thread.
void ExpireAllSegments(const std::string& root, const SegmentSettings& s);

// How often the plugin runs ExpireAllSegments, so that the segments of a
// stream path that no longer records expire too.
inline constexpr std::chrono::seconds kSegmentSweepInterval{60};

}  // namespace halvec::record
