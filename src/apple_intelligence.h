#pragma once
// The core's side of the on-device model bridge: texts checked and converted for C, the answer
// record read and given back to the bridge exactly once.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/apple_intelligence.h"
#include "src/base/result.h"

namespace vorsaline::apple_intelligence {

// The bridge's three functions; tests put a scripted bridge in their place.
struct Bridge {
  std::int32_t (*available)();
  AppleLLMResponse* (*process)(const char* system_prompt, const char* user_text, std::int32_t max_words);
  void (*release)(AppleLLMResponse* response);
};

// The bridge this program is linked with.
const Bridge& linked_bridge();

// Whether the bridge answers exactly 1.
bool is_available(const Bridge& bridge = linked_bridge());

// The rewritten text, or the reason it could not be had. Blocks while the model runs.
Result<std::string> process_text(std::string_view system_prompt, std::string_view user_text, std::int32_t max_words,
                                 const Bridge& bridge = linked_bridge());

}  // namespace vorsaline::apple_intelligence
