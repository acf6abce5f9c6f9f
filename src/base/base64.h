#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for bytes sent as text: uploads, data URLs.
#include <string>
#include <string_view>

namespace vorsaline {

std::string base64_encode(std::string_view bytes);

}  // namespace vorsaline
