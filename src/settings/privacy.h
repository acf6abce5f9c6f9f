#pragma once
// Where a service address sends data: its host by the text rule that the privacy summary and the
// command-mode target parser share, and whether the address stays on this computer.
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline::privacy_posture {

// The host of an address, lower-cased: after the first "://", before the first "/", "?" or "#",
// after the last "@", up to and including the first "]" of a bracketed IPv6 address or else before
// the first ":"; trimmed. Absent when that is empty. Text only: no resolving, no validation.
std::optional<std::string> url_host(std::string_view url);

// True when the address is on this computer: its host is "localhost", "0.0.0.0", "::1" or an IPv4
// address 127.x.x.x, both by url_host and by libcurl's URL parser (the parser our HTTP client
// connects with). When the two disagree, or the parser refuses the address, it counts as remote.
bool is_local_address(std::string_view url);

}  // namespace vorsaline::privacy_posture
