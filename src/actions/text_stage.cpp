/*
 * Turns the raw transcription of a take into the text to deliver, or into the result of a command.
 * post_process_take() is the entry: it settles the application in front and its formatting rule,
 * then tries the command key, voice snippets and spoken requests, each of which can end the take
 * early. What remains passes through spoken edits, Chinese script conversion, optional formatting
 * by a language model and, for a live take, the wrap. The result carries the working text apart
 * from the post-processed text kept for history, so later steps can change one without the other.
 */
#include "src/actions/text_stage.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "src/actions/action_table.h"
#include "src/actions/dictation_host.h"
#include "src/actions/formatting.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/text/chinese_script.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/dictation_wrap.h"
#include "src/focused_text.h"
#include "src/managers/transcription.h"
#include "src/spoken_commands.h"

namespace vorsaline::actions {
namespace {

using dictation_wrap::OverrideTextEdit;

constexpr std::string_view kHudTarget = "keffa_app_lib::hud_settings";
// A remembered application older than this is not brought back: the person has long moved on.
constexpr std::chrono::seconds kRememberedFor{3600};
// With a poll each 15 ms, the 600 ms limit allows about 40 looks at the front application.
constexpr std::chrono::milliseconds kFrontPoll{15};
constexpr std::chrono::milliseconds kFrontWait{600};

// The slots are filled by position: instruction, application name, selection. Reordering them
// means reordering the arguments in transform().
constexpr std::string_view kTransformTemplate =
    "Rewrite the selected text as the instruction says. Answer with the replacement text only: no preamble, no "
    "quotes, no notes.\n\nInstruction: {}\nApp: {}\n\nSelected text:\n{}";

// Text stays empty unless given; only a transform gives one, so other command results carry
// nothing to paste.
TextStageResult finished(const std::optional<TargetApp>& target_app, CommandOutcome outcome, std::string text = {}) {
  TextStageResult result;
  result.command_outcome = std::move(outcome);
  result.text = std::move(text);
  result.target_app = target_app;
  return result;
}

TextStageResult failed(const std::optional<TargetApp>& target_app, std::string error) {
  return finished(target_app, {CommandKind::Failed, std::move(error)});
}

// The target rewrites the selection; its answer is pasted over it.
TextStageResult transform(const std::string& request, const command_mode::CommandTarget& target,
                          const std::string& selection, const std::optional<TargetApp>& target_app,
                          const command_mode::Cancelled& cancelled) {
  // A view into target_app's name, valid for this call. A missing or blank name becomes "unknown"
  // in the prompt.
  const std::string_view app_name = target_app ? trim_unicode_space(target_app->name) : std::string_view();
  const std::string composed = fmt::format(kTransformTemplate, trim_unicode_space(request),
                                           app_name.empty() ? "unknown" : app_name, selection);
  const std::size_t selected = text::count_code_points(selection);
  auto answer = command_mode::run_command(command_mode::kTimeLimit, target, composed, true, cancelled);
  // Every kind of failure ends up in error, and an empty error is the test for success further
  // down.
  std::string replacement, error;
  if (!answer) {
    error = answer.error();
  } else if (answer->cut) {
    // An answer cut at the cap is refused whole, because pasting it would replace the full
    // selection with a fragment.
    error = fmt::format("the answer ran past {} bytes", command_mode::kAnswerCap);
  } else {
    replacement = command_mode::trim_line_breaks(lossy_utf8(answer->answer));
    // A blank answer counts as a failure, so the selection is not replaced by nothing.
    if (is_unicode_blank(replacement)) error = "the target answered nothing";
  }
  if (!error.empty()) {
    // The log gets the length of the selection, not its words.
    log::warn(kTarget, "[command-mode] transform of {} selected characters failed: {}", selected, error);
    return failed(target_app, std::move(error));
  }
  log::info(kTarget, "[command-mode] transform: {} selected characters replaced by {}", selected,
            text::count_code_points(replacement));
  // Plain, not Answer: the replacement travels in text like dictated words, and text_source
  // records that a command target wrote it.
  auto result = finished(target_app, {CommandKind::Plain, {}}, std::move(replacement));
  result.text_source = TextSource::CommandTarget;
  return result;
}

// A take made with the command key: a transform of the selection, or else a request.
TextStageResult command_key_request(DictationHost& app, const settings::AppSettings& settings, const std::string& input,
                                    const std::vector<std::string>& segment_texts,
                                    const std::optional<TargetApp>& target_app,
                                    const command_mode::Cancelled& cancelled) {
  const auto cuts = spoken_commands::find_phrase_cuts(input, segment_texts);
  auto detection = command_mode::detect_command(settings, input, cuts, true, true);
  // Points into detection, which therefore has to stay alive until the request has been used.
  auto* request = std::get_if<command_mode::Command>(&detection);
  if (!request) {
    // The key was used but no request was spoken: the take ends without text and without an error.
    if (std::holds_alternative<command_mode::EmptyRequest>(detection)) return finished(target_app, {});
    log::warn(kTarget, "[command-mode] the command key was used but command mode cannot send");
    return failed(target_app, "command mode is off or has no target that reads");
  }
  // Read only once there is a request to send, since its kind decides between a transform and a
  // plain request.
  auto selection = app.selected_text();
  switch (selection.kind) {
    case focused_text::SelectedText::Kind::TooLong:
      log::warn(kTarget, "[command-mode] transform not sent: the selection is longer than {} characters",
                focused_text::kMaxSelection);
      return failed(target_app, "the selection is too long to send");
    case focused_text::SelectedText::Kind::Text:
      return transform(request->request, request->target, selection.text, target_app, cancelled);
    // Nothing is selected, so the request goes out alone through report_command_result().
    case focused_text::SelectedText::Kind::None: break;
  }
  return report_command_result(request->request, request->target, target_app, cancelled);
}

// The application the person left to open the settings from the overlay comes back to the front,
// when this program is still in front and the record is recent. Waits at most kFrontWait.
void bring_back(DictationHost& app, const hud_settings::RememberedFrontApp& remembered) {
  const auto front = app.frontmost_process();
  // If the person has already switched to another application, the focus is left there.
  if (!front || front->pid != ::getpid()) return;
  const Clock& clock = app.clock();
  // The age is computed only for a record not later than now, and one stamped later counts as
  // recent. The limit itself is too old: 3599 seconds passes, 3600 does not.
  if (const auto now = clock.now(); remembered.remembered_at <= now && now - remembered.remembered_at >= kRememberedFor)
    return;
  const std::string name =
      remembered.bundle_id && !remembered.bundle_id->empty() ? *remembered.bundle_id : std::string("the app");
  if (!app.activate_app(remembered.pid)) {
    log::warn(kHudTarget, "[hud-settings] could not bring {} back to the front", name);
    return;
  }
  const auto activated = clock.now();
  // A successful activation call is not taken as proof. The caller reads the front application
  // right afterwards, so returning early could make it pick the rule and wrap for this program
  // instead.
  for (;;) {
    const auto now_front = app.frontmost_process();
    const auto waited = clock.now() - activated;
    if (now_front && now_front->pid == remembered.pid) {
      log::info(kHudTarget, "[hud-settings] {} back in front after {}", name, duration_text(waited));
      return;
    }
    // Tested after the match, so an application that arrives on the last poll still counts as
    // back.
    if (waited >= kFrontWait) {
      log::warn(kHudTarget, "[hud-settings] {} was not in front after {}", name, duration_text(waited));
      return;
    }
    clock.sleep_for(kFrontPoll);
  }
}

// Chinese text in the script the take's language names; any other language is left as it is.
void convert_script(DictationHost& app, const settings::AppSettings& settings, std::string& text) {
  const auto manager = app.transcription_manager();
  // Without a transcription manager the language chosen in the settings decides.
  const std::string language = manager ? manager->current_language_intent(settings) : settings.selected_language;
  // Exact matches only: "zh-Hans" selects OpenCC's conversion from Taiwan Traditional to
  // Simplified with phrases, "zh-Hant" the one from Simplified to Taiwan Traditional, and a bare
  // "zh" converts nothing.
  const std::string_view configuration = language == "zh-Hans" ? "tw2sp" : language == "zh-Hant" ? "s2tw" : "";
  if (configuration.empty()) {
    log::debug(kTarget, "effective language is not Simplified or Traditional Chinese; skipping conversion");
    return;
  }
  log::debug(kTarget, "Starting Chinese variant conversion using OpenCC for language: {}", language);
  // Converts into a separate value, so a failure leaves the caller's text untouched.
  auto converted = vorsaline::text::convert_chinese_script(text, configuration);
  if (!converted) {
    log::error(kTarget, "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
               converted.error());
    return;
  }
  log::debug(kTarget, "OpenCC translation completed. Input length: {}, Output length: {}", text.size(),
             converted->size());
  text = std::move(*converted);
}

// The dictation wrap of a live take around the working text.
void add_wrap(const settings::AppSettings& settings, std::string& text, const TakeSpan& span,
              OverrideTextEdit override_value, const std::optional<focused_text::FrontmostApp>& front) {
  if (override_value != OverrideTextEdit::auto_)
    log::debug(kTarget, "Text around the dictation: {} for this take", dictation_wrap::override_log_name(override_value));
  // A blank take stays blank: a wrap would otherwise paste its fixed text around no words.
  if (is_unicode_blank(text)) return;
  dictation_wrap::WrapContext context;
  context.start = span.started;
  context.stop = span.stopped;
  // Measured before anything is added, so the choice of entry and the wrap's own figures count the
  // spoken text only.
  context.measure = dictation_wrap::measure_take(text);
  context.seconds = dictation_wrap::whole_seconds(span.started, span.stopped);
  if (front) context.app_name = front->name;
  const auto* entry = dictation_wrap::choose_entry(override_value, settings.dictation_wraps,
                                                   settings.dictation_wraps_enabled, front, context.measure,
                                                   context.seconds);
  // No entry applies to this application, override or measure, and the text stays as it is.
  if (!entry) return;
  const std::string before = dictation_wrap::wrap_take(entry->before, context).text;
  const std::string after = dictation_wrap::wrap_take(entry->after, context).text;
  log::debug(kTarget, "Text around the dictation: {} characters added", text::count_code_points(before) + text::count_code_points(after));
  text = before + text + after;
}

}  // namespace

// Drops the record, so the next live take has no application to bring back.
void forget_front_app(DictationHost& app) { app.remembered_front_app().reset(); }

void flip_stamp(DictationHost& app, bool recording) {
  const auto next = dictation_wrap::flip_stamp(
      app.stamp_override(), app.settings(), app.frontmost_app(),
      [&app](std::string_view event, const Json& payload) { app.emit_event(event, payload); });
  // No notice during a recording; the callback above still passes on the events.
  if (!recording) app.show_notice(dictation_wrap::next_take_notice(next), std::nullopt, std::chrono::seconds(5));
}

// Reduces a phrase to lower-case words with single spaces, so that a take and a snippet trigger
// compare equal despite case and punctuation. "Don't  stop!" becomes "dont stop".
std::string normalize_phrase(std::string_view input) {
  std::string out;
  bool gap = false;
  std::size_t i = 0;
  while (i < input.size()) {
    const char32_t c = vorsaline::text::next_code_point(input, i);
    // Straight and curly apostrophes vanish without opening a gap, which keeps "don't" one word in
    // either spelling.
    if (c == U'\'' || c == U'\u2019') continue;
    if (vorsaline::text::is_alphanumeric(c)) {
      // A space is written only when another letter or digit follows, so leading, trailing and
      // repeated separators leave no trace.
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      // Full lower-casing can give several code points for one, hence the loop.
      for (char32_t l : vorsaline::text::lower_full(c)) vorsaline::text::append_utf8(out, l);
    } else {
      gap = true;
    }
  }
  return out;
}

// Waits for the command and maps its outcome: an error becomes Failed, a reply becomes Answer with
// its line, and anything else Done. None of them carries text.
TextStageResult report_command_result(const std::string& request, const command_mode::CommandTarget& target,
                                      const std::optional<TargetApp>& target_app,
                                      const command_mode::Cancelled& cancelled) {
  const auto outcome = command_mode::run_command_task(target, request, cancelled);
  const std::size_t sent = text::count_code_points(request);
  if (const auto* failure = std::get_if<command_mode::Failed>(&outcome)) {
    log::warn(kTarget, "[command-mode] {} characters sent, failed: {}", sent, failure->error);
    return failed(target_app, failure->error);
  }
  log::info(kTarget, "[command-mode] {} characters sent, {}", sent, command_mode::notice_code(outcome));
  if (const auto* answer = std::get_if<command_mode::Answer>(&outcome))
    return finished(target_app, {CommandKind::Answer, answer->line});
  return finished(target_app, {CommandKind::Done, {}});
}

// The order of the steps is the contract: whole-take matches come before edits, edits before
// conversion, conversion before formatting, and the wrap last. Each early return skips all later
// steps, so a new step has to be placed with those returns in mind.
TextStageResult post_process_take(DictationHost& app, const std::optional<TakeSpan>& take_span,
                                  const std::string& input, const std::vector<std::string>& segment_texts,
                                  bool post_process, bool command, const command_mode::Cancelled& cancelled) {
  // A take without a span, such as a history entry transcribed again, is not live and must not
  // touch state meant for the next dictation.
  const bool live = take_span.has_value();
  TextStageResult result;
  result.text = input;
  const auto settings = app.settings();
  OverrideTextEdit override_value = OverrideTextEdit::auto_;
  if (live) {
    override_value = app.stamp_override().take();
    if (auto remembered = app.remembered_front_app().take()) bring_back(app, *remembered);
  }

  // Read after bring_back(), so that the rule, the target and the wrap see the application the
  // text is going to.
  const auto front = app.frontmost_app();
  bool formatting = post_process;
  std::optional<std::string> prompt_override;
  if (front) {
    result.target_app = TargetApp{front->name, front->bundle_id};
    const std::string bundle = ascii_lower(front->bundle_id);
    for (const auto& rule : settings.app_rules) {
      // Bundle ids compare without ASCII case, and the first rule that matches ends the search, so
      // later duplicates have no effect.
      if (ascii_lower(rule.bundle_id) != bundle) continue;
      if (rule.style == settings::AppStyle::formatted) {
        formatting = true;
        // May be empty; the prompt selected in the settings then applies.
        prompt_override = rule.prompt_id;
      } else if (rule.style == settings::AppStyle::as_spoken) {
        formatting = false;
      }
      log::debug(kTarget, "Per-app rule for {}: formatting {}", front->bundle_id, formatting ? "on" : "off");
      break;
    }
  }
  // Comes before snippets, spoken edits and conversion, so the request is sent in the words as
  // transcribed.
  if (live && command) return command_key_request(app, settings, input, segment_texts, result.target_app, cancelled);

  if (!settings.voice_snippets.empty()) {
    // A take of punctuation alone normalizes to an empty key, which would otherwise match any
    // trigger that is empty as well.
    if (const std::string key = normalize_phrase(input); !key.empty()) {
      for (const auto& snippet : settings.voice_snippets) {
        if (normalize_phrase(snippet.trigger) != key) continue;
        log::debug(kTarget, "Voice snippet: the whole take matched one of {}", settings.voice_snippets.size());
        // Delivered exactly as stored: the return skips script conversion, formatting and the
        // wrap.
        result.text = snippet.text;
        result.post_processed_text = snippet.text;
        return result;
      }
    }
  }
  // Limited to live takes, so transcribing an old recording again does not repeat the command
  // spoken in it.
  if (live) {
    const auto cuts = spoken_commands::find_phrase_cuts(input, segment_texts);
    auto detection = command_mode::detect_command(settings, input, cuts, false, true);
    if (auto* request = std::get_if<command_mode::Command>(&detection))
      return report_command_result(request->request, request->target, result.target_app, cancelled);
  }
  if (settings.spoken_commands) {
    if (spoken_commands::whole_take_command(result.text) == spoken_commands::CommandKind::ScratchThat) {
      log::debug(kTarget, "Spoken commands: \"scratch that\" is the whole take");
      // The text still holds the spoken words here; this flag alone says that they are an
      // instruction.
      result.scratched = true;
      return result;
    }
    const auto cuts = spoken_commands::find_phrase_cuts(result.text, segment_texts);
    auto outcome = spoken_commands::apply_spoken_commands(result.text, cuts);
    // With no break made and no sentence scratched, the working text is kept rather than the
    // outcome's.
    if (outcome.breaks == 0 && outcome.scratched == 0) {
      if (outcome.scratch_without_target != 0)
        log::debug(kTarget, "Spoken commands: \"scratch that\" with nothing before it in the take, left as said");
    } else {
      log::debug(kTarget, "Spoken commands: {} line or paragraph breaks, {} sentences scratched", outcome.breaks,
                 outcome.scratched);
      result.text = std::move(outcome.text);
    }
  }

  // After the edits and before formatting, so the model receives text already in the right script.
  convert_script(app, settings, result.text);

  if (formatting) {
    const bool blank = is_unicode_blank(result.text);
    // A blank text is not checked for a provider, so it causes no notice about missing setup.
    const bool set_up = !blank && select_post_process_provider(settings, prompt_override).has_value();
    if (!blank && !set_up) result.formatting_notice = FormattingNotice::NotSetUp;
    if (auto formatted = format_take(app, settings, result.text, prompt_override, set_up,
                                     apple_intelligence::linked_bridge(), cancelled)) {
      // Copied here and moved on the next line; the other order would copy from a string already
      // emptied.
      result.text = *formatted;
      result.post_processed_text = std::move(*formatted);
      result.text_source = TextSource::LanguageModel;
      const auto& prompt_id = prompt_override ? prompt_override : settings.post_process_selected_prompt_id;
      // The prompt's wording is stored, not its id. An id that no longer matches a prompt leaves
      // the field unset.
      for (const auto& p : settings.post_process_prompts)
        if (prompt_id == p.id) {
          result.post_process_prompt = p.prompt;
          break;
        }
    } else if (!blank && set_up) {
      // Only for real text with a provider set up; the text from the earlier steps stays in place.
      result.formatting_notice = FormattingNotice::Failed;
    }
  } else if (result.text != input) {
    // Set only when the edits or the conversion changed something. If unset,
    // retranscribe_history_entry() returns the transcription itself.
    result.post_processed_text = result.text;
  }
  // Runs after post_processed_text is set, so the wrap reaches the delivered text but not the
  // stored one.
  if (live) add_wrap(settings, result.text, *take_span, override_value, front);
  return result;
}

}  // namespace vorsaline::actions
