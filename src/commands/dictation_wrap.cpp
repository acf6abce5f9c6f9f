/*
 * Connects the settings page and the overlay to the dictation wraps and to the running dictation
 * flow. A list arriving from the page is read strictly, checked against the limits, stored, and
 * then announced with an event; a preview is computed from its arguments alone and stores nothing.
 * The commands for the stamp work on the override held by the host, so a flip is visible to the
 * next query. The bodies keep the host alive, but hold the store and the clock by reference, so
 * both must outlive the dispatcher.
 */
#include "src/commands/dictation_wrap.h"

#include <fmt/format.h>

#include "src/actions/dictation_host.h"
#include "src/dictation_wrap.h"
#include "src/ipc/command_table.h"
#include "src/settings/hud_settings.h"
#include "src/settings/records.h"
#include "src/shortcut/setters.h"

namespace vorsaline::commands {
namespace {

using ipc::CommandContext;
using Host = std::shared_ptr<actions::DictationHost>;

// The settings window is shown through the dictation flow's shell.
class HudShell final : public hud_settings::Shell {
 public:
  // Holds a plain reference, so a shell must not outlive the host. It is created on the stack for
  // a single call, during which the command's shared pointer keeps the host alive.
  explicit HudShell(actions::DictationHost& host) : host_(host) {}
  void show_main_window() override { host_.show_main_window(); }
  Status emit(std::string_view event, std::string_view payload) override {
    // The text is wrapped as a JSON string and not parsed, so a payload that looks like JSON still
    // arrives as text.
    host_.emit_event(event, Json(std::string(payload)));
    return {};
  }

 private:
  actions::DictationHost& host_;
};

Json override_json(dictation_wrap::OverrideTextEdit value) { return Json(std::string(dictation_wrap::override_name(value))); }

// The settings' own reader refuses what the dispatcher's type check let through.
template <typename T>
Result<T> read_argument(const CommandContext& c, std::string_view name) {
  // The error names the argument in camel case, as the page writes it, together with the command,
  // so a refused value can be traced from the message alone.
  auto value = settings::read_value<T>(c.arg(name));
  if (!value)
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", ipc::camel_case(name), c.command().name,
                            value.error()));
  return std::move(*value);
}

}  // namespace

Status register_dictation_wrap_commands(ipc::Dispatcher& dispatcher, Host host,
                                        std::shared_ptr<platform::FrontmostApp> frontmost,
                                        settings::SettingsStore& store, const Clock& clock) {
  Status st = dispatcher.register_body(
      "update_dictation_wraps", {"DictationWrap[]"}, "null", [host, &store](const CommandContext& c) -> Result<Json> {
        auto wraps = read_argument<std::vector<settings::DictationWrap>>(c, "wraps");
        if (!wraps) return fail(wraps.error());
        // Checked before storing, so a list beyond the limits leaves the old one in force and
        // sends no event.
        if (auto within = dictation_wrap::check_limits(*wraps); !within) return fail(within.error());
        shortcut::store_setting(store, [&](settings::AppSettings& a) { a.dictation_wraps = std::move(*wraps); });
        // Sent after the store, so that a listener that reads the settings on this event finds the
        // new list.
        host->emit_event("hud-look-changed", Json(nullptr));
        return Json(nullptr);
      });
  // Each registration runs only if the one before it succeeded; after a failure the rest are
  // skipped and that status is what the function returns.
  if (st)
    st = dispatcher.register_body(
      "preview_dictation_wrap", {"DictationWrap", "string", "u32"}, "WrapPreview",
      [&clock](const CommandContext& c) -> Result<Json> {
        auto wrap = read_argument<settings::DictationWrap>(c, "wrap");
        if (!wrap) return fail(wrap.error());
        const auto seconds = c.get<std::uint32_t>("seconds");
        return dictation_wrap::to_json(
            dictation_wrap::preview_dictation_wrap(*wrap, c.get<std::string>("sample"), seconds, clock));
      });
  if (st)
    st = dispatcher.register_body("flip_stamp_for_this_take", {}, "Override", [host](const CommandContext&) -> Result<Json> {
      // Works on the same override that the stamp_override command loads, and answers with its new
      // value. The callback lends the host to the flip for the duration of this call only.
      return override_json(dictation_wrap::flip_stamp(
          host->stamp_override(), host->settings(), host->frontmost_app(),
          [&host](std::string_view event, const Json& payload) { host->emit_event(event, payload); }));
    });
  if (st)
    st = dispatcher.register_body("stamp_override", {}, "Override", [host](const CommandContext&) -> Result<Json> {
      return override_json(host->stamp_override().load());
    });
  if (st)
    st = dispatcher.register_body("stamp_would_apply", {}, "bool", [host](const CommandContext&) -> Result<Json> {
      // One copy of the settings supplies both the list and its switch, so the two belong to the
      // same moment even if the settings change meanwhile.
      const auto settings = host->settings();
      return Json(dictation_wrap::stamp_would_apply(settings.dictation_wraps, settings.dictation_wraps_enabled,
                                                    host->frontmost_app()));
    });
  if (st)
    st = dispatcher.register_body("open_settings_from_hud", {}, "none",
                                  [host, frontmost](const CommandContext&) -> Result<Json> {
                                    HudShell shell(*host);
                                    hud_settings::open_settings_from_hud(*frontmost, shell,
                                                                         host->remembered_front_app());
                                    return Json(nullptr);
                                  });
  return st;
}

}  // namespace vorsaline::commands
