#pragma once
// The JSON form of the server summary, as browsers and origins read it. Both
// directions follow the field tables of summary_fields.h.

#include <string>
#include <string_view>
#include <utility>

#include "halvec/base/error.h"
#include "halvec/summary/summary_records.h"

namespace halvec {

// The JSON form, exactly as browsers and origins read it: fields in order,
// null for absent lists and maps, times in RFC 3339.
std::string ToJSON(const ServerSummary& s);

// Reads the JSON form back, as origins do with what their edges report. Keys
// that name no field are ignored, missing or null ones leave the field empty;
// a value of the wrong type, a bad time or nesting deeper than 32 levels of
// Children is an error.
std::pair<ServerSummary, Error> FromJSON(std::string_view text);

}  // namespace halvec
