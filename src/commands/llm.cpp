/*
 * Registers the command that asks a post-processing provider for its model names.
 */
#include "src/commands/llm.h"

#include "src/llm_client.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {

Status register_llm_commands(ipc::Dispatcher& dispatcher) {
  return dispatcher.register_body(
      "fetch_post_process_models", {"string"}, "string[]", [](const ipc::CommandContext& c) -> Result<Json> {
        // Read at each call, so a provider or key changed in the settings counts at once, without
        // registering the command again.
        auto s = settings::get_settings();
        std::vector<llm_client::ProviderEndpoint> providers;
        for (const auto& p : s.post_process_providers) providers.push_back({p.id, p.label, p.base_url});
        auto models = llm_client::fetch_post_process_models(c.get<std::string>("provider_id"), providers,
                                                            s.post_process_api_keys.keys);
        if (!models) return fail(models.error());
        return Json(*models);
      });
}

}  // namespace vorsaline::commands
