/*
 * Decides whether a short take is run again on a different model and which of the two texts wins.
 * try_second_look sorts out takes by length, speech, settings and language, gathers the expected
 * scripts from keyboards and history, lets best_candidate pick a model, runs it and has
 * keeps_second judge the new text. All comparing is done by script: language_scripts turns tags
 * into scripts, and dominant_script counts the letters of a text. An early return leaves the
 * outcome at stands. read_on_main_thread stands apart and fetches a value from another thread
 * within a time limit.
 */
#include "src/second_look.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/managers/history.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/language.h"
#include "src/sqlite_db.h"

namespace vorsaline::second_look {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::second_look";
// Must equal the number of enumerators in Script, because the count arrays and kNames are indexed
// by the enum's value.
constexpr std::size_t kScriptCount = 25;
constexpr std::int64_t kRecentLimit = 200;
constexpr double kLongestTake = 10.0;
// In seconds, as above. At 16000 samples a second this is 6400 samples; an empty take of exactly
// that length is still looked at.
constexpr double kShortestEmptyTake = 0.4;

struct Range {
  char32_t first, last;
  Script script;
};

using S = Script;
// Both ends of a range belong to it, and no two ranges overlap, so their order does not change a
// result. They also span non-letters, such as 0x5B to 0x60 between the ASCII cases, which is why
// dominant_script asks is_letter first.
constexpr Range kRanges[] = {
    {0x0041, 0x024F, S::Latin},      {0x1E00, 0x1EFF, S::Latin},      {0xFF21, 0xFF5A, S::Latin},
    {0x0400, 0x052F, S::Cyrillic},   {0x1C80, 0x1C8F, S::Cyrillic},   {0x2DE0, 0x2DFF, S::Cyrillic},
    {0xA640, 0xA69F, S::Cyrillic},   {0x0370, 0x03FF, S::Greek},      {0x1F00, 0x1FFF, S::Greek},
    {0x1100, 0x11FF, S::Hangul},     {0x3130, 0x318F, S::Hangul},     {0xA960, 0xA97F, S::Hangul},
    {0xAC00, 0xD7FF, S::Hangul},     {0x3400, 0x4DBF, S::Han},        {0x4E00, 0x9FFF, S::Han},
    {0xF900, 0xFAFF, S::Han},        {0x20000, 0x323AF, S::Han},      {0x3040, 0x30FF, S::Kana},
    {0x31F0, 0x31FF, S::Kana},       {0xFF66, 0xFF9F, S::Kana},       {0x0600, 0x06FF, S::Arabic},
    {0x0750, 0x077F, S::Arabic},     {0x08A0, 0x08FF, S::Arabic},     {0xFB50, 0xFDFF, S::Arabic},
    {0xFE70, 0xFEFF, S::Arabic},     {0x0590, 0x05FF, S::Hebrew},     {0x0900, 0x097F, S::Devanagari},
    {0x0980, 0x09FF, S::Bengali},    {0x0A00, 0x0A7F, S::Gurmukhi},   {0x0A80, 0x0AFF, S::Gujarati},
    {0x0B80, 0x0BFF, S::Tamil},      {0x0C00, 0x0C7F, S::Telugu},     {0x0C80, 0x0CFF, S::Kannada},
    {0x0D00, 0x0D7F, S::Malayalam},  {0x0D80, 0x0DFF, S::Sinhala},    {0x0E00, 0x0E7F, S::Thai},
    {0x0E80, 0x0EFF, S::Lao},        {0x0F00, 0x0FFF, S::Tibetan},    {0x1000, 0x109F, S::Myanmar},
    {0x10A0, 0x10FF, S::Georgian},   {0x0530, 0x058F, S::Armenian},   {0x1200, 0x137F, S::Ethiopic},
    {0x1780, 0x17FF, S::Khmer},
};

// Indexed by the value of Script, so the order has to follow the enum exactly.
constexpr std::string_view kNames[kScriptCount] = {
    "Latin",  "Cyrillic", "Greek",   "Hangul",    "Han",       "Kana",    "Arabic",  "Hebrew",   "Devanagari",
    "Bengali", "Gurmukhi", "Gujarati", "Tamil",   "Telugu",    "Kannada", "Malayalam", "Sinhala", "Thai",
    "Lao",    "Tibetan",  "Myanmar", "Georgian", "Armenian", "Ethiopic", "Khmer",
};

std::optional<Script> script_of(char32_t c) {
  for (const auto& r : kRanges)
    if (c >= r.first && c <= r.last) return r.script;
  return std::nullopt;
}

// ASCII is decided by comparison, 0x80 to 0xA9 is refused outright, and from 0xAA on ICU's
// Alphabetic property decides. That property takes in many dependent vowel signs as well, so these
// count towards their script.
bool is_letter(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// Expects a lowercase piece. An unknown one gives none, and language_scripts then goes on to the
// next piece of the tag.
std::optional<Script> script_subtag(std::string_view piece) {
  static const std::map<std::string_view, Script> subtags{
      {"latn", S::Latin},  {"cyrl", S::Cyrillic}, {"grek", S::Greek}, {"arab", S::Arabic}, {"hebr", S::Hebrew},
      {"deva", S::Devanagari}, {"hang", S::Hangul}, {"kore", S::Hangul}, {"hans", S::Han}, {"hant", S::Han},
      {"hani", S::Han},
  };
  auto it = subtags.find(piece);
  if (it == subtags.end()) return std::nullopt;
  return it->second;
}

// Kept apart from script_subtag because Japanese stands for two scripts and that function can
// return just one.
bool is_japanese_subtag(std::string_view piece) { return piece == "jpan" || piece == "hira" || piece == "kana"; }

// Built once, on first use, and only read afterwards. The keys must be lowercase because
// language_scripts lowers the tag before the lookup; emplace would keep the first entry if a code
// were listed twice.
const std::map<std::string_view, std::vector<Script>>& two_letter_languages() {
  static const std::map<std::string_view, std::vector<Script>> table = [] {
    std::map<std::string_view, std::vector<Script>> m;
    const auto add = [&](std::initializer_list<std::string_view> codes, std::vector<Script> scripts) {
      for (auto code : codes) m.emplace(code, scripts);
    };
    add({"ru", "uk", "bg", "be", "sr", "mk", "kk", "mn", "tg", "ky", "tt", "ba"}, {S::Cyrillic});
    add({"el"}, {S::Greek});
    add({"ko"}, {S::Hangul});
    add({"ja"}, {S::Kana, S::Han});
    add({"zh"}, {S::Han});
    add({"ar", "fa", "ur", "ps", "sd", "ug"}, {S::Arabic});
    add({"he", "iw", "yi"}, {S::Hebrew});
    add({"hi", "mr", "ne", "sa"}, {S::Devanagari});
    add({"bn", "as"}, {S::Bengali});
    add({"pa"}, {S::Gurmukhi});
    add({"gu"}, {S::Gujarati});
    add({"ta"}, {S::Tamil});
    add({"te"}, {S::Telugu});
    add({"kn"}, {S::Kannada});
    add({"ml"}, {S::Malayalam});
    add({"si"}, {S::Sinhala});
    add({"th"}, {S::Thai});
    add({"lo"}, {S::Lao});
    add({"bo"}, {S::Tibetan});
    add({"my"}, {S::Myanmar});
    add({"ka"}, {S::Georgian});
    add({"hy"}, {S::Armenian});
    add({"am"}, {S::Ethiopic});
    add({"km"}, {S::Khmer});
    add({"af", "az", "br", "bs", "ca", "cs", "cy", "da", "de", "en", "eo", "es", "et", "eu", "fi",
         "fo", "fr", "ga", "gl", "ha", "hr", "ht", "hu", "id", "is", "it", "jv", "jw", "la", "lb",
         "ln", "lt", "lv", "mg", "mi", "ms", "mt", "nb", "nl", "nn", "no", "oc", "pl", "pt", "ro",
         "sk", "sl", "sn", "so", "sq", "su", "sv", "sw", "tk", "tl", "tr", "uz", "vi", "yo"},
        {S::Latin});
    return m;
  }();
  return table;
}

// Gives at least one piece, even for an empty tag, and language_scripts relies on that when it
// calls front(). The pieces are views into the tag, which has to outlive them.
std::vector<std::string_view> split_tag(std::string_view tag) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is closed too: "zh_hant" gives
  // "zh" at index 2 and "hant" at index 7.
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      pieces.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string names_joined(const ScriptSet& scripts) {
  std::string out;
  for (Script s : scripts) {
    if (!out.empty()) out += ", ";
    out += script_name(s);
  }
  return out;
}

std::string names_listed(const ScriptSet& scripts) {
  std::vector<std::string> names;
  for (Script s : scripts) names.emplace_back(script_name(s));
  return managers::debug_text(names);
}

// The message of an outcome other than `stands`, as the log line gives it.
std::string outcome_message(const SecondLookResult& r) {
  const std::string model = r.second_model.value_or("");
  const std::string error = r.error.value_or("");
  // No first script means the first text was blank: try_second_look returns before logging when a
  // text has characters but no script.
  if (!r.first_script) {
    switch (r.outcome) {
      case Outcome::no_second_model:
        return "short take came back empty from the first model; no other model is downloaded to run it again, so it "
               "stays empty";
      case Outcome::second_kept:
        return fmt::format("short take came back empty from the first model; ran again on {} and kept its text", model);
      case Outcome::first_kept:
        return fmt::format(
            "short take came back empty from the first model; {} wrote nothing usable either, so it stays empty", model);
      case Outcome::second_failed:
        return fmt::format(
            "short take came back empty from the first model; the second run on {} failed ({}), so it stays empty", model,
            error);
      case Outcome::stands: break;
    }
    return {};
  }
  const std::string head = fmt::format("short Auto take came back in {} (expected {})", script_name(*r.first_script),
                                       names_joined(r.expected_scripts));
  switch (r.outcome) {
    case Outcome::no_second_model:
      return head + "; no other language-detecting model is downloaded, so it stands";
    case Outcome::second_kept: return fmt::format("{}; ran again on {} and kept the second text", head, model);
    case Outcome::first_kept:
      return fmt::format("{}; {} did not write an expected script either, so the first text stands", head, model);
    case Outcome::second_failed:
      return fmt::format("{}; the second run on {} failed ({}), so the first text stands", head, model, error);
    case Outcome::stands: break;
  }
  return {};
}

// Whether the second text is the better one.
bool keeps_second(const std::string& second, bool empty_first, const ScriptSet& expected) {
  const auto script = dominant_script(second);
  // There is a first text to lose here, so the second must be mainly in an expected script to
  // replace it; one without letters never does.
  if (!empty_first) return script && expected.contains(*script);
  // The first text was blank. With nothing expected, any script is better than no text.
  if (script) return expected.empty() || expected.contains(*script);
  // No letter was counted, but a second text such as "42" still beats an empty take.
  return !is_unicode_blank(second);
}

}  // namespace

std::string_view script_name(Script script) { return kNames[static_cast<std::size_t>(script)]; }

std::vector<Script> language_scripts(std::string_view tag) {
  const std::string lowered = ascii_lower(trim_unicode_space(tag));
  const auto pieces = split_tag(lowered);
  // Starts at 1 because the first piece is the language. The first known script subtag wins, so
  // "sr-Latn" gives Latin although "sr" alone gives Cyrillic.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].size() != 4) continue;
    if (is_japanese_subtag(pieces[i])) return {S::Kana, S::Han};
    if (auto script = script_subtag(pieces[i])) return {*script};
  }
  const std::string_view primary = pieces.front();
  // Only three codes of this length are known; another one, such as "deu", gives an empty list.
  if (primary.size() == 3) {
    if (primary == "yue") return {S::Han};
    if (primary == "fil" || primary == "haw") return {S::Latin};
    return {};
  }
  // "auto" has four characters and the empty tag none, so both end here.
  if (primary.size() != 2) return {};
  const auto& table = two_letter_languages();
  auto it = table.find(primary);
  return it == table.end() ? std::vector<Script>{} : it->second;
}

