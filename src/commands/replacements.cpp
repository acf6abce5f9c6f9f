/*
 * Registers the commands that export and import the find-and-replace list and switch the technical
 * words. Export and import work on a copy of the list from the settings, so file work happens
 * outside the settings update; only newly imported rows are then written back.
 */
#include "src/commands/replacements.h"

#include "src/audio_toolkit/text/replacements_file.h"
#include "src/base/logging.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {
Status register_replacements_commands(ipc::Dispatcher& dispatcher) {
  using Ctx = ipc::CommandContext;
  Status st = dispatcher.register_body("export_replacements", {"string"}, "u32", [](const Ctx& c) -> Result<Json> {
    auto list = settings::get_settings().word_replacements;
    // The count in the answer comes from the writer, while the log line gives the length of the
    // list.
    auto written = replacements_file::export_replacements(c.get<std::string>("path"), list);
    if (!written) return fail(written.error());
    log::info(replacements_file::kTarget, "replacements export: {} rules", list.size());
    return Json(*written);
  });
  if (st)
    st = dispatcher.register_body("import_replacements", {"string"}, "ReplacementsImport", [](const Ctx& c) -> Result<Json> {
      // This is a copy: the import compares the file with it and extends it, and the stored list
      // is not touched yet.
      auto list = settings::get_settings().word_replacements;
      auto counts = replacements_file::import_replacements(c.get<std::string>("path"), list);
      if (!counts) return fail(counts.error());
      // With nothing new the settings are not written. Otherwise the new rows are the tail of the
      // copy: 10 rows before and 3 added make 13, and the last 3 are taken.
      if (counts->added > 0) {
        // Only the new rows are appended, to the list as it is now, so a change made meanwhile stays.
        std::vector<settings::WordReplacement> added(list.end() - counts->added, list.end());
        auto stored = settings::update_settings([&](settings::AppSettings& s) {
          s.word_replacements.insert(s.word_replacements.end(), added.begin(), added.end());
        });
        if (!stored) log::warn(replacements_file::kTarget, "[replacements] the imported rows could not be stored: {}", stored.error());
      }
      log::info(replacements_file::kTarget, "replacements import: {} added, {} already here, {} skipped", counts->added,
                counts->already_here, counts->skipped);
      return Json::parse(replacements_file::to_json(*counts).dump());
    });
  if (st)
    st = dispatcher.register_body("change_technical_words_enabled_setting", {"bool"}, "none", [](const Ctx& c) -> Result<Json> {
      bool enabled = c.get<bool>("enabled");
      // Only this one member is set inside the update, so other settings keep their stored values.
      auto stored = settings::update_settings([&](settings::AppSettings& s) { s.technical_words_enabled = enabled; });
      if (!stored) {
        log::warn(replacements_file::kTarget, "[replacements] the technical-words switch could not be stored: {}",
                  stored.error());
      }
      return Json(nullptr);
    });
  return st;
}

}  // namespace vorsaline::commands
