// History, Files, Replace and Formatting as a person sees them once they hold something: long
// takes with their pace, cancelled, failed and kept ones; a queue that is running, a transcript
// on its way and long watched folders; rules, snippets and a list imported through the shell's
// open dialog; a custom provider with a stored key and a refused address, the prompt editor and
// per-app rules with their icons; and the palette open.
// Each is shot screenful by screenful at the smallest window size and the usual one, in English
// and in German, and none of them scrolls sideways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

#include "src/app/core_commands.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/commands/history.h"
#include "src/media_queue.h"
#include "src/settings/settings_store.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_section_contents_desktop_test {
namespace {

using namespace std::chrono_literals;
using desktop_kit::SettingsWindow;
using testing::output_of;

struct Language {
  const char* locale;
  const char* lang;
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.locale; }

const std::string kLongTake =
    "So the plan for the quarter is to move the onboarding flow into the settings window, keep the "
    "try-it box where it is, and make sure the shortcut recorder gives the key back when it goes "
    "away. Then we look at the media queue again: files dropped together should land in one queue, "
    "each with its own format, and a watched folder that fills up overnight should not bury the "
    "transcript someone is reading right now. Last, the formatting pass: per-app rules for the "
    "terminal and the mail client, and a prompt that keeps the speaker's own words.";
const std::string kLongWord =
    "https://example.com/a/really/long/address/that/somebody/dictated/without/any/spaces/in/it/at/all/"
    "to/see/what/the/row/does/with/it";

// Writes a recording of `seconds` of a quiet tone into the recordings folder.
void record(const std::filesystem::path& folder, const std::string& name, double seconds) {
  std::vector<float> tone(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.05f * static_cast<float>(std::sin(i * 0.05));
  ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(folder / name, tone));
}

// An ffmpeg that holds every run until the test lets it go, then fails as ffmpeg does on a file it
// cannot read: the one way to keep a queue and a single run going while they are looked at.
std::filesystem::path held_ffmpeg(const std::filesystem::path& root) {
  const auto bin = root / "bin";
  std::filesystem::create_directories(bin);
  const auto release = root / "release-ffmpeg";
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"
                                   "i=0\n"
                                   "while [ ! -e '" << release.string() << "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                   "echo 'Invalid data found when processing input' >&2\n"
                                   "exit 1\n";
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  return release;
}

// A desktop entry of an application with its own icon, where GIO looks for this user's entries.
void desktop_entry(const std::filesystem::path& data, const std::string& id, const std::string& name,
                   const std::string& colour) {
  std::filesystem::create_directories(data / "applications");
  const auto icon = data / (id + ".png");
  ASSERT_TRUE(output_of("convert -size 48x48 xc:none -fill '" + colour + "' -draw 'roundrectangle 2,2 45,45 10,10' " +
                        icon.string()));
  std::ofstream(data / "applications" / (id + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\nIcon=" << icon.string()
      << "\nStartupWMClass=" << id << "\n";
}

// No sideways scrolling of the page or its scroll area.
void expect_no_sideways_scroll(SettingsWindow& window, const std::string& where) {
  auto overflow = window.ask(
      "(() => { const page = document.scrollingElement, area = document.querySelector('.scroll-area');"
      " return Math.max(page.scrollWidth - page.clientWidth, area.scrollWidth - area.clientWidth); })()");
  ASSERT_TRUE(overflow) << where << ": " << overflow.error();
  EXPECT_LE(overflow->get<double>(), 0) << where;
}

// One screenshot per screenful of the scroll area, from its top; each overlaps the one before by
// the height of the scroll hint, which covers the foot of the area.
void shoot_every_screenful(SettingsWindow& window, const std::filesystem::path& folder, const std::string& name) {
  expect_no_sideways_scroll(window, name);
  for (int n = 0; n < 12; ++n) {
    // Answers whether the area now shows its end.
    auto at_end = window.ask("(() => { const a = document.querySelector('.scroll-area');"
                             " a.scrollTo({ top: " + std::to_string(n) + " * (a.clientHeight - 80), behavior: 'instant' });"
                             " return a.scrollTop + a.clientHeight >= a.scrollHeight - 1; })()");
    ASSERT_TRUE(at_end) << at_end.error();
    // The scroll hint has faded to what the new position asks for (as its own rule measures it).
    EXPECT_TRUE(window.wait_until("(() => { const a = document.querySelector('.scroll-area'),"
                                  " h = document.querySelector('.scroll-more-hint'),"
                                  " left = a.scrollHeight - a.clientHeight - a.scrollTop,"
                                  " want = left <= 24 ? 0 : Math.min(1, (left - 24) / 72);"
                                  " return Math.abs(Number(getComputedStyle(h).opacity) - want) < 0.01; })()"));
    EXPECT_GT(window.screenshot(folder / (name + "-" + std::to_string(n + 1) + ".png")), 8) << name << " " << n;
    if (*at_end == Json(true)) return;
  }
  ADD_FAILURE() << name << " never reached its end";
}

// Types the text into the field found by the selector and leaves it, as the page's handlers see it.
std::string type_and_leave(const std::string& selector, const std::string& text) {
  return "(() => { const f = document.querySelector(" + Json(selector).dump() + "); f.focus(); f.value = " + Json(text).dump() +
         "; f.dispatchEvent(new Event('input', { bubbles: true })); f.blur(); return true; })()";
}

class SectionContentsDesktop : public ::testing::TestWithParam<Language> {};

TEST_P(SectionContentsDesktop, SectionsWithContentAndThePaletteDrawAtBothSizes) {
  const Language language = GetParam();
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ::setenv("LANG", language.locale, 1);
  testing::TempDir root;
  const auto release = held_ffmpeg(root.path());
  // However the drive ends, the held runs end with it, before the program waits for them.
  struct Release {
    std::filesystem::path file;
    ~Release() { std::ofstream(file) << "go"; }
  };
  struct Path {
    std::string before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ~Path() { ::setenv("PATH", before.c_str(), 1); }
  } path;
  ::setenv("PATH", ((root.path() / "bin").string() + ":" + path.before).c_str(), 1);
  desktop_entry(root.path() / "data", "org.example.Notes", "Notes", "#d08a1a");
  desktop_entry(root.path() / "data", "org.example.Mail", "Mail for the Whole Family and the Office", "#2f6c9b");
  const auto media = root.path() / "media in";
  std::filesystem::create_directories(media);
  const std::string single = (media / "Keynote recording, day two, afternoon session with questions.m4a").string();
  const std::vector<std::string> queued = {
      (media / "gone before it ran.wav").string(),
      (media / "Interview with the whole research team about the spring results.m4a").string(),
      (media / "Board meeting.mp4").string(),
      (media / "A lecture on acoustics whose file name keeps going and going until it no longer fits.mkv").string()};
  for (const auto& file : {single, queued[1], queued[2], queued[3]}) std::ofstream(file) << "media";
  const auto shots = testing::build_dir() / "screenshots" / "section-contents" / language.lang;

  SettingsWindow::run(root.path(), [&](SettingsWindow& window) {
    Release release_on_exit{release};
    auto history = window.app().state().get<HistoryManager>("historyManager");
    ASSERT_TRUE(history);
    const auto recordings = history->recordings_dir();
    std::filesystem::create_directories(recordings);
    struct Take {
      std::string file;
      std::string text;
      double seconds;
      bool cancelled;
      std::optional<TargetApp> app;
    };
    const std::vector<Take> takes = {
        {"vorsaline-1.wav", "", 3, true, std::nullopt},
        {"vorsaline-2.wav", "", 4, false, TargetApp{"Terminal", "org.gnome.Terminal"}},
        {"vorsaline-3.wav", "Kept after a cancel: the words are here, nothing was pasted.", 6, true, std::nullopt},
        {"vorsaline-4.wav", "Short one.", 12, false, std::nullopt},
        {"vorsaline-5.wav", kLongWord, 8, false, TargetApp{"Chromium", "chromium"}},
        {"vorsaline-6.wav", kLongTake, 52, false, TargetApp{"Mail for the Whole Family and the Office", "org.example.Mail"}},
    };
    std::int64_t kept = 0;
    for (const auto& take : takes) {
      record(recordings, take.file, take.seconds);
      auto saved = history->save_entry(take.file, take.text, false, std::nullopt, std::nullopt, take.cancelled, take.app);
      ASSERT_TRUE(saved) << saved.error();
      if (take.text == kLongTake) kept = saved->id;
    }
    ASSERT_TRUE(commands::toggle_history_entry_saved(*history, kept));

    ASSERT_TRUE(settings::process_settings().update([&](settings::AppSettings& s) {
      s.word_replacements = {{"get hub", "GitHub"},
                             {"pie torch", "PyTorch"},
                             {"kuber netties", "Kubernetes"},
                             {"the quarterly business review meeting notes", "QBR notes (see the shared folder for last year's)"},
                             {"post gres", "PostgreSQL"}};
      s.voice_snippets = {{"my address", "Ann Example\n12 Long Street, Flat 3\n10115 Berlin"},
                          {"sign off", "Best wishes,\nAnn — sent by voice, so forgive the odd word"}};
      s.technical_words_enabled = true;
      s.watched_folders = {{"/home/ann/Recordings/Lectures from the autumn term with a long name/Week 12", "srt", true},
                           {"/home/ann/Podcasts", "md", false}};
      s.post_process_provider_id = "custom";
      for (auto& p : s.post_process_providers)
        if (p.id == "custom") p.base_url = "http://127.0.0.1:1234/v1";
      s.post_process_api_keys.keys["custom"] = "sk-local-test-key";
      s.post_process_models["custom"] = "llama-3.1-8b-instruct-q4_k_m";
      s.post_process_prompts.push_back({"own_meeting", "Meeting notes with decisions and owners",
                                        "Turn the following dictation into meeting notes. Keep every decision and who "
                                        "owns it as its own bullet, keep names as spoken, and do not invent anything: "
                                        "${output}"});
      s.post_process_selected_prompt_id = "own_meeting";
      s.app_rules = {{"org.example.Mail", "Mail for the Whole Family and the Office", settings::AppStyle::formatted, "own_meeting"},
                     {"org.example.Notes", "Notes", settings::AppStyle::as_spoken, std::nullopt},
                     {"org.example.Gone", "", settings::AppStyle::default_, std::nullopt}};
    }));
    window.app().events().emit("settings-changed", Json{{"setting", "app_rules"}});

    auto queue = window.app().state().get<media_queue::MediaQueue>(std::string(media_queue_state_name));
    ASSERT_TRUE(queue);
    queue->enqueue(queued, TranscriptFormat::srt);

    const std::vector<std::pair<int, int>> sizes = {{680, 570}, {1100, 720}};
    auto at_each_size = [&](const std::function<void(const std::string&)>& shoot) {
      for (auto [width, height] : sizes) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        ASSERT_TRUE(window.resize(width, height)) << size;
        shoot(size);
      }
    };

    ASSERT_TRUE(window.navigate("history"));
    ASSERT_TRUE(window.wait_until("document.querySelectorAll('.history-row').length === 6"));
    EXPECT_EQ(window.ask("document.querySelectorAll('.history-row [data-saved]').length"), Json(1));
    at_each_size([&](const std::string& size) { shoot_every_screenful(window, shots, size + "-history"); });

    ASSERT_TRUE(window.navigate("media"));
    // The titles of every progress event the page hears.
    ASSERT_TRUE(window.ask("(() => { const heard = window.__vorsalineEvent; window.__progress = [];"
                           " window.__vorsalineEvent = (m) => { if (m.event === 'media-transcription-progress')"
                           " window.__progress.push(m.payload.title); return heard(m); }; return true; })()"));
    // The queue runs: the first file was gone and failed, the second is held in ffmpeg.
    ASSERT_TRUE(window.wait_until("document.querySelector('.media-job[data-state=\"running\"]') !== null"));
    EXPECT_EQ(window.ask("[...document.querySelectorAll('.media-job')].map((j) => j.dataset.state)"),
              Json::array({"failed", "running", "waiting", "waiting"}));
    ASSERT_TRUE(window.ask("(() => { const f = document.querySelector('.media-link'); f.value = " + Json(single).dump() +
                           "; f.dispatchEvent(new Event('input', { bubbles: true })); return true; })()"));
    // Enter once the page has drawn the typed text, as a person's key would come.
    ASSERT_TRUE(window.ask("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))"));
    ASSERT_TRUE(window.ask("(document.querySelector('.media-link').dispatchEvent("
                           "new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })), true)"));
    ASSERT_TRUE(window.wait_until("document.querySelector('.media-progress') !== null"));
    // A part done, as the run reports it once the audio is read.
    window.app().events().emit("media-transcription-progress",
                               Json{{"stage", "transcribing"}, {"done", 1}, {"total", 4},
                                    {"title", std::filesystem::path(single).filename().string()},
                                    {"text", kLongTake}, {"segments", Json::array()}});
    ASSERT_TRUE(window.wait_until("document.querySelector('.media-transcript-text') !== null"));
    at_each_size([&](const std::string& size) { shoot_every_screenful(window, shots, size + "-media-running"); });
    // Let the held runs go: each fails, in the core's words, and the page keeps the transcript so far.
    std::ofstream(release) << "go";
    ASSERT_TRUE(window.wait_until("document.querySelector('.media-failure') !== null && "
                                  "document.querySelectorAll('.media-job[data-state=\"failed\"]').length === 4", 30s));
    // Only the single run's progress reached the page, while queued files ran beside it.
    const std::string title = std::filesystem::path(single).filename().string();
    auto heard = window.ask("window.__progress");
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_FALSE(heard->empty());
    for (const auto& t : *heard) EXPECT_EQ(t, Json(title)) << heard->dump();
    EXPECT_EQ(window.ask("document.querySelector('.media-transcript-title').textContent"), Json(title));
    at_each_size([&](const std::string& size) { shoot_every_screenful(window, shots, size + "-media-finished"); });

    ASSERT_TRUE(window.navigate("replacements"));
    ASSERT_TRUE(window.wait_until("document.querySelectorAll('.replacement-row').length === 5"));
    // A list imported through the shell's own open dialog, its path typed as a person would.
    const auto csv = root.path() / "rules from the team.csv";
    std::ofstream(csv) << "get hub,GitHub\r\nnum pie,NumPy\r\nsass,Sass\r\n";
    // The program's visible windows; the dialog is the one that was not there before.
    const auto shown = [] {
      std::set<std::string> windows;
      std::istringstream lines(output_of("xdotool search --onlyvisible --pid " + std::to_string(::getpid()) + " --class .")
                                   .value_or(""));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) windows.insert(line);
      return windows;
    };
    const auto before = shown();
    ASSERT_TRUE(window.ask("(document.querySelectorAll('[data-group=\"replacements\"] .replacements-buttons .button')[1].click(), true)"));
    std::optional<std::string> dialog;
    for (int i = 0; i < 50 && !dialog; ++i, std::this_thread::sleep_for(100ms))
      for (const auto& w : shown())
        if (!before.contains(w)) dialog = w;
    ASSERT_TRUE(dialog) << "the open dialog never showed";
    ASSERT_TRUE(output_of("timeout 10 xdotool windowfocus --sync " + *dialog));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(output_of("xdotool key --clearmodifiers ctrl+l"));
    ASSERT_TRUE(output_of("xdotool type --delay 15 '" + csv.string() + "'"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(output_of("xdotool key Return"));
    EXPECT_TRUE(window.wait_until("document.querySelectorAll('.replacements-messages p').length === 2"));
    if (language.lang == std::string("en")) {
      EXPECT_EQ(window.ask("[...document.querySelectorAll('.replacements-messages p')].map((p) => p.textContent)"),
                Json::array({"Added 2 rules from the file.", "1 was already in the list and kept as it is."}));
    }
    EXPECT_TRUE(window.wait_until("document.querySelectorAll('.replacement-row').length === 7"));
    at_each_size([&](const std::string& size) { shoot_every_screenful(window, shots, size + "-replacements"); });

    ASSERT_TRUE(window.navigate("postprocessing"));
    ASSERT_TRUE(window.wait_until("document.querySelectorAll('img.app-icon').length === 2 && "
                                  "document.querySelector('.app-icon[data-state=\"generic\"]') !== null"));
    // The core sends only that a key is set; the field stays empty.
    EXPECT_EQ(window.ask("document.querySelector('.pp-key-state[data-key-set]') !== null && "
                         "document.querySelector('.pp-key-state').parentElement.querySelector('input').value === ''"),
              Json(true));
    ASSERT_TRUE(window.ask(type_and_leave(".pp-section .pp-field-stack > input:not([type=password])", "localhost:1234/v1")));
    EXPECT_TRUE(window.wait_until("document.querySelector('.pp-refusal')?.textContent === "
                                  "'The base URL must be an http:// or https:// address with a host'"));
    EXPECT_EQ(window.ask("document.querySelector('.pp-prompt-text').value.startsWith('Turn the following dictation')"), Json(true));
    at_each_size([&](const std::string& size) { shoot_every_screenful(window, shots, size + "-postprocessing"); });

    at_each_size([&](const std::string& size) {
      ASSERT_TRUE(window.ask("(document.querySelector('.search-button').click(), true)"));
      ASSERT_TRUE(window.wait_until("document.activeElement?.classList.contains('palette-input') === true"));
      EXPECT_GT(window.screenshot(shots / (size + "-palette.png")), 8);
      ASSERT_TRUE(window.ask("(() => { const f = document.querySelector('.palette-input'); f.value = 'the';"
                             " f.dispatchEvent(new Event('input', { bubbles: true })); return true; })()"));
      ASSERT_TRUE(window.wait_until("document.querySelector('[data-entry^=\"dictation:\"]') !== null"));
      EXPECT_GT(window.screenshot(shots / (size + "-palette-typed.png")), 8);
      ASSERT_TRUE(window.ask("(document.querySelector('.palette').dispatchEvent("
                             "new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })), true)"));
      ASSERT_TRUE(window.wait_until("document.querySelector('.palette') === null"));
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, SectionContentsDesktop,
                         ::testing::Values(Language{"en_US.UTF-8", "en"}, Language{"de_DE.UTF-8", "de"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace shell_section_contents_desktop_test
}  // namespace vorsaline::app