std::optional<Script> dominant_script(std::string_view text) {
  std::array<std::size_t, kScriptCount> counts{};
  std::vector<Script> met;  // in the order first met
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i forward itself, by one whole character, and gives a negative value for
    // malformed UTF-8, which the next line skips.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_letter(c)) continue;
    const auto script = script_of(static_cast<char32_t>(c));
    if (!script) continue;
    // The count is zero only at a script's first letter, so each script enters the list once.
    if (counts[static_cast<std::size_t>(*script)]++ == 0) met.push_back(*script);
  }
  std::optional<Script> best;
  // Only a strictly larger count takes over: three Latin letters followed by three Cyrillic ones
  // give Latin.
  for (Script s : met)
    if (!best || counts[static_cast<std::size_t>(s)] > counts[static_cast<std::size_t>(*best)]) best = s;
  return best;
}

// All or nothing: an error at any stage, even after some rows were read, drops the texts collected
// so far.
Result<std::vector<std::string>> recent_dictation_texts(const std::filesystem::path& history_db) {
  auto db = SqliteDb::open(history_db, 5000);
  if (!db) return fail(db.error());
  auto statement = db->prepare(
      "SELECT transcription_text\n"
      "             FROM transcription_history\n"
      "             WHERE transcription_text != '' AND cancelled = 0\n"
      "             ORDER BY id DESC\n"
      "             LIMIT ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(1, kRecentLimit); !bound) return fail(bound.error());
  std::vector<std::string> texts;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    // A successful step without a row marks the end of the result and is the only way out with a
    // value.
    if (!*row) return texts;
    texts.push_back(statement->column_text(0));
  }
}

