#include "src/command_mode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "src/base/text.h"
#include "src/settings/privacy.h"

namespace vorsaline::command_mode {
namespace {

// The code point at i (U+FFFD for a byte that starts no valid sequence) and the index after it.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (u_isUWhiteSpace(next_code_point(s, i))) return true;
  return false;
}

Result<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(s, i);
    const std::string_view bytes = s.substr(start, i - start);
    if (u_isUWhiteSpace(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const auto close = s.find('\'', i);
      if (close == std::string_view::npos) return fail("a quote is not closed");
      word += s.substr(i, close - i);
      i = close + 1;
      in_word = true;
    } else if (c == '"') {
      bool closed = false;
      while (i < s.size()) {
        const char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
          word += s[i++];
        } else {
          word += d;
        }
      }
      if (!closed) return fail("a quote is not closed");
      in_word = true;
    } else if (c == '\\') {
      if (i < s.size()) {
        const std::size_t from = i;
        next_code_point(s, i);
        word += s.substr(from, i - from);
      } else {
        word += '\\';
      }
      in_word = true;
    } else {
      word += bytes;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string word_key(std::string_view text) {
  icu::UnicodeString kept;
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_code_point(text, i);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE)
      kept.append(c);
  }
  std::string key;
  kept.toLower(icu::Locale::getRoot()).toUTF8String(key);
  return key;
}

Result<CommandTarget> parse_target(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return fail("empty");
  const std::string lowered = ascii_lower(trimmed.substr(0, 8));
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) {
    if (!privacy_posture::url_host(trimmed) || has_white_space(trimmed)) return fail("not a web address");
    return CommandTarget(WebAddress{std::string(trimmed)});
  }
  auto words = split_words(trimmed);
  if (!words) return fail(words.error());
  if (words->empty()) return fail("empty");
  Program program{std::move(words->front()), {}};
  program.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  if (program.program.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) program.program = std::string(home) + program.program.substr(1);
  }
  return CommandTarget(std::move(program));
}

std::optional<ConfiguredCommand> configured_target(const settings::AppSettings& settings) {
  if (!settings.command_mode) return std::nullopt;
  if (word_key(settings.command_mode_wake_phrase).empty()) return std::nullopt;
  auto target = parse_target(settings.command_mode_target);
  if (!target) return std::nullopt;
  return ConfiguredCommand{std::string(trim_unicode_space(settings.command_mode_wake_phrase)), std::move(*target)};
}

}  // namespace vorsaline::command_mode
