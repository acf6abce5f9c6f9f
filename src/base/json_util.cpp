#include "src/base/json_util.h"

#include <fmt/format.h>

#include "src/base/file_util.h"

namespace vorsaline {
namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string clean_message(const char* what) {
  std::string_view m(what);
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

template <typename J>
Result<J> parse_as(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(clean_message(e.what()));
  }
}

template <typename J>
Status write_as(const std::filesystem::path& path, const J& doc, bool pretty) {
  std::string text;
  try {
    text = pretty ? doc.dump(2) : doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(clean_message(e.what()));
  }
  text.push_back('\n');
  return write_file_atomic(path, text);
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

Result<Json> read_json_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text) return fail(text.error());
  auto doc = parse_json(*text);
  if (!doc) return fail(fmt::format("{}: {}", path.string(), doc.error()));
  return doc;
}

Status write_json_file(const std::filesystem::path& path, const Json& doc, bool pretty) { return write_as(path, doc, pretty); }
Status write_json_file(const std::filesystem::path& path, const OrderedJson& doc, bool pretty) { return write_as(path, doc, pretty); }

}  // namespace vorsaline
