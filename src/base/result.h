#pragma once
// The result convention: operations whose errors reach a user or the page return the value or a
// human-readable error text.
#include <expected>
#include <string>

namespace vorsaline {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace vorsaline
