/*
 * Answers the page's requests for facts about the installation and for small direct actions, by
 * registering one body per command with the dispatcher. Each body receives the shared services and
 * the call's context, and answers with JSON or an error text. Members of the services can be
 * empty, so the bodies test them first and either skip the action, give a neutral answer such as
 * null, false or an empty list, or fail with a message. Settings travel through two paths: reads
 * pass a filter that depends on the window asking, and writes go through the settings store before
 * anything else is told.
 */
#include "src/commands/app_info.h"

#include <fmt/format.h>

#include <system_error>

#include "src/base/record_codec.h"
#include "src/base/text.h"
#include "src/frontmost.h"
#include "src/privacy_posture.h"
#include "src/settings/api_keys.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {
namespace {

constexpr std::string_view main_window = "main";
constexpr std::string_view notices_resource = "resources/THIRD-PARTY-NOTICES.txt";
constexpr std::string_view shell_command_name = "vorsaline";

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// The stored key never enters the result, only the fixed mask under the same id. Empty keys are
// left out, so the page can tell "set" from "not set" by whether the id is present: {a: "", b:
// "xyz"} becomes {b: mask}.
Json masked_keys(const settings::SecretMap& keys) {
  Json out = Json::object();
  for (const auto& [id, key] : keys.keys)
    if (!key.empty()) out[id] = settings::key_mask;
  return out;
}

// Asked anew on each call rather than kept, and the lookup's own error is carried behind a prefix
// that the page can show.
Result<std::filesystem::path> data_dir() {
  auto dir = portable::app_data_dir();
  if (!dir) return fail(fmt::format("Failed to get app data directory: {}", dir.error()));
  return *dir;
}

// A missing lookup function and a lookup that finds nothing are treated alike: both end in the
// same error, so callers need only one check.
Result<std::filesystem::path> logs_dir(const AppInfoServices& s) {
  auto dir = s.log_dir ? s.log_dir() : std::nullopt;
  if (!dir) return fail("Failed to get log directory: no home folder");
  return *dir;
}

// `what` is used only in the error texts, so it should read well after "Failed to open". The path
// is turned into a percent-encoded address first, because the opener takes an address and not a
// path; a space or "#" in a folder name would otherwise be misread.
Status open_path(const AppInfoServices& s, const std::filesystem::path& path, std::string_view what) {
  if (!s.open_uri) return fail(fmt::format("Failed to open {}: no desktop shell", what));
  if (auto st = s.open_uri(file_uri(path)); !st) return fail(fmt::format("Failed to open {}: {}", what, st.error()));
  return {};
}

// Bridges the two result types: a Status carries no value, while a command must answer with JSON,
// so success becomes an explicit null and an error keeps its text unchanged.
Result<Json> as_null(Status st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

// Answers with the path only if the command really is there, so the page never shows a path to a
// file that does not exist at the time of the call.
Result<Json> cli_command_path(const AppInfoServices& s) {
  // Without a lookup function the same error path is taken as for a failed lookup, with "unknown"
  // as its reason.
  auto dir = s.executable_dir ? s.executable_dir() : Result<std::filesystem::path>(fail("unknown"));
  if (!dir) return fail(fmt::format("Failed to get resource directory: {}", dir.error()));
  const auto path = *dir / shell_command_name;
  // The overload with an error code keeps a file system error from being thrown; such an error
  // counts as "not a regular file" and gives the message below.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("No shell command in this build");
  return Json(path_text(path));
}

// Three steps in a fixed order: read the level, store it, then apply it to the running filter. An
// unknown level stops before anything is stored. The filter counts the opposite way to the
// enumeration, hence the subtraction: trace has the value 0 and gives 5 - 0 = 5, error has 4 and
// gives 5 - 4 = 1. Reordering or extending the enumeration would change this result.
Result<Json> set_log_level(const AppInfoServices& s, const Json& value) {
  auto level = codec::read_choice<settings::LogLevel>(value);
  if (!level) return fail(level.error());
  // Stored first, so that a level that could not be kept changes nothing.
  if (auto st = settings::update_settings([&](settings::AppSettings& a) { a.log_level = *level; }); !st)
    return fail(st.error());
  // trace 5 ... error 1, the filter every output consults.
  if (s.set_log_filter) s.set_log_filter(static_cast<std::uint8_t>(5 - static_cast<int>(*level)));
  return Json(nullptr);
}

// Replaces the whole list of rules, it does not merge; an empty list therefore removes them all.
Result<Json> update_app_rules(const Json& value) {
  std::vector<settings::AppRule> rules;
  // Every rule is read before the store is touched, so one malformed entry refuses the whole
  // request and leaves the stored rules as they were.
  for (const auto& item : value) {
    auto rule = codec::read_record<settings::AppRule>(item);
    if (!rule) return fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  if (auto st = settings::update_settings([&](settings::AppSettings& a) { a.app_rules = std::move(rules); }); !st)
    return fail(st.error());
  return Json(nullptr);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  // The byte must be unsigned: as a signed char, 0xC3 would be negative and would not format as
  // the two hex digits "C3".
  for (unsigned char c : path.native()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Json settings_for_window(const settings::AppSettings& settings, std::string_view window_label) {
  // The complete record is built first and the two key fields are then overwritten without
  // condition, so whatever the conversion wrote there does not reach a window. A further field
  // that holds keys would need its own line here.
  Json out = settings::app_settings_to_value(settings);
  // The comparison is exact, and an unknown or empty label falls on the restrictive side with
  // empty maps.
  const bool main = window_label == main_window;
  out["transcription_api_keys"] = main ? masked_keys(settings.transcription_api_keys) : Json::object();
  out["post_process_api_keys"] = main ? masked_keys(settings.post_process_api_keys) : Json::object();
  return out;
}

Status register_app_info_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<AppInfoServices> services) {
  using ipc::CommandContext;
  // Adapts a body that wants the services to the dispatcher's signature, which passes only the
  // context. Each registered closure holds its own shared pointer, so the services live as long as
  // the commands do; the pointer is dereferenced unchecked and must not be null.
  const auto add = [&](std::string_view name, std::vector<std::string_view> params, std::string_view result,
                       std::function<Result<Json>(const AppInfoServices&, const CommandContext&)> body) {
    return dispatcher.register_body(name, std::move(params), result,
                                    [services, body = std::move(body)](const CommandContext& c) { return body(*services, c); });
  };
  // One cache, owned by the icon command's closure, so icons found in one call can serve later
  // calls; creating it inside the body would start empty every time.
  auto icons = std::make_shared<frontmost::IconCache>();
  // The array's initialisers run in order and all of them run, so a failed registration does not
  // keep the later ones from being tried. The loop at the end then reports the first failure.
  const Status steps[] = {
      add("trigger_update_check", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            // The event goes out only if checks are not disabled and there is a sink. The answer
            // is null in each case, so the caller cannot tell from it whether a check was started.
            if (!(s.updater_disabled && s.updater_disabled()) && s.events) s.events->emit("check-for-updates", nullptr);
            return Json(nullptr);
          }),
      add("show_main_window_command", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            // Calling an empty std::function throws, hence the test; without the function the
            // command does nothing and still succeeds.
            if (s.show_main_window) s.show_main_window();
            return Json(nullptr);
          }),
      add("cancel_operation", {}, "none",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            if (s.cancel_operation) s.cancel_operation();
            return Json(nullptr);
          }),
      add("get_app_dir_path", {}, "string",
          [](const AppInfoServices&, const CommandContext&) -> Result<Json> {
            auto dir = data_dir();
            if (!dir) return fail(dir.error());
            return Json(path_text(*dir));
          }),
      add("get_cli_command_path", {}, "string",
          [](const AppInfoServices& s, const CommandContext&) { return cli_command_path(s); }),
      add("get_app_settings", {}, "AppSettings",
          [](const AppInfoServices&, const CommandContext& c) -> Result<Json> {
            return settings_for_window(settings::get_settings(), c.origin().window_label);
          }),
      add("get_privacy_posture", {}, "PrivacyPosture",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto stored = settings::get_settings();
            // The summary is made from the settings as the engine switch says they apply, which
            // may differ from the stored ones. Only one branch of the conditional runs, so moving
            // `stored` in both is sound.
            auto effective = s.engine_switch ? s.engine_switch->effective_settings(std::move(stored)) : std::move(stored);
            return privacy_posture::to_json(privacy_posture::privacy_posture(effective));
          }),
      add("get_default_settings", {}, "AppSettings",
          [](const AppInfoServices&, const CommandContext& c) -> Result<Json> {
            // Defaults take the same route as stored settings, so both answers have the same shape
            // and the same treatment of key fields.
            return settings_for_window(settings::get_default_settings(), c.origin().window_label);
          }),
      add("get_log_dir_path", {}, "string",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto dir = logs_dir(s);
            if (!dir) return fail(dir.error());
            return Json(path_text(*dir));
          }),
      add("set_log_level", {"LogLevel"}, "null",
          [](const AppInfoServices& s, const CommandContext& c) { return set_log_level(s, c.arg("level")); }),
      add("open_recordings_folder", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto dir = data_dir();
            if (!dir) return fail(dir.error());
            // The folder's existence is not checked here; whether a missing one is an error
            // depends on the opener's answer.
            return as_null(open_path(s, *dir / "recordings", "recordings folder"));
          }),
      add("open_log_dir", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto dir = logs_dir(s);
            if (!dir) return fail(dir.error());
            return as_null(open_path(s, *dir, "log directory"));
          }),
      add("open_app_data_dir", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto dir = data_dir();
            if (!dir) return fail(dir.error());
            return as_null(open_path(s, *dir, "app data directory"));
          }),
      add("open_third_party_notices", {}, "null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            auto path = s.resolve_resource ? s.resolve_resource(std::string(notices_resource))
                                           : Result<std::filesystem::path>(fail("no resource folder"));
            if (!path) return fail(fmt::format("Failed to find the notices: {}", path.error()));
            return as_null(open_path(s, *path, "the notices"));
          }),
      add("is_portable", {}, "bool",
          [](const AppInfoServices&, const CommandContext&) -> Result<Json> {
            return Json(portable::portable_data_dir().has_value());
          }),
      add("is_update_checks_locked", {}, "bool",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            // Without the function the answer is false, which agrees with trigger_update_check:
            // there, too, a missing function does not block the check.
            return Json(s.updater_disabled && s.updater_disabled());
          }),
      add("get_dictation_key_conflicts", {}, "DictationKeyClaim[]",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            Json out = Json::array();
            for (const auto& claim : key_conflicts::dictation_key_conflicts(settings::get_settings(), s.claim_sources))
              out.push_back(key_conflicts::to_json(claim));
            return out;
          }),
      add("is_laptop", {}, "bool",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            return Json(key_conflicts::is_laptop(s.power_supply_root));
          }),
      add("list_running_apps", {}, "FrontApp[]",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            Json out = Json::array();
            // Without a source of running applications the answer is an empty array and not null,
            // so the page can always iterate over it.
            if (s.running_apps)
              for (const auto& app : frontmost::list_running_apps(*s.running_apps)) out.push_back(frontmost::to_json(app));
            return out;
          }),
      add("get_frontmost_app", {}, "FrontApp | null",
          [](const AppInfoServices& s, const CommandContext&) -> Result<Json> {
            // The list of running applications is an optional helper here: the raw pointer may be
            // null, while a missing `frontmost` means no answer at all.
            auto app = s.frontmost ? frontmost::frontmost_app(*s.frontmost, s.running_apps.get()) : std::nullopt;
            return app ? frontmost::to_json(*app) : Json(nullptr);
          }),
      add("get_app_icon", {"string"}, "string | null",
          [icons](const AppInfoServices& s, const CommandContext& c) -> Result<Json> {
            // Null covers both a missing source and an application for which no icon was found.
            auto url = s.running_apps ? icons->get_app_icon(*s.running_apps, c.get<std::string>("bundle_id"))
                                      : std::nullopt;
            return url ? Json(*url) : Json(nullptr);
          }),
      add("update_app_rules", {"AppRule[]"}, "null",
          [](const AppInfoServices&, const CommandContext& c) { return update_app_rules(c.arg("rules")); }),
  };
  for (const auto& step : steps)
    if (!step) return step;
  return {};
}

}  // namespace vorsaline::commands
