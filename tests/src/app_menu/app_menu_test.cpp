// The settings window's menu bar from the page's payload, and the clicks the menu handler acts on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/app_menu/app_menu.h"
#include "tests/src/managers/history/history_fixture.h"

namespace vorsaline::testing {
namespace src_app_menu_test {
namespace {

using platform::MenuItem;
using platform::MenuRole;

// The View menu's entries as "id chord" lines.
std::vector<std::string> view_lines(const platform::Menu& bar) {
  std::vector<std::string> out;
  // The View menu is the third entry of the bar, and at() throws on a shorter bar instead of
  // reading past its end. A separator becomes "-", so it keeps its place in the positions the
  // tests check.
  for (const auto& item : bar.at(2).items)
    out.push_back(item.kind == MenuItem::Kind::separator ? "-" : fmt::format("{} {}", item.id, item.accelerator));
  return out;
}

// Sections are numbered from 1, so "s9" is the ninth and pairs with the chord <Control>9. With n
// of 0 the list is empty.
std::vector<app_menu::SectionItem> sections(int n) {
  std::vector<app_menu::SectionItem> out;
  for (int i = 1; i <= n; ++i) out.push_back({fmt::format("s{}", i), fmt::format("Section {}", i)});
  return out;
}

TEST(AppMenu, ViewMenuListsTheFirstNineSections) {
  const auto strings = app_menu::default_menu_strings();
  // Without sections the search entry stands alone, with no separator left dangling after it.
  EXPECT_EQ(view_lines(app_menu::app_menu_model({}, strings, false)), std::vector<std::string>{"menu_search <Control>k"});
  auto nine = view_lines(app_menu::app_menu_model(sections(9), strings, false));
  // Search, one separator and nine sections make 1 + 1 + 9 = 11 lines, so section n sits at index
  // n + 1 and s9 at index 10.
  ASSERT_EQ(nine.size(), 11u);
  EXPECT_EQ(nine[1], "-");
  EXPECT_EQ(nine[10], "menu_go:s9 <Control>9");
  // A tenth section gets no entry at all: the menu equals the one for nine sections, since the
  // digit chords end at 9.
  auto ten = view_lines(app_menu::app_menu_model(sections(10), strings, false));
  EXPECT_EQ(ten, nine);
  // The page owns these chords; the menu only shows them.
  const auto menus = app_menu::app_menu_model(sections(3), strings, false);
  // Separators carry no chord, so only the search entry and the three sections are checked.
  for (const auto& item : menus.at(2).items)
    if (item.kind != MenuItem::Kind::separator) {
      EXPECT_TRUE(item.accelerator_label_only) << item.id;
    }
}

TEST(AppMenu, ApplicationMenuAndStandardEntries) {
  auto bar = app_menu::app_menu_model({}, app_menu::default_menu_strings(), false);
  // The tests rely on the order of the bar: application, edit, view, window, help. view_lines
  // counts on the View menu being at index 2.
  ASSERT_EQ(bar.size(), 5u);
  const auto& app = bar[0].items;
  EXPECT_EQ(bar[0].text, "Vorsaline");
  std::vector<std::string> lines;
  // Entries such as About and Quit have no id and are listed by their text; the others are listed
  // by the id that handle_menu_event receives on a click.
  for (const auto& item : app) lines.push_back(item.kind == MenuItem::Kind::separator ? "-" : item.id.empty() ? item.text : item.id);
  EXPECT_EQ(lines, (std::vector<std::string>{"About Vorsaline", "-", "menu_check_updates", "-", "menu_settings", "-",
                                             "Quit Vorsaline"}));
  EXPECT_EQ(app[0].role, MenuRole::about);
  EXPECT_EQ(app[4].accelerator, "<Control>comma");
  // Unlike the chords of the View menu, those for settings and quit are not marked as labels only.
  EXPECT_FALSE(app[4].accelerator_label_only);
  EXPECT_EQ(app[6].role, MenuRole::quit);
  EXPECT_EQ(app[6].accelerator, "<Control>q");
  EXPECT_FALSE(app[6].accelerator_label_only);
  std::vector<MenuRole> edit, window;
  // Roles alone are compared here, so an item without a standard role shows up as none; there is
  // one in third place in both menus.
  for (const auto& i : bar[1].items) edit.push_back(i.role);
  for (const auto& i : bar[3].items) window.push_back(i.role);
  EXPECT_EQ(edit, (std::vector<MenuRole>{MenuRole::undo, MenuRole::redo, MenuRole::none, MenuRole::cut, MenuRole::copy,
                                         MenuRole::paste, MenuRole::select_all}));
  EXPECT_EQ(window, (std::vector<MenuRole>{MenuRole::minimize, MenuRole::zoom, MenuRole::none, MenuRole::close_window}));
  EXPECT_EQ(bar[4].items.at(0).id, "menu_help");

  // With the last argument true, the update entry and one separator disappear: 7 - 2 = 5 items,
  // and settings moves up from index 4 to index 2.
  auto without = app_menu::app_menu_model({}, app_menu::default_menu_strings(), true);
  EXPECT_EQ(without[0].items.size(), 5u);
  EXPECT_EQ(without[0].items[2].id, "menu_settings");
}

TEST(AppMenu, PayloadParsing) {
  // A payload without "strings" is valid and leaves every menu text at its default.
  auto only_sections = app_menu::parse_menu_payload(R"({"sections":[{"id":"general","label":"Allgemein"}]})");
  ASSERT_TRUE(only_sections) << only_sections.error();
  EXPECT_EQ(only_sections->sections, (std::vector<app_menu::SectionItem>{{"general", "Allgemein"}}));
  EXPECT_EQ(only_sections->strings, app_menu::default_menu_strings());

  // Strings are merged key by key: the two given texts replace their defaults, while "zoom" keeps
  // "Zoom". The unknown key "other" is ignored, and absent sections give an empty list.
  auto no_zoom = app_menu::parse_menu_payload(R"({"strings":{"edit":"Bearbeiten","quit":"Beenden"},"other":1})");
  ASSERT_TRUE(no_zoom);
  EXPECT_EQ(no_zoom->strings.edit, "Bearbeiten");
  EXPECT_EQ(no_zoom->strings.quit, "Beenden");
  EXPECT_EQ(no_zoom->strings.zoom, "Zoom");
  EXPECT_TRUE(no_zoom->sections.empty());

  // An absent field is accepted, but a present one of the wrong type refuses the whole payload, as
  // do text that isn't JSON and a top level that isn't an object.
  for (const char* bad : {"not json", "[]", R"({"sections":[{"id":"a","label":3}]})", R"({"sections":{}})",
                          R"({"strings":{"zoom":false}})"})
    EXPECT_FALSE(app_menu::parse_menu_payload(bad)) << bad;
}

TEST(AppMenu, ClicksReachTheirActions) {
  std::vector<std::string> calls;
  // The outer optional tells whether save_microphone ran at all; the inner one is the device it
  // was given, empty for the system default.
  std::optional<std::optional<std::string>> saved;
  app_menu::MenuActions a;
  a.show_main_window = [&] { calls.push_back("show"); };
  a.emit = [&](std::string_view event, const Json& payload) { calls.push_back(fmt::format("{} {}", event, payload.dump())); };
  // The device goes into `saved` and not into `calls`, so the mic_pick row below lists only the
  // reopening and the event.
  a.save_microphone = [&](std::optional<std::string> device) -> Status {
    saved = device;
    return {};
  };
  a.reopen_microphone_when_idle = [&] { calls.push_back("reopen"); };
  a.apply_switch = [&](const engine_switch::Engine& e) { calls.push_back("switch " + engine_switch::engine_key(e)); };
  struct Case {
    std::string_view id;
    bool updater_disabled;
    std::vector<std::string> expected;
  };
  // Order matters in the expected lists: the window is shown before the event is emitted. Only the
  // prefix up to the first colon is cut from an id, so "engine_pick:local:parakeet" yields the
  // engine "local:parakeet". An empty list means that none of the recorded actions ran, as for an
  // unknown engine, or for the update check once the updater is disabled.
  const Case cases[] = {
      {"menu_search", false, {"show", "menu-open-search null"}},
      {"menu_help", false, {"show", R"(menu-navigate "about")"}},
      {"menu_settings", false, {"show", R"(menu-navigate "general")"}},
      {"mic_settings", false, {"show", R"(menu-navigate "general")"}},
      {"engine_settings", false, {"show", R"(menu-navigate "models")"}},
      {"menu_go:history", false, {"show", R"(menu-navigate "history")"}},
      {"menu_check_updates", false, {"show", "check-for-updates null"}},
      {"menu_check_updates", true, {}},
      {"engine_pick:local:parakeet", false, {"switch local:parakeet"}},
      {"engine_pick:nonsense", false, {}},
      {"mic_pick:USB Mic", false, {"reopen", "microphone-changed null"}},
      {"quit", false, {}},
      {"copy_last_transcript", false, {}},
  };
  // `calls` is cleared for each row but `saved` is not, so the device from the mic_pick row is
  // still there after the loop.
  for (const auto& c : cases) {
    calls.clear();
    a.updater_disabled = c.updater_disabled;
    app_menu::handle_menu_event(a, c.id);
    EXPECT_EQ(calls, c.expected) << c.id;
  }
  EXPECT_EQ(saved, std::optional<std::optional<std::string>>(std::string("USB Mic")));

  LogRecorder logs;
  app_menu::handle_menu_event(a, "mic_pick:default");
  // std::in_place builds a filled outer optional around an empty inner one: the save did run, with
  // no device. A bare std::nullopt would mean that it never ran.
  EXPECT_EQ(saved, std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_TRUE(logs.has(log::Level::info, "[engine-switch] microphone set to default"));
  // The table showed that this id switches nothing; here the click must also leave a warning that
  // names the id.
  app_menu::handle_menu_event(a, "engine_pick:nonsense");
  EXPECT_TRUE(logs.has(log::Level::warn, "[engine-switch] menu id engine_pick:nonsense names no engine"));
}

}  // namespace
}  // namespace src_app_menu_test
}  // namespace vorsaline::testing
