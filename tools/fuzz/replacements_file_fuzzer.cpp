// libFuzzer target: the input as a replacements file to import over a short list; every row it
// adds must be new to the list.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "src/audio_toolkit/text/replacements_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rf = vorsaline::replacements_file;
  static const std::vector<vorsaline::text::WordReplacement> existing = {{"git hub", "GitHub"}, {"open ai", "OpenAI"}};
  auto merged = rf::merge_import(std::string_view(reinterpret_cast<const char*>(data), size), existing);
  if (!merged) return 0;
  if (merged->counts.added != merged->new_rows.size()) __builtin_trap();
  for (const auto& row : merged->new_rows)
    if (std::find(existing.begin(), existing.end(), row) != existing.end()) __builtin_trap();
  (void)rf::export_text(merged->new_rows);
  return 0;
}
