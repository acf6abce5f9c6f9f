/*
 * Exposes the shortcut functions to the page as named commands. Each entry gives the dispatcher a
 * name, parameter types, a result type and a body that reads its arguments by name from the call's
 * context and forwards to the matching function. Functions that yield only a status or nothing
 * answer JSON null on success.
 */
#include "src/shortcut/commands.h"

#include "src/shortcut/bindings.h"
#include "src/shortcut/keffa_keys.h"

namespace vorsaline::shortcut {
namespace {

// Turns a bare status into a command answer: an error keeps its text, and success becomes null.
Result<Json> as_null(Status status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

}  // namespace

Status register_shortcut_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<ShortcutApp> app) {
  using ipc::CommandContext;
  const auto add = [&](std::string_view name, std::vector<std::string_view> params, std::string_view result,
                       std::function<Result<Json>(ShortcutApp&, const CommandContext&)> body) -> Status {
    // The stored body holds its own copy of the shared pointer, so the application object lives at
    // least as long as the registered commands.
    return dispatcher.register_body(name, std::move(params), result,
                                    [app, body = std::move(body)](const CommandContext& ctx) { return body(*app, ctx); });
  };
  // The array is filled in order before any result is looked at, so one failed registration does
  // not stop the later ones; the loop below returns the first error.
  const Status steps[] = {
      add("change_binding", {"string", "string"}, "BindingResponse",
          [](ShortcutApp& a, const CommandContext& c) {
            return change_binding(a, c.get<std::string>("id"), c.get<std::string>("binding"));
          }),
      add("suspend_all_bindings", {}, "null",
          [](ShortcutApp& a, const CommandContext&) -> Result<Json> {
            suspend_all_shortcuts(a);
            return Json(nullptr);
          }),
      add("resume_all_bindings", {}, "null",
          [](ShortcutApp& a, const CommandContext&) -> Result<Json> {
            resume_all_shortcuts(a);
            return Json(nullptr);
          }),
      add("start_keffa_keys_recording", {"string"}, "null",
          [](ShortcutApp& a, const CommandContext& c) {
            return as_null(start_keffa_keys_recording(a, c.get<std::string>("binding_id")));
          }),
      add("stop_keffa_keys_recording", {}, "null",
          [](ShortcutApp& a, const CommandContext&) { return as_null(stop_keffa_keys_recording(a)); }),
      add("change_keyboard_implementation_setting", {"string"}, "ImplementationChangeResult",
          [](ShortcutApp& a, const CommandContext& c) {
            return change_keyboard_implementation_setting(a, c.get<std::string>("implementation"));
          }),
      add("get_keyboard_implementation", {}, "string",
          [](ShortcutApp& a, const CommandContext&) -> Result<Json> { return Json(get_keyboard_implementation(a)); }),
      add("initialize_shortcuts", {}, "null",
          [](ShortcutApp& a, const CommandContext&) { return as_null(initialize_shortcuts(a)); }),
  };
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

}  // namespace vorsaline::shortcut
