#pragma once
// "/api/record/flv/download?path=<Path of the list>": one recording's bytes,
// for the operator to save. Only regular files inside the recording
// directory are served, reached without following a link.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "halvec/base/error.h"
#include "halvec/net/http.h"

namespace halvec::record {

inline const Error ErrNoSuchFile = Error::New("no such file");

// Opens the file that rel, a Path as the recording list gives it
// ("live/test.flv"), names below dir for reading. rel must end in ".flv" and
// be made of plain names (CheckStreamPath before the ending): else
// ErrBadStreamPath. Every directory on the way and the file itself are opened
// without following a link, so that a link cannot lead out of dir; a link, a
// missing file or one that is no regular file gives ErrNoSuchFile. The
// descriptor is the caller's to close.
std::pair<int, Error> OpenRecordingFile(const std::string& dir, std::string_view rel);

// The value of a Content-Disposition header that offers name for saving: the
// name's own bytes in filename* (RFC 6266), and an ASCII stand-in in filename
// for clients that read only that.
std::string AttachmentHeader(std::string_view name);

boost::asio::awaitable<void> DownloadRoute(http::Response& w, http::Request& r);

}  // namespace halvec::record
