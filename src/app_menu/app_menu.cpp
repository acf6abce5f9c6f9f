/*
 * Turns the page's JSON into section and label texts, builds the menu bar from them, and maps a
 * clicked item's id back to an action. The ids tie the last two steps together: the builder writes
 * ids such as "menu_go:" plus a section id, and the handler matches the same texts, so both must
 * change together. No state is kept here; clicks act through the callbacks in MenuActions, and an
 * unset callback is skipped.
 */
#include "src/app_menu/app_menu.h"

#include <fmt/format.h>

#include "src/base/logging.h"

namespace vorsaline::app_menu {
namespace {

using platform::MenuItem;
using platform::MenuRole;

constexpr std::string_view kSwitchTarget = "keffa_app_lib::engine_switch";

// Takes the item by value and returns it, so a factory call can be wrapped right inside a menu's
// initializer list.
MenuItem with_chord(MenuItem item, std::string chord, bool label_only) {
  item.accelerator = std::move(chord);
  item.accelerator_label_only = label_only;
  return item;
}

}  // namespace

MenuStrings default_menu_strings() { return {}; }

// The first bad value ends parsing with an error, and what was read so far is dropped. Keys it
// does not know are ignored.
Result<MenuPayload> parse_menu_payload(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("the payload is not an object");
  MenuPayload payload;
  // An explicit null is treated like a missing key, here and for `strings`.
  if (auto it = json->find("sections"); it != json->end() && !it->is_null()) {
    if (!it->is_array()) return fail("`sections` is not a list");
    for (const auto& s : *it) {
      if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || !s.contains("label") || !s["label"].is_string())
        return fail("a section needs the texts `id` and `label`");
      payload.sections.push_back({s["id"].get<std::string>(), s["label"].get<std::string>()});
    }
  }
  if (auto it = json->find("strings"); it != json->end() && !it->is_null()) {
    if (!it->is_object()) return fail("`strings` is not an object");
    MenuStrings& m = payload.strings;
    // Pairs each JSON key with the address of its field in the payload, which already holds the
    // default. A new text needs a row here, or the page's translation of it is ignored.
    const std::pair<const char*, std::string*> keys[] = {
        {"about", &m.about}, {"check_updates", &m.check_updates}, {"settings", &m.settings},
        {"services", &m.services}, {"hide", &m.hide}, {"hide_others", &m.hide_others},
        {"show_all", &m.show_all}, {"quit", &m.quit}, {"edit", &m.edit}, {"undo", &m.undo},
        {"redo", &m.redo}, {"cut", &m.cut}, {"copy", &m.copy}, {"paste", &m.paste},
        {"select_all", &m.select_all}, {"view", &m.view}, {"search", &m.search}, {"window", &m.window},
        {"minimize", &m.minimize}, {"zoom", &m.zoom}, {"close", &m.close}, {"help", &m.help},
        {"help_item", &m.help_item}};
    for (auto [key, field] : keys) {
      auto v = it->find(key);
      if (v == it->end()) continue;
      // Unlike a null `strings`, a null for a single key is an error; an empty text is accepted
      // and replaces the default.
      if (!v->is_string()) return fail(fmt::format("`strings.{}` is not a text", key));
      *field = v->get<std::string>();
    }
  }
  return payload;
}

