#pragma once
// Times as RFC 3339 text, the form the summary and the management API use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace halvec {

// RFC 3339 with a fraction of up to nine digits (none when it is zero) and the
// given offset east of UTC, written Z when it is 0.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offsetSeconds);
// The same in the local zone; a time never set (the zero time point) is
// 0001-01-01T00:00:00Z.
std::string FormatTime(std::chrono::system_clock::time_point t);
// Reads a time as FormatTime writes it (any offset, up to nine fraction digits
// kept); 0001-01-01T00:00:00Z gives the zero time point. None when malformed
// or outside the range of the clock.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace halvec
