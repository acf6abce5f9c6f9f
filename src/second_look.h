#pragma once
// The second look at a short take: a take of at most ten seconds that came back empty, or, on
// automatic language, in a script that neither the person's keyboards nor their recent dictations
// write, is run once more on another downloaded native model, and the second text is kept only
// when it is better. Also the two readings it compares by: the scripts a language is written in,
// and the texts of the latest dictations in the history database.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/managers/model/model_info.h"

namespace vorsaline {
class HistoryManager;
}
namespace vorsaline::managers {
class TranscriptionManager;
}
namespace vorsaline::models {
class ModelManager;
}

namespace vorsaline::second_look {

// The writing systems told apart, in the order sorted script lists follow.
enum class Script : std::uint8_t {
  Latin, Cyrillic, Greek, Hangul, Han, Kana, Arabic, Hebrew, Devanagari, Bengali, Gurmukhi, Gujarati, Tamil,
  Telugu, Kannada, Malayalam, Sinhala, Thai, Lao, Tibetan, Myanmar, Georgian, Armenian, Ethiopic, Khmer,
};
using ScriptSet = std::set<Script>;

// "Latin", "Cyrillic", ...
std::string_view script_name(Script script);

// The scripts a language tag ("en", "sr-Latn", "zh_Hant") is written in: a script subtag decides
// before the language; empty for an unknown tag, "auto" and the empty tag.
std::vector<Script> language_scripts(std::string_view tag);

// The script with the most letters in the text, a tie going to the one met first; none when no
// letter lies in any script's ranges (digits and punctuation only, for example).
std::optional<Script> dominant_script(std::string_view text);

// The texts of the latest 200 dictations that are neither empty nor cancelled, newest first.
Result<std::vector<std::string>> recent_dictation_texts(const std::filesystem::path& history_db);

// The scripts of the keyboards' languages, and each script that is the dominant one of at least
// max(3, n/20 rounded up) of the recent texts (n: the texts that have a dominant script).
ScriptSet expected_scripts(const std::vector<std::string>& keyboard_languages,
                           const std::vector<std::string>& recent_texts);

// The model to hear the take again: a downloaded native model other than the current one (able to
// detect the language when the take came back in an unexpected script), covering the most
// expected scripts, then the most accurate, the fastest, the first id. A model that covers none is
// left out, except for an empty take when nothing is expected.
std::optional<std::string> best_candidate(const std::vector<models::ModelInfo>& models, std::string_view current_model,
                                          const ScriptSet& expected, bool unexpected_script);

enum class Outcome { stands, no_second_model, second_kept, first_kept, second_failed };
// "stands", "no_second_model", ...: also the headless report's values.
std::string_view outcome_label(Outcome outcome);

struct SecondLookResult {
  Outcome outcome = Outcome::stands;
  std::optional<Script> first_script;       // none: the first text was empty
  std::optional<std::string> second_model;  // second_kept, first_kept, second_failed
  std::optional<std::string> second_text;   // second_kept
  std::optional<std::string> error;         // second_failed
  ScriptSet expected_scripts;
};

// What the second look reads besides the managers.
struct Sources {
  // The languages of the enabled keyboards, read within a bounded wait; empty (or no function)
  // when there is no display to ask.
  std::function<std::vector<std::string>()> keyboard_languages;
  // The second run; no function: TranscriptionManager::run_second_model.
  std::function<Result<std::string>(const std::string& model_id, std::span<const float> samples)> run_second_model;
};

// Never fails the take: a second run that fails leaves the first text standing. Without a history
// manager the recent dictations are not consulted.
SecondLookResult try_second_look(const Sources& sources, managers::TranscriptionManager& transcription,
                                 models::ModelManager& models, const HistoryManager* history,
                                 std::span<const float> samples, std::string_view first_text, bool speech_possible);

// Runs `read` on the main thread through `post` and waits for its answer at most `wait`; empty when
// the job cannot be posted or the answer is late.
std::vector<std::string> read_on_main_thread(const std::function<bool(std::function<void()>)>& post,
                                             std::function<std::vector<std::string>()> read,
                                             std::chrono::milliseconds wait = std::chrono::milliseconds(150));

}  // namespace vorsaline::second_look
