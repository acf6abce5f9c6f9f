#include "src/actions/text_stage.h"

#include "src/actions/action_table.h"
#include "src/actions/dictation_host.h"
#include "src/actions/formatting.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/spoken_commands.h"

namespace vorsaline::actions {

std::string normalize_phrase(std::string_view input) {
  std::string out;
  bool gap = false;
  std::size_t i = 0;
  while (i < input.size()) {
    const char32_t c = vorsaline::text::next_code_point(input, i);
    if (c == U'\'' || c == U'\u2019') continue;
    if (vorsaline::text::is_alphanumeric(c)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      for (char32_t l : vorsaline::text::lower_full(c)) vorsaline::text::append_utf8(out, l);
    } else {
      gap = true;
    }
  }
  return out;
}

TextStageResult post_process_take(DictationHost& app, const std::string& input,
                                  const std::vector<std::string>& segment_texts, bool post_process,
                                  bool /*command*/) {
  TextStageResult result;
  result.text = input;
  const auto settings = app.settings();
  if (auto front = app.frontmost_app()) result.target_app = TargetApp{front->name, front->bundle_id};

  if (!settings.voice_snippets.empty()) {
    if (const std::string key = normalize_phrase(input); !key.empty()) {
      for (const auto& snippet : settings.voice_snippets) {
        if (normalize_phrase(snippet.trigger) != key) continue;
        log::debug(kTarget, "Voice snippet: the whole take matched one of {}", settings.voice_snippets.size());
        result.text = snippet.text;
        result.post_processed_text = snippet.text;
        return result;
      }
    }
  }
  if (settings.spoken_commands) {
    if (spoken_commands::whole_take_command(result.text) == spoken_commands::CommandKind::ScratchThat) {
      log::debug(kTarget, "Spoken commands: \"scratch that\" is the whole take");
      result.scratched = true;
      return result;
    }
    const auto cuts = spoken_commands::find_phrase_cuts(result.text, segment_texts);
    auto outcome = spoken_commands::apply_spoken_commands(result.text, cuts);
    if (outcome.breaks == 0 && outcome.scratched == 0) {
      if (outcome.scratch_without_target != 0)
        log::debug(kTarget, "Spoken commands: \"scratch that\" with nothing before it in the take, left as said");
    } else {
      log::debug(kTarget, "Spoken commands: {} line or paragraph breaks, {} sentences scratched", outcome.breaks,
                 outcome.scratched);
      result.text = std::move(outcome.text);
    }
  }

  const std::optional<std::string> prompt_override;
  if (post_process) {
    const bool blank = is_unicode_blank(result.text);
    const bool set_up = !blank && select_post_process_provider(settings, prompt_override).has_value();
    if (!blank && !set_up) result.formatting_notice = FormattingNotice::NotSetUp;
    if (auto formatted = format_take(app, settings, result.text, prompt_override, set_up)) {
      result.text = *formatted;
      result.post_processed_text = std::move(*formatted);
      const auto& prompt_id = prompt_override ? prompt_override : settings.post_process_selected_prompt_id;
      for (const auto& p : settings.post_process_prompts)
        if (prompt_id == p.id) {
          result.post_process_prompt = p.prompt;
          break;
        }
    } else if (!blank && set_up) {
      result.formatting_notice = FormattingNotice::Failed;
    }
  } else if (result.text != input) {
    result.post_processed_text = result.text;
  }
  return result;
}

}  // namespace vorsaline::actions
