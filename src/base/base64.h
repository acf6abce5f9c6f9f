#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for bytes sent as text: uploads, data URLs.
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline {

std::string base64_encode(std::string_view bytes);
// The bytes of a canonical text: padding present, unused bits zero, nothing outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorsaline
