/*
 * Finds compiled-in files by comparing paths one by one, and inflates a file into a fresh string
 * at each unpack call, with no cache. The caller looks up an asset first, then unpacks it and asks
 * for the type of its path.
 */
#include "src/web/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace vorsaline::web {

namespace generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kContentSecurityPolicy;
}  // namespace generated

std::span<const EmbeddedAsset> embedded_assets() { return {generated::kAssets, generated::kAssetCount}; }

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

Result<std::string> unpack(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  // size goes in as the room in the buffer and comes back as the bytes written. Data longer than
  // asset.size makes the decoder fail; shorter data decodes well, so only the comparison below
  // catches it.
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return fail("Failed to unpack the embedded file " + std::string(asset.path));
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
  }};
  // Only the last path segment is searched for a dot: "/v1.2/data" has none in "data" and falls
  // through to the default type.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos)
    for (const auto& [ext, type] : kTypes)
      if (name.substr(dot) == ext) return type;
  return "application/octet-stream";
}

std::string_view content_security_policy() { return generated::kContentSecurityPolicy; }

}  // namespace vorsaline::web
