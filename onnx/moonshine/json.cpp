/*
 * Reads JSON and turns the parser's exceptions into error values, so callers need no try block.
 * read checks and loads the file, then hands its text to parse, which works out the position of a
 * fault itself.
 */
#include "onnx/moonshine/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/base/file_util.h"

namespace olvane::onnx::moonshine::json {
namespace {

// nlohmann's text without its "[json.exception.parse_error.101] parse error at line 1, column 2: "
// prefix: the position is given our way after the message.
std::string bare_message(std::string_view what) {
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

}  // namespace

EngineResult<vorsaline::Json> parse(std::string_view text) {
  try {
    return vorsaline::Json::parse(text.begin(), text.end());
  } catch (const vorsaline::Json::parse_error& e) {
    // The byte count the parser had read; lines and columns are counted the way it counts them.
    const std::size_t read = std::min<std::size_t>(e.byte, text.size());
    const std::string_view seen = text.substr(0, read);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    const auto last_newline = seen.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? read : read - last_newline - 1;
    return std::unexpected(EngineError::config(fmt::format("{} at line {} column {}", bare_message(e.what()), line, column)));
  } catch (const vorsaline::Json::exception& e) {
    // Must follow the parse_error handler, whose type derives from this one. These errors carry no
    // byte position, for example a number too large to hold.
    return std::unexpected(EngineError::config(bare_message(e.what())));
  }
}

EngineResult<vorsaline::Json> read(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(EngineError::model_not_found(path));
  auto text = vorsaline::read_file(path);
  if (!text) return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error), text.error()));
  return parse(*text);
}

std::optional<std::uint64_t> non_negative(const vorsaline::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers values held as signed integers; -1 gives nothing, and so does 3.0, which is a
  // floating-point value.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace olvane::onnx::moonshine::json
