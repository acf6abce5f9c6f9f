#pragma once
// Unpacking of a directory model's archive (a gzip-compressed tar) into a folder. Nothing is ever
// written outside that folder: an entry with an absolute path or a ".." part, a link whose target
// leaves the folder, a device, FIFO or socket, or an archive beyond the caps fails the whole
// unpacking, so a hostile archive never installs.
#include <cstdint>
#include <filesystem>

#include "src/base/result.h"

namespace vorsaline::models {

struct ExtractLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_bytes = 64ull << 30;
};

// The error is the reader's text, or "unsafe entry '<name>'" for a refused entry.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      const ExtractLimits& limits = {});

}  // namespace vorsaline::models