platform::Menu app_menu_model(const std::vector<SectionItem>& sections, const MenuStrings& s, bool updater_disabled) {
  platform::Menu app{MenuItem::standard(MenuRole::about, s.about), MenuItem::separator()};
  // The separator goes in together with its item, so leaving the item out does not put two
  // separators in a row.
  if (!updater_disabled) {
    app.push_back(MenuItem::action("menu_check_updates", s.check_updates));
    app.push_back(MenuItem::separator());
  }
  app.push_back(with_chord(MenuItem::action("menu_settings", s.settings), "<Control>comma", false));
  app.push_back(MenuItem::separator());
  app.push_back(with_chord(MenuItem::standard(MenuRole::quit, s.quit), "<Control>q", false));

  platform::Menu edit{MenuItem::standard(MenuRole::undo, s.undo),   MenuItem::standard(MenuRole::redo, s.redo),
                      MenuItem::separator(),                        MenuItem::standard(MenuRole::cut, s.cut),
                      MenuItem::standard(MenuRole::copy, s.copy),   MenuItem::standard(MenuRole::paste, s.paste),
                      MenuItem::standard(MenuRole::select_all, s.select_all)};

  // The page owns Ctrl+K and Ctrl+1..9; the menu only shows them.
  platform::Menu view{with_chord(MenuItem::action("menu_search", s.search), "<Control>k", true)};
  if (!sections.empty()) view.push_back(MenuItem::separator());
  // Sections past the ninth get no entry, since the chords use the single digits 1 to 9. The first
  // section, at i = 0, shows Ctrl+1.
  for (std::size_t i = 0; i < sections.size() && i < 9; ++i)
    view.push_back(with_chord(MenuItem::action("menu_go:" + sections[i].id, sections[i].label),
                              fmt::format("<Control>{}", i + 1), true));

  platform::Menu window{MenuItem::standard(MenuRole::minimize, s.minimize), MenuItem::standard(MenuRole::zoom, s.zoom),
                        MenuItem::separator(), MenuItem::standard(MenuRole::close_window, s.close)};
  platform::Menu help{MenuItem::action("menu_help", s.help_item)};

  return {MenuItem::submenu("", "Vorsaline", std::move(app)), MenuItem::submenu("", s.edit, std::move(edit)),
          MenuItem::submenu("", s.view, std::move(view)), MenuItem::submenu("", s.window, std::move(window)),
          MenuItem::submenu("", s.help, std::move(help))};
}

void handle_menu_event(const MenuActions& a, std::string_view id) {
  // Shows the window before emitting, so the page is asked to navigate once its window has been
  // called up.
  auto navigate = [&](std::string_view section) {
    if (a.show_main_window) a.show_main_window();
    if (a.emit) a.emit("menu-navigate", Json(std::string(section)));
  };
  if (id == "menu_search") {
    if (a.show_main_window) a.show_main_window();
    if (a.emit) a.emit("menu-open-search", Json(nullptr));
  } else if (id == "menu_help") {
    navigate("about");
  } else if (id == "menu_settings" || id == "mic_settings") {
    navigate("general");
  } else if (id == "menu_check_updates") {
    // The menu already leaves this entry out when the updater is disabled; the check here also
    // stops the id if it arrives some other way.
    if (a.updater_disabled) return;
    if (a.show_main_window) a.show_main_window();
    if (a.emit) a.emit("check-for-updates", Json(nullptr));
  } else if (id.starts_with("menu_go:")) {
    // 8 is the length of "menu_go:", so "menu_go:models" navigates to "models". The 9 and 12
    // further down are likewise the lengths of their prefixes.
    navigate(id.substr(8));
  } else if (id.starts_with("mic_pick:")) {
    std::string name(id.substr(9));
    std::optional<std::string> device;
    // The word "default" stands for no chosen device, which is stored as none.
    if (name != "default") device = name;
    if (a.save_microphone) {
      if (auto st = a.save_microphone(device); !st)
        log::error(kSwitchTarget, "[engine-switch] could not save the microphone: {}", st.error());
    }
    log::info(kSwitchTarget, "[engine-switch] microphone set to {}", name);
    if (a.reopen_microphone_when_idle) a.reopen_microphone_when_idle();
    if (a.emit) a.emit("microphone-changed", Json(nullptr));
  } else if (id == "engine_settings") {
    navigate("models");
  } else if (id.starts_with("engine_pick:")) {
    // The key comes from a menu id and may name no engine; then the id is logged and no switch is
    // applied.
    auto engine = engine_switch::parse_engine_key(id.substr(12));
    if (!engine) {
      log::warn(kSwitchTarget, "[engine-switch] menu id {} names no engine", id);
      return;
    }
    if (a.apply_switch) a.apply_switch(*engine);
  }
}

}  // namespace vorsaline::app_menu