ScriptSet expected_scripts(const std::vector<std::string>& keyboard_languages,
                           const std::vector<std::string>& recent_texts) {
  ScriptSet expected;
  for (const auto& language : keyboard_languages)
    for (Script s : language_scripts(language)) expected.insert(s);
  std::array<std::size_t, kScriptCount> counts{};
  std::size_t with_script = 0;
  for (const auto& text : recent_texts) {
    // A text without a dominant script adds neither to a count nor to the total the threshold is
    // taken from.
    if (auto s = dominant_script(text)) {
      ++counts[static_cast<std::size_t>(*s)];
      ++with_script;
    }
  }
  // Adding 19 before dividing by 20 rounds up. Up to 60 texts the result is at most 3 and the
  // floor of three applies; 61 texts give 80 / 20 = 4, and 200 give 10. With fewer than three
  // texts the history adds no script.
  const std::size_t threshold = std::max<std::size_t>(3, (with_script + 19) / 20);
  for (std::size_t i = 0; i < kScriptCount; ++i)
    if (counts[i] >= threshold) expected.insert(static_cast<Script>(i));
  return expected;
}

std::optional<std::string> best_candidate(const std::vector<models::ModelInfo>& models, std::string_view current_model,
                                          const ScriptSet& expected, bool unexpected_script) {
  const models::ModelInfo* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& m : models) {
    if (!m.is_downloaded || m.engine_type != models::EngineType::Stenari || m.id == current_model) continue;
    if (unexpected_script && !m.supports_language_detection) continue;
    // A set, so a script counts once however many of the model's languages use it. With Latin and
    // Cyrillic expected, a model listing "en", "de" and "ru" scores 2.
    ScriptSet written;
    for (const auto& language : m.supported_languages)
      for (Script s : language_scripts(language)) written.insert(s);
    const auto score = static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(), [&](Script s) { return written.contains(s); }));
    // For an empty take with nothing expected, every model scores 0 and passes, and the choice
    // falls to accuracy and speed.
    if (score == 0 && (unexpected_script || !expected.empty())) continue;
    // Tuples compare from left to right, so accuracy matters only between equal scores and speed
    // only between equal accuracies.
    const auto rank = [](const models::ModelInfo& x, std::size_t s) {
      return std::make_tuple(s, x.accuracy_score, x.speed_score);
    };
    // Equal ranks go to the smaller id, which makes the choice independent of the order of the
    // list.
    if (!best || rank(m, score) > rank(*best, best_score) ||
        (rank(m, score) == rank(*best, best_score) && m.id < best->id)) {
      best = &m;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // best points into the caller's vector, so the id is returned as a copy and not as a view.
  return best->id;
}

