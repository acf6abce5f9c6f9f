#pragma once
// The JSON files of the Moonshine model directories: read whole, parse faults reported with the
// parser's message and the line and column where it stopped.
#include <filesystem>
#include <string_view>

#include "onnx/session/session.h"
#include "src/base/json_util.h"

namespace olvane::onnx::moonshine::json {

// Config "<parser message> at line L column C" when the text is not JSON.
EngineResult<vorsaline::Json> parse(std::string_view text);
// ModelNotFound when the file is absent, Io when it cannot be read, else parse.
EngineResult<vorsaline::Json> read(const std::filesystem::path& path);

// A member that is a JSON integer of 0 or more, as an unsigned 64-bit value.
std::optional<std::uint64_t> non_negative(const vorsaline::Json& value);

}  // namespace olvane::onnx::moonshine::json
