/*
 * Carries out the front end's model commands: listing, rescanning, downloading, deleting and
 * selecting models, and telling which one is current. The free functions do the work on the
 * managers they are given; the registration at the end wraps them in handlers that read the
 * arguments, pass a failure on as the command's error and answer null on success. Handlers find
 * the model manager in the dispatcher's state under one key, but capture the transcription manager
 * directly. The stored selected model links the operations: activating a model writes it, deleting
 * that model clears it, and a failed load puts the earlier one back.
 */
#include "src/commands/models.h"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/managers/model/download_verification.h"
#include "src/managers/model/hub_download_task.h"
#include "src/managers/model/model_download.h"

namespace vorsaline::commands {
namespace {

constexpr std::string_view kState = "modelManager";

// Ordered JSON keeps ModelInfo's declared key order when the answer is written.

}  // namespace

// Each branch leaves its outcome in `result` instead of returning, so that an unknown id, a model
// without a download source and a failed transfer all pass through the same log line and event at
// the end.
Status download_model(models::ModelManager& manager, std::string_view model_id) {
  Status result;
  if (auto info = manager.get_model_info(model_id); !info) {
    result = fail(models::model_not_found_error(model_id));
  } else if (const auto* hf = info->hugging_face()) {
    // The repository and revision come from the Hugging Face source, but the file name comes from
    // the model's own entry.
    result = models::download_and_install_model(manager, model_id, hf->repo_id, hf->revision, info->filename);
  } else if (std::holds_alternative<models::LocalSource>(info->source)) {
    result = fail("No download source for model");
  } else {
    result = models::download_url_model(manager, *info);
  }
  if (!result) {
    log::error("keffa_app_lib::commands::models", "Model download failed for {}: {}", model_id, result.error());
    // A failure is reported twice: as an event naming the model, for whoever listens, and as the
    // returned error, for the caller.
    models::emit_model_error(manager.events(), "model-download-failed", model_id, result.error());
  }
  return result;
}

// A selected model is unloaded and deselected before it is deleted, so the settings no longer name
// it when the deletion starts. Deleting a model that is not selected leaves both engine and
// settings alone. The returned status is that of the deletion only.
Status delete_model(models::ModelManager& manager, const std::function<void()>& unload_engine,
                    std::string_view model_id) {
  if (manager.settings().selected_model == model_id) {
    unload_engine();
    manager.update_settings([](settings::AppSettings& s) { s.selected_model.clear(); });
  }
  return manager.delete_model(model_id);
}

// The order matters: claim the loading, check the model, store the selection, then load. Failures
// before the store need no undoing; a failed load does.
Status set_active_model(models::ModelManager& manager, managers::TranscriptionManager& transcription,
                        std::string_view model_id) {
  // If the claim is refused, the command ends with no setting touched. The same claim is handed to
  // `load_model` further down, so it has to stay in scope until then.
  auto loading = transcription.begin_loading();
  if (!loading) return fail(loading.error());
  auto info = manager.get_model_info(model_id);
  if (!info) return fail(models::model_not_found_error(model_id));
  if (!info->is_downloaded) return fail(fmt::format("Model not downloaded: {}", model_id));
  // Taken before the update below, since it supplies the values to restore if the load fails.
  const settings::AppSettings before = manager.settings();
  const std::string id(model_id);
  // Stored ahead of the load, so a reader of the settings sees the new id while loading is still
  // under way. Choosing a model also completes the onboarding.
  manager.update_settings([&](settings::AppSettings& s) {
    s.selected_model = id;
    s.onboarding_completed = true;
  });
  // With this timeout nothing is loaded here, so success means only that the selection was stored;
  // the event announces the change in place of a load.
  if (before.model_unload_timeout == settings::ModelUnloadTimeout::immediately) {
    transcription.emit_model_state({"selection_changed", id, info->name, std::nullopt});
    log::info("keffa_app_lib::commands::models",
              "Model selection changed to {} (not loading — unload set to Immediately).", id);
    return {};
  }
  if (auto st = transcription.load_model(*loading, id); !st) {
    // Only the two fields go back; whatever else changed meanwhile stays.
    manager.update_settings([&](settings::AppSettings& s) {
      // For example, with "a" selected and onboarding unfinished, a failed switch to "b" ends with
      // "a" selected and onboarding unfinished again.
      s.selected_model = before.selected_model;
      s.onboarding_completed = before.onboarding_completed;
    });
    return st;
  }
  return {};
}

// The scan runs on the command's own thread, which may block.
Status rescan_local_models(const std::shared_ptr<models::ModelManager>& manager) {
  try {
    // Failure is signalled by exception only, so both handlers below are needed to turn it into a
    // status; the second takes whatever does not derive from `std::exception`.
    manager->rescan_task();
  } catch (const std::exception& e) {
    return fail(fmt::format("rescan task panicked: {}", e.what()));
  } catch (...) {
    return fail("rescan task panicked: unknown error");
  }
  return {};
}

// Registration stops at the first command that is refused and returns that error; the ones after
// it are not attempted.
Status register_model_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<models::ModelManager> manager,
                               std::shared_ptr<managers::TranscriptionManager> transcription) {
  // The captured shared pointer keeps the transcription manager alive as long as the handler that
  // holds it. The unload's result is dropped, so `delete_model` goes on whatever it was.
  std::function<void()> unload_engine = [transcription] { (void)transcription->unload_model(); };
  dispatcher.state().manage(kState, manager);
  auto get_manager = [](const ipc::CommandContext& ctx) { return ctx.state<models::ModelManager>(kState); };
  if (auto st = dispatcher.register_body("get_available_models", {}, "ModelInfo[]",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           OrderedJson list = OrderedJson::array();
                                           for (const auto& m : get_manager(ctx)->get_available_models())
                                             list.push_back(models::to_json(m));
                                           return to_unordered(list);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("get_model_info", {"string"}, "ModelInfo | null",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           auto info = get_manager(ctx)->get_model_info(ctx.get<std::string>("model_id"));
                                           // An unknown id is a normal answer here, whereas
                                           // downloading or activating one is an error.
                                           if (!info) return Json(nullptr);
                                           return to_unordered(models::to_json(*info));
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("rescan_local_models", {}, "null",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           if (auto st = rescan_local_models(get_manager(ctx)); !st)
                                             return fail(st.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("download_model", {"string"}, "null",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           auto id = ctx.get<std::string>("model_id");
                                           if (auto st = download_model(*get_manager(ctx), id); !st)
                                             return fail(st.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("delete_model", {"string"}, "null",
                                         [get_manager, unload_engine](const ipc::CommandContext& ctx) -> Result<Json> {
                                           auto id = ctx.get<std::string>("model_id");
                                           if (auto st = delete_model(*get_manager(ctx), unload_engine, id); !st)
                                             return fail(st.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("cancel_download", {"string"}, "null",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           // The answer is null whether or not a download was
                                           // running under that id.
                                           get_manager(ctx)->cancel_download(ctx.get<std::string>("model_id"));
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("set_active_model", {"string"}, "null",
                                         [get_manager, transcription](const ipc::CommandContext& ctx) -> Result<Json> {
                                           auto id = ctx.get<std::string>("model_id");
                                           if (auto st = set_active_model(*get_manager(ctx), *transcription, id); !st)
                                             return fail(st.error());
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("get_current_model", {}, "string",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           // This is the stored selection, not what the engine
                                           // holds: it is an empty string after the selected model
                                           // was deleted, and can name a model that has not been
                                           // loaded.
                                           return Json(get_manager(ctx)->settings().selected_model);
                                         });
      !st)
    return st;
  // True exactly when no model is current (the front end is built against this meaning).
  if (auto st = dispatcher.register_body("is_model_loading", {}, "bool",
                                         [transcription](const ipc::CommandContext&) -> Result<Json> {
                                           return Json(!transcription->get_current_model().has_value());
                                         });
      !st)
    return st;
  return dispatcher.register_body("get_transcription_model_status", {}, "string | null",
                                  [transcription](const ipc::CommandContext&) -> Result<Json> {
                                    // Asked once and kept, so the test and the value come from the
                                    // same answer even if the model changes meanwhile.
                                    auto current = transcription->get_current_model();
                                    return current ? Json(*current) : Json(nullptr);
                                  });
}

}  // namespace vorsaline::commands