std::string_view outcome_label(Outcome outcome) {
  switch (outcome) {
    case Outcome::stands: return "stands";
    case Outcome::no_second_model: return "no_second_model";
    case Outcome::second_kept: return "second_kept";
    case Outcome::first_kept: return "first_kept";
    case Outcome::second_failed: return "second_failed";
  }
  return "stands";
}

SecondLookResult try_second_look(const Sources& sources, managers::TranscriptionManager& transcription,
                                 models::ModelManager& models, const HistoryManager* history,
                                 std::span<const float> samples, std::string_view first_text, bool speech_possible) {
  SecondLookResult result;
  // Takes the samples as 16000 a second: 160000 of them make 10.0 seconds, which still passes the
  // strict comparison below.
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  if (seconds > kLongestTake) return result;
  const bool empty = is_unicode_blank(first_text);
  if (empty) {
    // An empty take is only doubted when speech was possible and it lasted long enough; otherwise
    // empty is accepted as the answer.
    if (!speech_possible || seconds < kShortestEmptyTake) return result;
  } else {
    result.first_script = dominant_script(first_text);
    // A text without a countable letter, such as "42.", gives nothing to compare with the expected
    // scripts.
    if (!result.first_script) return result;
  }
  const auto settings = transcription.effective_settings();
  if (settings.transcription_mode == settings::TranscriptionMode::api) return result;
  const std::string intent = transcription.language_intent(settings);
  const bool automatic = intent.empty() || intent == "auto";
  const std::string current = transcription.get_current_model().value_or(settings.selected_model);
  // A text is doubted only under automatic language, while an empty take goes on with a fixed
  // language too. The current model must be known so that best_candidate can leave it out.
  if ((!empty && !automatic) || current.empty()) return result;

  const auto keyboards = sources.keyboard_languages ? sources.keyboard_languages() : std::vector<std::string>{};
  std::vector<std::string> recent;
  // A history that cannot be read counts as one without texts, so the keyboards alone then decide
  // what is expected.
  if (history) recent = recent_dictation_texts(history->db_path()).value_or(std::vector<std::string>{});
  result.expected_scripts = expected_scripts(keyboards, recent);

  // An empty expected set gives no ground to doubt a text, so it stands as well. Past this point
  // the take is either empty or in a script that is not expected.
  if (!empty && (result.expected_scripts.empty() || result.expected_scripts.contains(*result.first_script))) {
    log::debug(kTarget, "[second-look] take stands (keyboards {}, expected {})", managers::debug_text(keyboards),
               names_listed(result.expected_scripts));
    return result;
  }
  const auto candidate = best_candidate(models.get_available_models(), current, result.expected_scripts, !empty);
  if (!candidate) {
    result.outcome = Outcome::no_second_model;
  } else {
    // Set before the run, so that the log line can name the model when the run fails or its text
    // is turned down.
    result.second_model = *candidate;
    auto second = sources.run_second_model ? sources.run_second_model(*candidate, samples)
                                           : transcription.run_second_model(*candidate, samples);
    if (!second) {
      result.outcome = Outcome::second_failed;
      result.error = second.error();
    } else if (keeps_second(*second, empty, result.expected_scripts)) {
      result.outcome = Outcome::second_kept;
      result.second_text = std::move(*second);
    } else {
      result.outcome = Outcome::first_kept;
    }
  }
  log::info(kTarget, "[second-look] {} (keyboards {})", outcome_message(result), managers::debug_text(keyboards));
  return result;
}

std::vector<std::string> read_on_main_thread(const std::function<bool(std::function<void()>)>& post,
                                             std::function<std::vector<std::string>()> read,
                                             std::chrono::milliseconds wait) {
  // Shared with the job, which may still run after this wait gave up.
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<std::vector<std::string>> value;
  };
  auto answer = std::make_shared<Answer>();
  const bool posted = post([answer, read = std::move(read)] {
    // Runs before the lock is taken, so a slow read cannot hold up a caller whose wait has ended
    // and who needs the mutex to return.
    auto value = read();
    {
      std::lock_guard lock(answer->mutex);
      answer->value = std::move(value);
    }
    answer->ready.notify_all();
  });
  if (!posted) return {};
  std::unique_lock lock(answer->mutex);
  // The predicate also covers an answer that came before the wait began and wakeups without one.
  // Called on the very thread that has to run a queued job, this would wait out its full time and
  // return empty.
  if (!answer->ready.wait_for(lock, wait, [&] { return answer->value.has_value(); })) return {};
  return std::move(*answer->value);
}

}  // namespace vorsaline::second_look
