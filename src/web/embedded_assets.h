#pragma once
// The front end compiled into the program: each built file keyed by its path with a leading "/",
// stored Brotli-compressed and unpacked when served. Lookup is by exact path only: no
// normalisation, so "/assets/../index.html" or "index.html" find nothing.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline::web {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // unpacked bytes
};

// The asset at exactly `path`, or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);
std::span<const EmbeddedAsset> embedded_assets();

// The unpacked bytes of an asset; an error only if the stored data is damaged.
Result<std::string> unpack(const EmbeddedAsset& asset);

// The Content-Type to serve a path with, from its extension; "application/octet-stream" when
// the extension is unknown.
std::string_view content_type_for(std::string_view path);

// The policy text sent in the Content-Security-Policy header with every page and asset.
std::string_view content_security_policy();

}  // namespace vorsaline::web
