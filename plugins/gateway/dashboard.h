#pragma once
// The dashboard's static files: which file a request names and reading it.

#include <optional>
#include <string>
#include <string_view>

namespace halvec::gateway {

// The path below the dashboard directory that a request's URL path names,
// beginning with "/": "/" means "/index.html" and "/docs" "/docs/index.html";
// nothing else is rewritten. None when the path would leave the directory (a
// ".." element) or cannot name a file at all (no leading "/", a NUL byte).
std::optional<std::string> DashboardFile(std::string_view urlPath);

// The bytes of the file that urlPath names inside dir, or none when it cannot
// be read: missing, not a regular file, or outside dir.
std::optional<std::string> ReadDashboardFile(const std::string& dir, std::string_view urlPath);

// The dashboard directory of this binary: the installed one beside it
// (<prefix>/bin/halvec serves <prefix>/share/halvec/dashboard) when there is
// one, else builtIn, the source tree's, where a binary in its build tree runs.
// exe is the binary's own path.
std::string DashboardDir(const std::string& exe, const std::string& builtIn);

}  // namespace halvec::gateway
