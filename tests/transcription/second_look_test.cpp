// The second look at a short take: the script readings it decides by, the model it picks, every
// outcome over a scripted second run, the history it reads, the bounded main-thread read, and a
// real second run on two installed copies of the bundled model that leaves the slot alone.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/managers/history.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/second_look.h"
#include "src/sqlite_db.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace transcription_second_look_test {
namespace {

namespace fs = std::filesystem;
using namespace vorsaline::second_look;
using transcription_test::Harness;
using vorsaline::Result;
using vorsaline::models::ModelInfo;
using Scripts = std::vector<Script>;

// Joins the names in the set's own order, so an expected string depends on how ScriptSet sorts and
// not on the order of the keyboards: "ja" maps to Kana then Han, yet the set reads "Han,Kana".
std::string names(const ScriptSet& scripts) {
  std::string out;
  for (Script s : scripts) out += std::string(out.empty() ? "" : ",") + std::string(script_name(s));
  return out;
}

// Lets a table name one code point by its number, which keeps range edges exact and visible where
// the glyph itself would be hard to read.
std::string utf8(char32_t c) { return vorsaline::text::to_utf8(std::u32string(1, c)); }

TEST(SecondLookScripts, LanguageTagsMapToTheirScripts) {
  // The lists are compared in order, so "ja" must give Kana before Han. An empty list means the
  // tag settles no script, as for "auto", an unlisted code or an empty tag. Case, underscores and
  // surrounding blanks must not matter.
  const std::pair<std::string, Scripts> cases[] = {
      {"sr-Latn", {Script::Latin}},
      {"SR_LATN", {Script::Latin}},
      {"sr", {Script::Cyrillic}},
      {"en-Cyrl", {Script::Cyrillic}},  // the script subtag decides before the language
      {"sr-Abcd-Latn", {Script::Latin}},  // an unknown four-byte piece is skipped
      {"zh-Hant", {Script::Han}},
      {"zh", {Script::Han}},
      {"zh-Hans", {Script::Han}},
      {"ja", {Script::Kana, Script::Han}},
      {"und-Jpan", {Script::Kana, Script::Han}},
      {"pt-BR", {Script::Latin}},  // two bytes: no script, so the language decides
      {" de ", {Script::Latin}},
      {"yo", {Script::Latin}},
      {"yue", {Script::Han}},
      {"fil", {Script::Latin}},
      {"hy", {Script::Armenian}},
      {"auto", {}},
      {"xx", {}},
      {"eng", {}},
      {"", {}},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(language_scripts(tag), expected) << "'" << tag << "'";
}

TEST(SecondLookScripts, DominantScriptCountsLettersByRangeAndTiesGoToTheFirstMet) {
  // The count decides before the order does: in "abc вгде" four Cyrillic letters beat three Latin
  // ones that came first. The long-vowel mark in "タワー" counts as Kana, which makes its three. The
  // literal with stray bytes is split in two because "ab" would otherwise be read as more hex
  // digits of the escape.
  const std::pair<std::string, std::optional<Script>> cases[] = {
      {"hello", Script::Latin},
      {"привет мир", Script::Cyrillic},
      {"ab вг", Script::Latin},  // a tie: the first met wins
      {"вг ab", Script::Cyrillic},
      {"abc вгде", Script::Cyrillic},
      {"東京タワー", Script::Kana},  // 3 Kana against 2 Han
      {"12345, 67!?", std::nullopt},
      {"", std::nullopt},
      {utf8(0x0966) + utf8(0x0967), std::nullopt},  // Devanagari digits are no letters
      {"\xff\xfe" "ab", Script::Latin},            // bytes that are not UTF-8 are passed over
      {utf8(0x00AA), Script::Latin},                // the first non-ASCII letter counted
      {utf8(0x00D7), std::nullopt},                 // inside Latin's range but no letter
      {utf8(0x024F), Script::Latin},
      {utf8(0x0250), std::nullopt},  // a letter just past Latin's first range
      {utf8(0xFF21) + utf8(0xFF5A), Script::Latin},
      {utf8(0x1C80), Script::Cyrillic},
      {utf8(0x20000) + utf8(0x323AF), Script::Han},
      {utf8(0x0E01), Script::Thai},
      {utf8(0x1780), Script::Khmer},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(dominant_script(text), expected) << text;
}

TEST(SecondLookScripts, ExpectedScriptsComeFromKeyboardsAndEnoughRecentTexts) {
  // Builds a history from counts, in the order Cyrillic, Latin, no script. Only the counts matter
  // to these cases, so each group repeats one word.
  const auto texts = [](std::size_t cyrillic, std::size_t latin, std::size_t digits = 0) {
    std::vector<std::string> out(cyrillic, "привет");
    out.insert(out.end(), latin, "hello");
    out.insert(out.end(), digits, "42");
    return out;
  };
  struct Case {
    std::vector<std::string> keyboards;
    std::vector<std::string> recent;
    std::string expected;
  };
  // The bar depends on how many texts have a script. With 3 Cyrillic, 7 Latin and 190 digit-only
  // texts, ten count and three are enough; were all 200 counted, the bar would be 10 and both
  // scripts would drop out. Keyboards need no such support: one language is enough to make its
  // script expected.
  const Case cases[] = {
      {{"de", "ru"}, {}, "Latin,Cyrillic"},
      {{"ja", "xx"}, {}, "Han,Kana"},
      {{}, texts(9, 191), "Latin"},  // 200 texts: a script needs 10
      {{}, texts(10, 190), "Latin,Cyrillic"},
      {{}, texts(3, 7), "Latin,Cyrillic"},  // 10 texts: it needs 3
      {{}, texts(2, 8), "Latin"},
      {{}, texts(3, 7, 190), "Latin,Cyrillic"},  // texts without a script do not raise the bar
      {{}, texts(2, 0), ""},
      {{"en"}, texts(0, 0, 5), "Latin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(expected_scripts(c.keyboards, c.recent)), c.expected) << c.recent.size();
}

// Makes a model that passes the candidate filter unless a case changes it: it is downloaded,
// detects languages and keeps the default engine type. Scores default to zero, so models built
// without them tie and fall through to the id.
ModelInfo model(std::string id, std::vector<std::string> languages, float accuracy = 0, float speed = 0,
                bool detects = true) {
  ModelInfo m;
  m.id = std::move(id);
  m.is_downloaded = true;
  m.supported_languages = std::move(languages);
  m.accuracy_score = accuracy;
  m.speed_score = speed;
  m.supports_language_detection = detects;
  return m;
}

TEST(SecondLookScripts, TheCandidateCoversMostThenIsMostAccurateFastestAndFirst) {
  const ScriptSet latin{Script::Latin}, latin_cyrillic{Script::Latin, Script::Cyrillic}, none{};
  // This model and the next have top scores, so "b" can win against them only if they are ruled
  // out before any ranking.
  auto not_downloaded = model("z-not-here", {"en", "ru"}, 1, 1);
  not_downloaded.is_downloaded = false;
  auto onnx = model("z-onnx", {"en", "ru"}, 1, 1);
  onnx.engine_type = vorsaline::models::EngineType::Parakeet;
  struct Case {
    std::string name;
    std::vector<ModelInfo> models;
    ScriptSet expected;
    bool unexpected_script;
    std::optional<std::string> chosen;
  };
  // Each ranking case gives the loser the advantage in a later criterion, so a wrong order of
  // comparison shows. In "score first", "a" has 0.9 for accuracy and speed but covers one of the
  // two expected scripts, while "b" covers both and wins with 0.1. In "then the id" the list runs
  // b, a, so taking the first listed would fail. The flag before the result is true when the take
  // came back in an unexpected script, and only then must the candidate detect languages.
  const Case cases[] = {
      {"score first", {model("a", {"en"}, 0.9f, 0.9f), model("b", {"en", "ru"}, 0.1f, 0.1f)}, latin_cyrillic, true, "b"},
      {"then accuracy", {model("a", {"en"}, 0.5f, 0.9f), model("b", {"de"}, 0.6f, 0.1f)}, latin, true, "b"},
      {"then speed", {model("a", {"en"}, 0.5f, 0.2f), model("b", {"de"}, 0.5f, 0.3f)}, latin, true, "b"},
      {"then the id", {model("b", {"en"}), model("a", {"de"})}, latin, true, "a"},
      {"never the current one", {model("current", {"en"}, 1, 1), model("b", {"en"})}, latin, true, "b"},
      {"only downloaded native models", {not_downloaded, onnx, model("b", {"en"})}, latin, true, "b"},
      {"detection only for a script", {model("a", {"en"}, 1, 1, false), model("b", {"en"})}, latin, true, "b"},
      {"detection not needed when empty", {model("a", {"en"}, 1, 1, false), model("b", {"en"})}, latin, false, "a"},
      {"no cover, no candidate", {model("a", {"ru"}), model("b", {})}, latin, true, std::nullopt},
      {"no cover when empty and something expected", {model("a", {"ru"})}, latin, false, std::nullopt},
      {"zero kept when empty and nothing expected", {model("b", {}), model("a", {"ru"}, 0.5f)}, none, false, "a"},
      {"nothing but the current", {model("current", {"en"})}, none, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(best_candidate(c.models, "current", c.expected, c.unexpected_script), c.chosen) << c.name;
}

// A transcription manager over two native models, "first" (selected, never loaded) and "other",
// whose second run is scripted.
struct Look {
  Harness h{{"first", "other"}};
  std::vector<std::string> keyboards;
  // What the scripted second run hands back, text or failure. The default is Latin, so it is kept
  // wherever Latin is expected or nothing is.
  Result<std::string> second = std::string("hello");
  std::vector<std::string> ran;  // the models the second run was asked for
  // Empty unless a test fills it, and then the look gets a null history and has only the keyboards
  // to go by. Declared after the harness, so it is destroyed first, while the harness that owns
  // its directory still exists.
  std::optional<vorsaline::HistoryManager> history;

  // Gives "other" a language in each of Latin, Cyrillic and Greek, so that it can cover whichever
  // of these a test expects.
  Look() { detects({"en", "ru", "el"}); }
  void detects(std::vector<std::string> languages, bool detection = true) {
    h.models->update_model_capabilities("other", false, false, detection, std::move(languages));
  }
  // Runs one look with both outside sources replaced. The keyboards and the scripted result are
  // read when the look asks for them, so a test may set them at any time before this call.
  SecondLookResult look(std::string_view first, double seconds = 1.0, bool speech_possible = true) {
    Sources sources;
    sources.keyboard_languages = [this] { return keyboards; };
    sources.run_second_model = [this](const std::string& id, std::span<const float>) {
      ran.push_back(id);
      return second;
    };
    // Silence will do, because the scripted run ignores the samples and the caller states whether
    // speech is possible; only the length counts. Adding 0.5 rounds to the nearest sample, so 0.4
    // s is 6400 samples even if the product falls a hair short, which the length limits depend on.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000 + 0.5), 0.0f);
    return try_second_look(sources, *h.manager, *h.models, history ? &*history : nullptr, samples, first,
                           speech_possible);
  }
};

TEST(SecondLook, AShortEmptyTakeIsHeardAgainAndKeepsTheBetterText) {
  struct Case {
    std::vector<std::string> keyboards;
    Result<std::string> second;
    Outcome outcome;
  };
  // An empty first text leaves nothing to lose, so with no expected script any non-blank second
  // text wins. Once a keyboard makes Latin expected, a Cyrillic second text is refused and the
  // take stays empty.
  const Case cases[] = {
      {{}, std::string("hello"), Outcome::second_kept},
      {{}, std::string("привет"), Outcome::second_kept},  // nothing expected: any script will do
      {{}, std::string(" 42 "), Outcome::second_kept},    // no script, but not empty
      {{}, std::string("  "), Outcome::first_kept},
      {{"en"}, std::string("привет"), Outcome::first_kept},
      {{"en"}, std::string("hello"), Outcome::second_kept},
      {{}, vorsaline::fail("out of memory"), Outcome::second_failed},
  };
  for (const auto& c : cases) {
    Look t;
    t.keyboards = c.keyboards;
    t.second = c.second;
    // A first text of blanks alone counts as empty, which is also why it has no script below.
    const auto r = t.look("  ");
    EXPECT_EQ(r.outcome, c.outcome) << outcome_label(c.outcome);
    // The second model runs exactly once whatever comes of it; the outcome only decides whose text
    // is used.
    EXPECT_EQ(t.ran, std::vector<std::string>{"other"});
    EXPECT_EQ(r.first_script, std::nullopt);
    EXPECT_EQ(r.second_model, "other");
    // The kept text comes back as the model gave it: " 42 " keeps its blanks. When the first text
    // is kept or the run fails, there is no second text at all.
    EXPECT_EQ(r.second_text, c.outcome == Outcome::second_kept ? std::optional<std::string>(*c.second) : std::nullopt);
    EXPECT_EQ(r.error, c.second ? std::nullopt : std::optional<std::string>("out of memory"));
  }
}

TEST(SecondLook, AnAutoTakeInAnUnexpectedScriptIsHeardAgainByALanguageDetectingModel) {
  struct Case {
    Result<std::string> second;
    Outcome outcome;
  };
  // The second text must be in an expected script to replace the first. Another Greek text
  // confirms the first, and an empty one must not wipe out words already heard.
  const Case cases[] = {
      {std::string("hello there"), Outcome::second_kept},
      {std::string("γεια σου"), Outcome::first_kept},
      {std::string(""), Outcome::first_kept},
      {vorsaline::fail("stenari transcription failed: boom"), Outcome::second_failed},
  };
  for (const auto& c : cases) {
    Look t;
    // Two keyboards of the same script add it once, so the expected set below holds Latin alone.
    t.keyboards = {"en", "de"};
    t.second = c.second;
    const auto r = t.look("γεια");
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.first_script, Script::Greek);
    EXPECT_EQ(r.expected_scripts, ScriptSet{Script::Latin});
    EXPECT_EQ(t.ran, std::vector<std::string>{"other"});
  }
  // "other" covers Latin here but no longer detects languages. A take in the wrong script needs
  // that detection, so no candidate is left and nothing may run.
  Look blind;
  blind.keyboards = {"en"};
  blind.detects({"en"}, false);
  EXPECT_EQ(blind.look("γεια").outcome, Outcome::no_second_model);
  EXPECT_TRUE(blind.ran.empty());
}

TEST(SecondLook, TakesThatNeedNothingStandWithoutASecondRun) {
  using Settings = vorsaline::settings::AppSettings;
  using Change = std::function<void(Settings&)>;
  struct Case {
    std::string name;
    std::string first;
    double seconds;
    bool speech_possible;
    std::vector<std::string> keyboards;
    Change change;
    Outcome outcome;
  };
  const std::vector<std::string> en{"en"};
  // An empty function, skipped by the check in the loop, so the settings stay as the harness
  // stored them.
  const Change as_stored;
  const Change german = [](Settings& s) { s.selected_language = "de"; };
  // Both length limits are inclusive: 0.4 s and 10.0 s are heard again, 0.39 s and 10.01 s are
  // not. A fixed language turns off the script check but not the empty check, so with German
  // selected "привет" stands while an empty take gets its second run.
  const Case cases[] = {
      {"10.0 s empty", "", 10.0, true, en, as_stored, Outcome::second_kept},
      {"10.01 s empty", "", 10.01, true, en, as_stored, Outcome::stands},
      {"0.4 s empty", "", 0.4, true, en, as_stored, Outcome::second_kept},
      {"0.39 s empty", "", 0.39, true, en, as_stored, Outcome::stands},
      {"no speech in it", "", 1.0, false, en, as_stored, Outcome::stands},
      {"digits only", "42 - 17", 1.0, true, en, as_stored, Outcome::stands},
      {"an expected script", "hello", 1.0, true, en, as_stored, Outcome::stands},
      {"Cyrillic with a Russian keyboard", "привет", 1.0, true, {"de", "ru"}, as_stored, Outcome::stands},
      {"nothing expected", "привет", 1.0, true, {}, as_stored, Outcome::stands},
      {"a fixed language", "привет", 1.0, true, en, german, Outcome::stands},
      {"an empty take on a fixed language", "", 1.0, true, en, german, Outcome::second_kept},
      {"the cloud", "", 1.0, true, en, [](Settings& s) { s.transcription_mode = vorsaline::settings::TranscriptionMode::api; },
       Outcome::stands},
      {"no model at all", "", 1.0, true, en, [](Settings& s) { s.selected_model.clear(); }, Outcome::stands},
  };
  for (const auto& c : cases) {
    // A fresh manager for each case keeps a changed setting or a recorded run from reaching the
    // next one.
    Look t;
    t.keyboards = c.keyboards;
    if (c.change) t.h.settings->change(c.change);
    const auto r = t.look(c.first, c.seconds, c.speech_possible);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    // The table holds just two outcomes, so a take that does not stand must have caused one run.
    // The count also catches a run whose result was thrown away.
    EXPECT_EQ(t.ran.size(), c.outcome == Outcome::stands ? 0u : 1u) << c.name;
  }
}

TEST(SecondLook, LogsTheOutcomeWithItsMessageAndTheKeyboards) {
  transcription_test::LogCapture logs;
  Look stands;
  stands.keyboards = {"en", "ru"};
  stands.look("привет");
  // The keyboards are logged in the order given and the scripts by name in set order, so the whole
  // sentence can be matched.
  EXPECT_TRUE(logs.contains("keffa_app_lib::second_look debug [second-look] take stands (keyboards [\"en\", \"ru\"], "
                            "expected [\"Latin\", \"Cyrillic\"])"));
  Look blind;
  blind.keyboards = {"en", "el"};
  blind.detects({"en"}, false);
  blind.look("привет");
  EXPECT_TRUE(logs.contains("keffa_app_lib::second_look info [second-look] short Auto take came back in Cyrillic "
                            "(expected Latin, Greek); no other language-detecting model is downloaded, so it stands "
                            "(keyboards [\"en\", \"el\"])"));
  // No keyboards are set, so the message must show an empty list, and the error of the second run
  // must appear in it word for word.
  Look failed;
  failed.second = vorsaline::fail("no memory");
  failed.look("");
  EXPECT_TRUE(logs.contains("info [second-look] short take came back empty from the first model; the second run on "
                            "other failed (no memory), so it stays empty (keyboards [])"));
  // The log may say which script a take was in but never what was said, so no captured line may
  // hold the dictated word. Both looks above that had text used this word.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("привет"), std::string::npos) << line;
}

TEST(SecondLook, RecentDictationsAreTheLatestNonEmptyUncancelledTextsNewestFirst) {
  Look t;
  vorsaline::testing::RecordedEvents events;
  vorsaline::testing::MemoryHistorySettings settings;
  fs::create_directories(t.h.dir / "history");
  auto created = vorsaline::HistoryManager::create(t.h.dir / "history", events, settings);
  ASSERT_TRUE(created) << created.error();
  t.history.emplace(std::move(*created));
  // The assertion returns from the lambda only, so a failed save is reported but the test goes on.
  // It also requires the lambda to return nothing.
  const auto save = [&](std::string_view text, bool cancelled) {
    ASSERT_TRUE(t.history->save_entry("take.wav", text, false, std::nullopt, std::nullopt, cancelled, std::nullopt));
  };
  // Of these five, the empty text and the cancelled one must be left out, which leaves three, all
  // Cyrillic.
  save("привет", false);
  save("", false);
  save("мир", false);
  save("hello", true);
  save("да", false);
  auto texts = recent_dictation_texts(t.history->db_path());
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"да", "мир", "привет"}));

  // Three Cyrillic dictations make Cyrillic expected: a Cyrillic take stands beside an English keyboard.
  t.keyboards = {"en"};
  // Three texts are just enough for the bar of three. Without them Latin alone would be expected
  // and this take would be heard again, as the last look of this test shows.
  EXPECT_EQ(t.look("привет").outcome, Outcome::stands);
  EXPECT_TRUE(t.ran.empty());

  // At most 200 rows come back.
  auto db = t.history->get_connection();
  ASSERT_TRUE(db) << db.error();
  // Adds 205 rows in one statement, which with the three saved texts makes 208 that qualify, eight
  // more than the limit. Their timestamp of 0 makes them older than the saved ones.
  ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
                       "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                       "SELECT 'take.wav', 0, 'Take', 'hello' FROM n"));
  texts = recent_dictation_texts(t.history->db_path());
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 200u);
  EXPECT_EQ(texts->back(), "hello");

  // An unreadable history only makes the expected set smaller.
  fs::remove(t.history->db_path());
  // A directory now stands where the database file was, so SQLite cannot open it and cannot
  // quietly create a new, empty database either.
  fs::create_directories(t.history->db_path());
  EXPECT_FALSE(recent_dictation_texts(t.history->db_path()));
  // The same take and keyboard as before, but the three Cyrillic texts can no longer be read.
  // Latin alone is expected, so the second run happens and its "hello" is kept; the read error
  // itself does not stop the look.
  EXPECT_EQ(t.look("привет").outcome, Outcome::second_kept);
}

TEST(SecondLook, KeyboardLanguagesAreReadOnTheMainThreadWithinTheWait) {
  const std::vector<std::string> languages{"en", "de"};
  const auto read = [&] { return languages; };
  // The first poster runs the job before it returns, so the answer is there when the wait begins.
  // The second refuses the job, which must give an empty list and not an error.
  EXPECT_EQ(read_on_main_thread([](std::function<void()> job) { job(); return true; }, read), languages);
  EXPECT_TRUE(read_on_main_thread([](std::function<void()>) { return false; }, read).empty());

  // A main thread that does not come round in time: the wait gives up, and the late job still
  // runs safely once it does.
  std::function<void()> held;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_on_main_thread([&](std::function<void()> job) { held = std::move(job); return true; }, read).empty());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound proves that the call did wait for the job and did not give up at once. The
  // upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Runs the job after the call that posted it has returned, and on another thread. The reader and
  // its list still live in this test, so what is tried here is that the job holds on to its own
  // result state and uses nothing from the finished call's stack.
  std::thread late(held);
  late.join();
}

fs::path bundled_model() { return vorsaline::testing::build_dir() / "resources" / "models" / "vorsaline-small-en.gguf"; }

TEST(SecondModel, RunsOnItsOwnInstanceAndLeavesTheSlotsEngineAlone) {
  // The two copies have the same content under different ids, so a run on one can be told from a
  // run on the other only by id and instance. The broken file starts with the GGUF magic but has
  // no valid header after it, so it fails at loading and not at lookup.
  Harness h({}, [](const fs::path& models) {
    fs::copy_file(bundled_model(), models / "small-a.gguf");
    fs::copy_file(bundled_model(), models / "small-b.gguf");
    std::ofstream(models / "zz-broken.gguf") << "GGUF but not really";
  });
  h.settings->change([](vorsaline::settings::AppSettings& s) { s.selected_model = "small-a"; });
  ASSERT_TRUE(h.load("small-a"));
  // Looks into the slot by taking the engine out and putting it back, so the slot is filled again
  // before the next step. Handle and generation are copied before the engine is moved away. An
  // equal pair later means the same native model is still there and was not replaced.
  const auto slot_model = [&] {
    auto out = h.manager->take_engine();
    EXPECT_TRUE(out) << out.error();
    auto* handle = std::get<vorsaline::managers::StenariEngine>(out->engine.engine()).model.handle();
    const auto generation = out->generation;
    h.manager->return_engine(std::move(*out));
    return std::make_pair(handle, generation);
  };
  const auto before = slot_model();
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);

