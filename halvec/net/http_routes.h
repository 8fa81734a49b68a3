#pragma once
// The process-wide route table and the canonical form of request paths.

#include <string>
#include <string_view>

#include "halvec/net/http_response.h"

namespace halvec::http {

// The process-wide route table. Paths match exactly, for any method; "/" is the
// catch-all for every path without a route of its own. A later registration of
// a path replaces the earlier one.
void HandleFunc(std::string path, Handler h);
// The same for a route that changes something (stops a stream, starts or
// deletes a recording): the management server refuses such routes to
// requests that a browser sent on behalf of another site.
void HandleAction(std::string path, Handler h);
// Takes a route out of the table (a plugin that a reload stops); requests
// already being served by it finish.
void RemoveRoute(const std::string& path);
// Whether path (in canonical form) is a route of HandleAction.
bool IsAction(std::string_view path);
// The handler that serves the route table: a path not in canonical form (a "."
// or ".." element, or repeated slashes) is redirected with 301 to its canonical
// form, query kept; a path without a route and no catch-all gets 404.
Handler Routes();
// The canonical form of an URL path (rooted, "." and ".." resolved, no empty
// elements, a trailing slash kept).
std::string CleanPath(std::string_view path);

}  // namespace halvec::http
