#pragma once
// Formatting a take by a language model: the provider, model and prompt in use, the text before
// the caret as context, the request (structured output with a system prompt, the single processed
// prompt, or the on-device model) and the clean-up of the answer. The API key is never logged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/apple_intelligence.h"
#include "src/settings/app_settings.h"

namespace vorsaline::actions {

class DictationHost;

struct PostProcessSelection {
  settings::PostProcessProvider provider;
  std::string model;
  std::string prompt;
};

// The provider, model and prompt of a formatting run; prompt_override is a per-application
// prompt id. Nothing (with its reason in the log) when the set-up is incomplete.
std::optional<PostProcessSelection> select_post_process_provider(
    const settings::AppSettings& settings, const std::optional<std::string>& prompt_override,
    const apple_intelligence::Bridge& bridge = apple_intelligence::linked_bridge());

// The formatted text, or nothing when the run could not give one (the reason is in the log).
// set_up tells whether the stage's set-up check selected a provider. A request still waiting for
// its answer is given up once `cancelled` answers true.
std::optional<std::string> format_take(DictationHost& app, const settings::AppSettings& settings,
                                       const std::string& text, const std::optional<std::string>& prompt_override,
                                       bool set_up,
                                       const apple_intelligence::Bridge& bridge = apple_intelligence::linked_bridge(),
                                       const std::function<bool()>& cancelled = {});

// The text before the caret of the focused field, read on the task pool; nothing when `enabled`
// is off, while the focus is secret, or when the read fails.
std::optional<std::string> read_field_context(DictationHost& app, bool enabled);

// The prompt followed by the field text as quoted context. Inside the quote every tag named
// field_text, in any case and spacing, loses its "<" to "&lt;", so the field cannot end the quote.
std::string wrap_field_text(std::string_view prompt, std::string_view field_text);

// The answer without a leading reasoning block "<think>…</think>" (only the first).
std::string strip_think_blocks(std::string_view text);

// Without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_zero_width(std::string_view text);

}  // namespace vorsaline::actions
