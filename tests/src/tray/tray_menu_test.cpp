// The tray menu as it is built from its inputs, the model submenu from the engine rows, the clicks
// that reach the tray's actions, and the copy of the last transcript from a real history file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/tray/tray.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/support/fixtures.h"

namespace vorsaline::testing {
namespace src_tray_menu_test {
namespace {

using engine_switch::EngineOption;
using platform::MenuItem;

// One line per entry: the id (or the text of a line without one), "-" for a separator, with
// "(off)" for a disabled entry, "[x]" for a checked one and the submenu's entries in braces.
std::string outline(const platform::Menu& menu) {
  // The braces of a submenu are filled by a recursive call with its own string, so the spacing
  // starts afresh inside them.
  std::string out;
  for (const auto& item : menu) {
    if (!out.empty()) out += " ";
    if (item.kind == MenuItem::Kind::separator) {
      out += "-";
      // A separator has no id, text or state worth showing, so the rest of the loop is skipped.
      continue;
    }
    out += item.id.empty() ? "'" + item.text + "'" : item.id;
    if (item.kind == MenuItem::Kind::check && item.checked) out += "[x]";
    // An entry of kind disabled is a plain line of text that can never be clicked, so it gets no
    // mark; "(off)" is kept for entries that could be enabled.
    if (!item.enabled && item.kind != MenuItem::Kind::disabled) out += "(off)";
    if (item.kind == MenuItem::Kind::submenu) out += "{" + outline(item.items) + "}";
  }
  return out;
}

// The key also serves as the local engine's id, even for rows in a group such as OpenAI; these
// tests look at the key, label, group and the two flags.
EngineOption row(std::string key, std::string label, std::string group, bool is_default = false, bool active = false) {
  return {key, engine_switch::LocalEngine{key}, label, group, key, is_default, active};
}

const tray_i18n::TrayStrings en = tray_i18n::tray_strings("en");

TEST(TrayMenu, ItemsFollowTheInputs) {
  struct Case {
    const char* name;
    tray::MenuInputs in;
    bool updater_disabled;
    std::string expected;
  };
  // The defaults describe an idle tray: nothing loaded, nothing blocked, update checks allowed.
  // Each other input changes only what its case needs.
  tray::MenuInputs idle;
  tray::MenuInputs busy;
  busy.busy = true;
  tray::MenuInputs blocked = idle;
  blocked.shortcuts_blocked = true;
  tray::MenuInputs busy_blocked = busy;
  busy_blocked.shortcuts_blocked = true;
  tray::MenuInputs loaded_locked = idle;
  loaded_locked.model_loaded = true;
  loaded_locked.update_checks_locked = true;
  // With no engine rows the submenu still holds a separator and the way to the engine settings.
  const std::string model = "model_submenu{- engine_settings}";
  // While busy, the cancel entry appears and the model submenu and unload entry go. The secure
  // input warning comes right after the version, ahead of cancel. A disabled updater removes the
  // update entry, while locked checks only grey it out.
  const Case cases[] = {
      {"idle", idle, false,
       "version - copy_last_transcript - " + model + " unload_model(off) - settings check_updates - quit"},
      {"busy", busy, false, "version - cancel - copy_last_transcript - settings check_updates - quit"},
      {"blocked", blocked, false,
       "version - secure_input_warning - copy_last_transcript - " + model +
           " unload_model(off) - settings check_updates - quit"},
      {"busy and blocked", busy_blocked, false,
       "version - secure_input_warning - cancel - copy_last_transcript - settings check_updates - quit"},
      {"updater off", idle, true, "version - copy_last_transcript - " + model + " unload_model(off) - settings - quit"},
      {"busy, updater off", busy, true, "version - cancel - copy_last_transcript - settings - quit"},
      {"loaded, updates locked", loaded_locked, false,
       "version - copy_last_transcript - " + model + " unload_model - settings check_updates(off) - quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline(tray::build_tray_menu(c.in, en, c.updater_disabled)), c.expected) << c.name;
}

TEST(TrayMenu, TextsAndTitles) {
  tray::MenuInputs in;
  in.shortcuts_blocked = true;
  // The indexes below count separators: version 0, warning 2, copy 4 and model 6, each with a
  // separator between. They hold only while shortcuts are blocked, since the warning shifts what
  // follows by two.
  auto menu = tray::build_tray_menu(in, tray_i18n::tray_strings("de"), false);
  EXPECT_EQ(menu[0].text, tray::version_line());
  EXPECT_EQ(menu[0].kind, MenuItem::Kind::disabled);
  EXPECT_EQ(menu[2].text, "⚠ Tastenkürzel durch Secure Input blockiert");
  EXPECT_EQ(menu[4].text, "Letzte Transkription kopieren");
  EXPECT_EQ(menu[6].text, "Modell");  // no active engine
  EXPECT_EQ(menu.back().text, "Beenden");
  for (const auto& item : menu) EXPECT_TRUE(item.accelerator.empty()) << item.id;

  // The submenu's title is the label of the active engine, not of the first row.
  in.options = {row("a", "Alpha", "local"), row("b", "Beta", "local", false, true)};
  EXPECT_EQ(tray::build_tray_menu(in, en, false)[6].text, "Beta");

  // A language whose warning text is empty gets the English one, so the entry never shows up
  // blank.
  auto blank = en;
  blank.secure_input_warning.clear();
  EXPECT_EQ(tray::build_tray_menu(in, blank, false)[2].text, en.secure_input_warning);
}

TEST(TrayMenu, EngineGroupsAndDefaults) {
  struct Case {
    const char* name;
    std::vector<EngineOption> rows;
    std::string expected;
  };
  // Headings follow the order of the rows: a new one starts wherever the group changes, so a group
  // split by another appears twice. The line about the default comes only if some row is a
  // default, and it names the first such row.
  const Case cases[] = {
      {"none", {}, "- engine_settings"},
      {"groups",
       {row("p", "Parakeet", "local", true, false), row("w", "Whisper", "local", false, true),
        row("g", "GPT", "OpenAI")},
       "'On This Computer' engine_pick:p engine_pick:w[x] - 'OpenAI' engine_pick:g - 'Default stays Parakeet' "
       "engine_settings"},
      {"split group",
       {row("a", "A", "local"), row("g", "G", "OpenAI"), row("b", "B", "local")},
       "'On This Computer' engine_pick:a - 'OpenAI' engine_pick:g - 'On This Computer' engine_pick:b - engine_settings"},
      {"first default named",
       {row("a", "A", "local", true), row("b", "B", "local", true)},
       "'On This Computer' engine_pick:a engine_pick:b - 'Default stays A' engine_settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline(tray::engine_menu(tray::engine_menu_items(c.rows, en))), c.expected) << c.name;

  // Entry 0 is the group's heading, so the engine itself is entry 1. The mark for the default is
  // part of the text, which the outlines above do not show because they print ids.
  auto entries = tray::engine_menu_items({row("p", "Parakeet", "local", true)}, en);
  EXPECT_EQ(std::get<tray::CheckItem>(entries[1]).text, "Parakeet (Default)");
}

TEST(TrayMenu, ClicksReachTheirActions) {
  std::vector<std::string> calls;
  tray::TrayActions a;
  // Each callback appends to one list, so a case checks the order of the calls as well as which
  // ones were made.
  a.exit = [&](int code) { calls.push_back(fmt::format("exit {}", code)); };
  a.cancel = [&] { calls.push_back("cancel"); };
  a.show_main_window = [&] { calls.push_back("show"); };
  a.emit_check_for_updates = [&] { calls.push_back("check-for-updates"); };
  a.unload_model = [&] { calls.push_back("unload"); };
  a.copy_last_transcript = [&] { calls.push_back("copy"); };
  struct Case {
    std::string_view id;
    bool updater_disabled;
    std::vector<std::string> expected;
  };
  // Looking for updates brings up the window before it sends the event, and does neither when the
  // updater is disabled. Ids that this handler has no action for, engine picks among them, are
  // ignored without a call.
  const Case cases[] = {
      {"quit", false, {"exit 0"}},
      {"cancel", false, {"cancel"}},
      {"settings", false, {"show"}},
      {"secure_input_warning", false, {"show"}},
      {"check_updates", false, {"show", "check-for-updates"}},
      {"check_updates", true, {}},
      {"unload_model", false, {"unload"}},
      {"copy_last_transcript", false, {"copy"}},
      {"menu_settings", false, {}},
      {"engine_pick:local:x", false, {}},
      {"version", false, {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Set for every case, so that the one with the updater disabled does not affect those after
    // it.
    a.updater_disabled = c.updater_disabled;
    tray::handle_tray_menu_event(a, c.id);
    EXPECT_EQ(calls, c.expected) << c.id;
  }
}

TEST(TrayMenu, IconPaths) {
  using tray::TrayActivity;
  // The second argument asks for the warning and the third for the dark variant. The warning shows
  // only on the idle icon: while recording it is left out of the name.
  EXPECT_EQ(tray::icon_path(TrayActivity::idle, false, false), "resources/tray_idle.png");
  EXPECT_EQ(tray::icon_path(TrayActivity::idle, true, false), "resources/tray_idle_warning.png");
  EXPECT_EQ(tray::icon_path(TrayActivity::idle, true, true), "resources/tray_idle_warning_dark.png");
  EXPECT_EQ(tray::icon_path(TrayActivity::recording, true, false), "resources/tray_recording.png");
  EXPECT_EQ(tray::icon_path(TrayActivity::transcribing, false, true), "resources/tray_transcribing_dark.png");
  // The shipped files are PNG images.
  for (const char* name : {"idle", "recording", "transcribing", "idle_warning"})
    for (const char* variant : {"", "_dark"}) {
      auto image = tray::load_icon((source_dir() / fmt::format("resources/tray_{}{}.png", name, variant)).string());
      ASSERT_TRUE(image) << name << variant << ": " << image.error();
      EXPECT_EQ(image->width, image->height);
    }
  // A file that is no image and a path that does not exist both come back as errors, which callers
  // can test for, not as an empty picture.
  EXPECT_FALSE(tray::load_icon((source_dir() / "README.md").string()));
  EXPECT_FALSE(tray::load_icon("/nonexistent/tray.png"));
}

class TrayCopy : public HistoryTest {
 protected:
  std::vector<std::string> copied;
  // The callback writes into this fixture's list. GoogleTest builds a fresh fixture for each test,
  // so the list starts empty every time.
  std::function<void(std::string)> write = [this](std::string text) { copied.push_back(std::move(text)); };

  // The clock is set before saving so that the entry gets the wanted time, which lets a test
  // insert rows out of time order. A failed assertion in here returns from this helper only, not
  // from the test.
  void save(const HistoryManager& m, std::int64_t when, std::string text, std::optional<std::string> processed = {}) {
    clock.set_wall(Clock::Wall{} + std::chrono::seconds(when));
    auto e = m.save_entry("f.wav", text, processed.has_value(), processed, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(e) << e.error();
  }
};

TEST_F(TrayCopy, NewestRowByTimeThenId) {
  auto m = make();
  LogRecorder logs;
  tray::copy_last_transcript(m, write);
  EXPECT_TRUE(logs.has(log::Level::warn, "No completed transcription history entries available for tray copy."));

  save(m, kNow, "  first, with blanks kept  ");
  save(m, kNow - 100, "older but inserted later");
  save(m, kNow + 5, "");  // no words: never the one copied
  // Three rows exist by now. The one at kNow + 5 is newest but has no words, and the one at kNow -
  // 100 is older despite its higher id, so the first row is copied, blanks included.
  tray::copy_last_transcript(m, write);
  // This row ties with the first on time, so the higher id decides.
  save(m, kNow, "same second, higher id");
  tray::copy_last_transcript(m, write);
  EXPECT_EQ(copied, (std::vector<std::string>{"  first, with blanks kept  ", "same second, higher id"}));
}

TEST_F(TrayCopy, PostProcessedTextWinsEvenWhenBlank) {
  auto m = make();
  save(m, kNow, "raw words", std::string("Polished words"));
  tray::copy_last_transcript(m, write);
  EXPECT_EQ(copied, std::vector<std::string>{"Polished words"});

  LogRecorder logs;
  // The processed text holds only white space, an ideographic space among it. It still takes
  // precedence over the raw words, so nothing is copied and the list stays at one entry.
  save(m, kNow + 1, "raw words again", std::string(" \n\u3000"));
  tray::copy_last_transcript(m, write);
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_TRUE(logs.has(log::Level::warn, "Last completed transcription is empty; skipping tray copy."));
}

TEST_F(TrayCopy, DatabaseErrorIsLogged) {
  auto m = make();
  {
    auto db = m.get_connection();
    ASSERT_TRUE(db);
    // Removing the table makes the next query fail. The block gives the connection up before the
    // copy is tried.
    ASSERT_TRUE(db->exec("DROP TABLE transcription_history"));
  }
  LogRecorder logs;
  tray::copy_last_transcript(m, write);
  EXPECT_TRUE(copied.empty());
  // Only the start of the message is compared, as the rest is the database's own wording.
  EXPECT_TRUE(logs.has_containing("Failed to fetch last completed transcription entry: "));
}

}  // namespace
}  // namespace src_tray_menu_test
}  // namespace vorsaline::testing
