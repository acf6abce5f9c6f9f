/*
 * Turns a request path and an optional range text into a reply that names a slice of a file on
 * disk, or into a plain-text refusal. The name is checked as text first, then the resolved path
 * against the resolved folder, and only then is the size read that the range arithmetic rests on.
 * No state is kept between calls, so the rest of a long file comes from further range requests.
 */
#include "src/app/recordings.h"

#include <charconv>
#include <fstream>

#include "src/base/file_util.h"
#include "src/managers/history.h"

namespace vorsaline::app {
namespace {

platform::SchemeReply refusal(int status, std::string text) {
  platform::SchemeReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(text);
  return r;
}

// The whole text must be decimal digits that fit 64 bits: "12x", "-1", an empty text and an
// overflowing number all give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

struct Span {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" within a file of `size` bytes; none when
// the header asks for something else or nothing of the file.
std::optional<Span> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit) || size == 0) return std::nullopt;
  header.remove_prefix(unit.size());
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = header.substr(0, dash), to = header.substr(dash + 1);
  if (from.empty()) {
    auto n = number(to);
    if (!n || *n == 0) return std::nullopt;
    // With a size of 1000, "bytes=-200" gives 800 to 999. "bytes=-5000" is cut to the whole file,
    // 0 to 999; without the min the unsigned subtraction would wrap.
    return Span{size - std::min(*n, size), size - 1};
  }
  auto a = number(from);
  if (!a || *a >= size) return std::nullopt;
  if (to.empty()) return Span{*a, size - 1};
  auto b = number(to);
  if (!b || *b < *a) return std::nullopt;
  return Span{*a, std::min(*b, size - 1)};
}

}  // namespace

platform::SchemeReply serve_recording(const std::filesystem::path& recordings_dir, std::string_view path,
                                      std::optional<std::string_view> range) {
  if (!path.starts_with("/")) return refusal(404, "Not found");
  std::string_view name = path.substr(1);
  // Names are taken as they stand: no decoding, so "%2e%2e" is just an unknown name.
  if (!is_bare_file_name(name) || !name.ends_with(".wav") || name.find('%') != std::string_view::npos)
    return refusal(404, "Not found");
  std::error_code ec;
  auto dir = std::filesystem::canonical(recordings_dir, ec);
  if (ec) return refusal(404, "Not found");
  // Resolving follows symbolic links, so a link in the folder that leads elsewhere gets another
  // parent path and is refused below. The folder is resolved too, or the two paths could differ
  // for the same place.
  auto file = std::filesystem::canonical(dir / std::string(name), ec);
  if (ec || file.parent_path() != dir || !std::filesystem::is_regular_file(file, ec)) return refusal(404, "Not found");
  std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return refusal(404, "Not found");

  platform::SchemeReply reply;
  reply.content_type = "audio/wav";
  reply.headers = {{"Accept-Ranges", "bytes"}};
  if (!range) {
    reply.file = platform::FileSpan{file.string(), 0, size};
    return reply;
  }
  auto span = parse_range(*range, size);
  if (!span) {
    auto r = refusal(416, "Range not satisfiable");
    r.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    return r;
  }
  // A 20,000,000-byte file asked for with "bytes=0-" is answered with bytes 0 to 8388607, and
  // Content-Range tells the player the full size.
  span->last = std::min(span->last, span->first + recording_chunk_bytes - 1);
  reply.status = 206;
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                  std::to_string(span->last) + "/" + std::to_string(size));
  reply.file = platform::FileSpan{file.string(), span->first, span->last - span->first + 1};
  return reply;
}

}  // namespace vorsaline::app
