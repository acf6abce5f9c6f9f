#pragma once
// The local files of a dropped "text/uri-list" (RFC 2483): one address a line, lines starting with
// "#" are comments. Only file addresses of this machine count ("file:///path" or
// "file://localhost/path"), their percent escapes decoded; other addresses, files of another host
// and names that decode to a NUL byte or a relative path are left out.
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::platform {

std::vector<std::string> local_paths_from_uri_list(std::string_view list);

}  // namespace vorsaline::platform
