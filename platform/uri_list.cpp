/*
 * Turns a dropped address list into local paths in a single pass. Each line is trimmed, checked
 * for the file scheme and an accepted host, and only then percent-decoded, so slashes, "?" and "#"
 * are judged on the address as it was sent. A line that fails a check is skipped without stopping
 * the rest, and the result keeps the list's order, duplicates included.
 */
#include "platform/uri_list.h"

#include <cctype>
#include <optional>

namespace vorsaline::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 equals the size of 2 and the whole
    // address is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

// The prefix must be given in lower case, since only the text is lowered before comparing.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!starts_with_ignoring_case(uri, scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = uri.substr(0, slash);
  // The length test turns the prefix match into a whole match, so "localhost.example" is refused.
  if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
  auto path = uri.substr(slash);
  // A query or fragment has no place in a file address.
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  return percent_decoded(path);
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    auto end = list.find('\n');
    auto line = list.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace vorsaline::platform