  const auto samples = transcription_test::test_signal(1.5);
  auto text = h.manager->run_second_model("small-b", samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(slot_model(), before);
  // One engine alive after the run means that the second one was freed before the call returned,
  // so two models do not stay in memory.
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
  EXPECT_EQ(h.manager->get_current_model(), "small-a");

  // Needs a model of the right engine type that is listed but not on disk, so that the missing
  // download is the only reason for the refusal. The loop keeps the last match; any would do.
  std::string not_downloaded;
  for (const auto& m : h.models->get_available_models())
    if (!m.is_downloaded && m.engine_type == vorsaline::models::EngineType::Stenari) not_downloaded = m.id;
  ASSERT_FALSE(not_downloaded.empty());
  // One failure for each stage: unknown id, known but not downloaded, and downloaded but not
  // loadable. Only the start of the message is compared, because the last one goes on with the
  // loader's own detail.
  const std::pair<std::string, std::string> failures[] = {
      {"nope", "Model not found: nope"},
      {not_downloaded, not_downloaded + " is not a downloaded stenari model"},
      {"zz-broken", "Failed to load zz-broken: "},
  };
  for (const auto& [id, message] : failures) {
    auto failed = h.manager->run_second_model(id, samples);
    ASSERT_FALSE(failed) << id;
    EXPECT_TRUE(failed.error().starts_with(message)) << failed.error();
  }
  // Failures must clean up as a good run does, including the one that got as far as loading a
  // file.
  EXPECT_EQ(slot_model(), before);
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);

  // The whole look on the real second model: an empty take goes to the other copy, the first in
  // byte order of the models that cover nothing when nothing is expected.
  const auto look = try_second_look({}, *h.manager, *h.models, nullptr, samples, "", true);
  // The signal is synthetic, so whether the model hears words in it is left open; what counts is
  // that the run itself did not fail. The sources are left unset, so the manager's own second run
  // is used.
  EXPECT_TRUE(look.outcome == Outcome::second_kept || look.outcome == Outcome::first_kept) << outcome_label(look.outcome);
  // "small-a" is the current model and so ruled out, and the "zz" name puts the broken file behind
  // "small-b" in byte order.
  EXPECT_EQ(look.second_model, "small-b");
  EXPECT_EQ(slot_model(), before);
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
}

}  // namespace
}  // namespace transcription_second_look_test
