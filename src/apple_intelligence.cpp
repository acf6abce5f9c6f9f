/*
 * Carries two texts over a C interface to the model and turns the record that comes back into a
 * text or an error.
 */
#include "src/apple_intelligence.h"

#include <memory>

#include <fmt/format.h>

#include "src/base/text.h"

namespace vorsaline::apple_intelligence {

const Bridge& linked_bridge() {
  static const Bridge bridge{is_apple_intelligence_available, process_text_with_system_prompt_apple,
                             free_apple_llm_response};
  return bridge;
}

bool is_available(const Bridge& bridge) { return bridge.available() == 1; }

Result<std::string> process_text(std::string_view system_prompt, std::string_view user_text, std::int32_t max_words,
                                 const Bridge& bridge) {
  // C reads a text only up to its first NUL, so the rest would be lost silently; "ab\0c" is
  // refused with position 2.
  for (std::string_view text : {system_prompt, user_text})
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
      return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  const std::string system(system_prompt);
  const std::string user(user_text);
  // Gives the record back on every return below, after the result text is built. A null record is
  // not passed to release.
  const std::unique_ptr<AppleLLMResponse, void (*)(AppleLLMResponse*)> answer(
      bridge.process(system.c_str(), user.c_str(), max_words), bridge.release);
  if (!answer) return fail("Null response from Apple LLM");
  if (answer->success != 1)
    return fail(answer->error_message ? lossy_utf8(answer->error_message) : std::string("Unknown error"));
  return answer->response ? lossy_utf8(answer->response) : std::string();
}

}  // namespace vorsaline::apple_intelligence
