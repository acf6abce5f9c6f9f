// libFuzzer target: the input as the preferences tool's MacWhisper export, read and planned over
// the default settings. The plan may only add to the settings' lists, and a second plan over its
// own result adds nothing more.
#include <cstdint>
#include <string_view>

#include "src/macwhisper_import.h"
#include "src/settings/app_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mw = vorsaline::macwhisper_import;
  auto prefs = mw::prefs_from_export(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!prefs || !*prefs) return 0;
  static const auto defaults = vorsaline::settings::get_default_settings();
  auto [planned, summary] = mw::plan_import(defaults, **prefs);
  if (planned.word_replacements.size() != defaults.word_replacements.size() + summary.replacements_added) __builtin_trap();
  if (planned.post_process_prompts.size() != defaults.post_process_prompts.size() + summary.prompts_added.size())
    __builtin_trap();
  if (planned.app_rules.size() != defaults.app_rules.size() + summary.app_rules_added.size()) __builtin_trap();
  auto [again, second] = mw::plan_import(planned, **prefs);
  if (second.replacements_added != 0 || !second.prompts_added.empty() || !second.app_rules_added.empty() ||
      !second.folders_added.empty() || second.sounds || second.history_limit_raised_to || again != planned)
    __builtin_trap();
  (void)mw::to_json(summary).dump();
  return 0;
}
