/*
 * Connects front-end commands to the transcription manager and turns its answers into JSON.
 * Registration first places the manager in the dispatcher's state, then adds the bodies one by one
 * and stops at the first that is refused. The bodies that use the manager each hold a shared
 * pointer to it, so it lives at least as long as they do.
 */
#include "src/commands/transcription.h"

#include "src/base/record_codec.h"
#include "src/managers/transcription/devices.h"
#include "src/settings/choices.h"

namespace vorsaline::commands {

Json model_load_status(const managers::TranscriptionManager& transcription) {
  const bool loaded = transcription.is_model_loaded();
  auto current = transcription.get_current_model();
  // The key is present even with no current model; its value is then null.
  return Json{{"is_loaded", loaded}, {"current_model", current ? Json(*current) : Json(nullptr)}};
}

Status set_model_unload_timeout(const managers::TranscriptionManager& transcription, const Json& timeout) {
  // A value that names no policy fails here, before the settings are touched.
  auto policy = codec::read_choice<settings::ModelUnloadTimeout>(timeout);
  if (!policy) return fail(policy.error());
  transcription.model_manager()->update_settings(
      [&](settings::AppSettings& s) { s.model_unload_timeout = *policy; });
  return {};
}

Status register_transcription_commands(ipc::Dispatcher& dispatcher,
                                       std::shared_ptr<managers::TranscriptionManager> transcription) {
  dispatcher.state().manage("transcriptionManager", transcription);
  // A failure returns at once; bodies registered earlier are not withdrawn here.
  if (auto st = dispatcher.register_body("set_model_unload_timeout", {"ModelUnloadTimeout"}, "none",
                                         [transcription](const ipc::CommandContext& ctx) -> Result<Json> {
                                           // The body only unwraps the argument; checking it is
                                           // left to set_model_unload_timeout, whose error text is
                                           // passed on unchanged.
                                           if (auto st = set_model_unload_timeout(*transcription, ctx.arg("timeout"));
                                               !st)
                                             return fail(st.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body(
          "get_model_load_status", {}, "ModelLoadStatus",
          [transcription](const ipc::CommandContext&) -> Result<Json> { return model_load_status(*transcription); });
      !st)
    return st;
  // An asynchronous command: its body runs on a worker, which may wait for the first enumeration.
  if (auto st = dispatcher.register_body("get_available_accelerators", {}, "AvailableAccelerators",
                                         [](const ipc::CommandContext&) -> Result<Json> {
                                           // Going through text turns what to_json gives into the
                                           // Json type a command body returns.
                                           return Json::parse(to_json(managers::build_accelerator_options()).dump());
                                         });
      !st)
    return st;
  return dispatcher.register_body("unload_model_manually", {}, "null",
                                  [transcription](const ipc::CommandContext&) -> Result<Json> {
                                    // Whatever was loaded, the answer is the same.
                                    (void)transcription->unload_model();
                                    return Json(nullptr);
                                  });
}

}  // namespace vorsaline::commands
