/*
 * Answers the preview and the apply of a MacWhisper import. Both read that program's preferences
 * and let plan_import work out the changed settings and a summary of them. The preview keeps only
 * the summary, while the apply plans again inside the store's update and writes the result. The
 * registered commands turn the summary into JSON.
 */
#include "src/commands/macwhisper.h"

#include "src/base/logging.h"

namespace vorsaline::commands {
namespace {

constexpr std::string_view kMacWhisperTarget = "keffa_app_lib::commands::macwhisper";

// The settings window reads the answer by member name.
Json as_answer(const macwhisper_import::ImportSummary& summary) { return Json::parse(to_json(summary).dump()); }

}  // namespace

Result<macwhisper_import::ImportSummary> preview_macwhisper_import(settings::SettingsStore& store, const MaybeTool& tool) {
  auto prefs = macwhisper_import::read_macwhisper_prefs(tool);
  if (!prefs) return fail(prefs.error());
  // Finding no preferences is not a failure: the answer is an empty summary, which adds nothing.
  if (!*prefs) return macwhisper_import::ImportSummary{};
  return macwhisper_import::plan_import(store.get(), **prefs).second;
}

Result<macwhisper_import::ImportSummary> apply_macwhisper_import(settings::SettingsStore& store, const MaybeTool& tool) {
  auto prefs = macwhisper_import::read_macwhisper_prefs(tool);
  if (!prefs) return fail(prefs.error());
  if (!*prefs) return macwhisper_import::ImportSummary{};
  // Planned and written under the settings lock, so a setting changed meanwhile is not lost.
  macwhisper_import::ImportSummary summary;
  auto stored = store.update_if([&](settings::AppSettings& s) {
    auto [planned, planned_summary] = macwhisper_import::plan_import(s, **prefs);
    summary = std::move(planned_summary);
    // Returning false tells the store that there is nothing to write. The summary was set before
    // this, so the caller still gets it.
    if (!changes_settings(summary)) return false;
    s = std::move(planned);
    return true;
  });
  if (!stored) log::warn(kMacWhisperTarget, "the imported settings could not all be stored: {}", stored.error());
  log::info(kMacWhisperTarget, "macwhisper import: {} replacements, {} prompts, {} app rules, {} folders", summary.replacements_added,
            summary.prompts_added.size(), summary.app_rules_added.size(), summary.folders_added.size());
  return summary;
}

Status register_macwhisper_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store, MaybeTool tool) {
  using Ctx = ipc::CommandContext;
  // The bodies hold the store by reference, so it must outlive them; each has its own copy of the
  // tool.
  Status st = dispatcher.register_body("preview_macwhisper_import", {}, "ImportSummary", [&store, tool](const Ctx&) -> Result<Json> {
    auto summary = preview_macwhisper_import(store, tool);
    if (!summary) return fail(summary.error());
    return as_answer(*summary);
  });
  if (st)
    st = dispatcher.register_body("apply_macwhisper_import", {}, "ImportSummary", [&store, tool](const Ctx&) -> Result<Json> {
      auto summary = apply_macwhisper_import(store, tool);
      if (!summary) return fail(summary.error());
      return as_answer(*summary);
    });
  return st;
}

}  // namespace vorsaline::commands
