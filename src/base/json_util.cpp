/*
 * Reads and writes JSON through nlohmann, turning its exceptions and parser errors into failed
 * results with shortened messages. The parse functions share parse_as, which feeds parser events
 * to BoundedSax; that counts nesting and passes the events on to the library's tree builder. The
 * write functions share write_as, which makes the whole text before the file is replaced.
 * to_unordered stands apart: it returns a plain value and lets exceptions through.
 */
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

// The parser's message without the token it quotes ("; last read: '…'", "parsing '…'").
std::string without_token(std::string message, const std::string& token) {
  if (token.empty()) return message;
  // The longer form goes first because it contains the shorter one; the other way round, "; last
  // read:" would be left dangling.
  for (const std::string& quoted : {"; last read: '" + token + "'", " '" + token + "'"}) {
    if (auto at = message.find(quoted); at != std::string::npos) {
      message.erase(at, quoted.size());
      break;
    }
  }
  return message;
}

// Builds the document through nlohmann's own tree builder, counting the nesting on the way.
template <typename J>
class BoundedSax {
 public:
  BoundedSax(J& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  // The depth is checked before the builder sees the new level; a false return makes sax_parse
  // stop and return false.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_ = without_token(clean_message(ex.what()), last_token);
    // Syntax errors already carry a position, but a number overflow does not: "number overflow
    // parsing '1e999'" loses its token above and gains the byte position here.
    if (!error_.starts_with("parse error at ")) error_ = fmt::format("{} at byte {}", error_, position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // With max_depth 2, [[]] passes, while the third opening bracket of [[[]]] raises depth_ to 3
  // and is refused.
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    error_ = fmt::format("the document is nested deeper than {} levels", max_depth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

template <typename J>
Result<J> parse_as(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  J doc;
  BoundedSax<J> sax(doc, max_depth);
  try {
    if (J::sax_parse(text.begin(), text.end(), &sax)) return doc;
  } catch (const nlohmann::json::exception& e) {
    return fail(clean_message(e.what()));
  }
  return fail(sax.error().empty() ? std::string("the text is not JSON") : sax.error());
}

template <typename J>
Status write_as(const std::filesystem::path& path, const J& doc, bool pretty) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; caught here, it leaves the file at path
    // untouched.
    text = pretty ? doc.dump(2) : doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(clean_message(e.what()));
  }
  text.push_back('\n');
  return write_file_atomic(path, text);
}

}  // namespace

Json to_unordered(const OrderedJson& doc) { return Json::parse(doc.dump()); }

Result<Json> parse_json(std::string_view text) { return parse_as<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_as<OrderedJson>(text); }

Result<Json> parse_strict_json(std::string_view text, std::size_t max_depth) {
  // nlohmann's lexer skips a leading byte-order mark, so the refusal has to come before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("the text begins with a byte-order mark");
  return parse_as<Json>(text, max_depth);
}

Result<Json> read_json_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text) return fail(text.error());
  auto doc = parse_json(*text);
  // The parser knows no path, so it is added here; read_file's errors name it already.
  if (!doc) return fail(fmt::format("{}: {}", path.string(), doc.error()));
  return doc;
}

Status write_json_file(const std::filesystem::path& path, const Json& doc, bool pretty) { return write_as(path, doc, pretty); }
Status write_json_file(const std::filesystem::path& path, const OrderedJson& doc, bool pretty) { return write_as(path, doc, pretty); }

}  // namespace vorsaline
