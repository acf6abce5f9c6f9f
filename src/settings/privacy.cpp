/*
 * Cuts the host out of an address as plain text and decides whether it names this computer. An
 * address counts as local only if the text rule finds a local host and libcurl's parser then finds
 * the same one. The cheap text test runs first, so a host that fails it never reaches the parser.
 */
#include "src/base/text.h"
#include "src/settings/privacy.h"

#include <curl/curl.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace vorsaline::privacy_posture {
namespace {

// The root locale keeps the result independent of the user's language; Turkish rules would map "I"
// to a dotless letter.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool ipv4_loopback(std::string_view s) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

// A host that names this computer; IPv6 brackets are not part of the test.
bool local_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host == "localhost" || host == "0.0.0.0" || host == "::1" || ipv4_loopback(host);
}

// The host libcurl would connect to, lower-cased; absent when it refuses the address.
std::optional<std::string> curl_host(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out = lower(host);
  // The host string belongs to libcurl's allocator, so it is copied first and then released with
  // curl_free.
  curl_free(host);
  return out;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets come before the colon rule because IPv6 contains colons: "[::1]:8080" gives "[::1]",
  // and "localhost:8080" gives "localhost".
  if (auto bracket = rest.find(']'); bracket != std::string_view::npos) {
    rest = rest.substr(0, bracket + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host = lower(trim_unicode_space(rest));
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_local_address(std::string_view url) {
  auto by_text = url_host(url);
  if (!by_text || !local_host(*by_text)) return false;
  auto by_parser = curl_host(url);
  // Both readings keep the IPv6 brackets, so "[::1]" compares equal on both sides.
  return by_parser && *by_parser == *by_text;
}

}  // namespace vorsaline::privacy_posture
