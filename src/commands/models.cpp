#include "src/commands/models.h"

#include <exception>
#include <future>

#include <fmt/format.h>

#include "src/runtime.h"

namespace vorsaline::commands {
namespace {

constexpr std::string_view kState = "modelManager";

// Ordered JSON keeps ModelInfo's declared key order when the answer is written.
Json as_answer(const OrderedJson& value) { return Json::parse(value.dump()); }

}  // namespace

Status rescan_local_models(const std::shared_ptr<models::ModelManager>& manager) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool queued = blocking_pool().submit([manager, done] {
    try {
      manager->rescan_task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!queued) return fail("rescan task panicked: the task pool is shutting down");
  try {
    finished.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("rescan task panicked: {}", e.what()));
  } catch (...) {
    return fail("rescan task panicked: unknown error");
  }
  return {};
}

Status register_model_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<models::ModelManager> manager) {
  dispatcher.state().manage(kState, manager);
  auto get_manager = [](const ipc::CommandContext& ctx) { return ctx.state<models::ModelManager>(kState); };
  if (auto st = dispatcher.register_body("get_available_models", {}, "ModelInfo[]",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           OrderedJson list = OrderedJson::array();
                                           for (const auto& m : get_manager(ctx)->get_available_models())
                                             list.push_back(models::to_json(m));
                                           return as_answer(list);
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("get_model_info", {"string"}, "ModelInfo | null",
                                         [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                           auto info = get_manager(ctx)->get_model_info(ctx.get<std::string>("model_id"));
                                           if (!info) return Json(nullptr);
                                           return as_answer(models::to_json(*info));
                                         });
      !st)
    return st;
  return dispatcher.register_body("rescan_local_models", {}, "null",
                                  [get_manager](const ipc::CommandContext& ctx) -> Result<Json> {
                                    if (auto st = rescan_local_models(get_manager(ctx)); !st) return fail(st.error());
                                    return Json(nullptr);
                                  });
}

}  // namespace vorsaline::commands
