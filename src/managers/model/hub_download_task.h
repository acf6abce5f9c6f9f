#pragma once
// The download of a model that lives on the model hub: a copy already in the shared cache
// completes at once; otherwise up to four attempts (4 parallel streams, then 1) with a stall
// watchdog and back-off between them, cancellation through the model's token, and the catalog's
// mirrors as the last resort.
#include <chrono>
#include <string_view>

#include "src/base/result.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/model_manager.h"

namespace vorsaline::models {

inline constexpr unsigned kHubAttempts = 4;

// More than `limit` since the last received bytes (exactly the limit is not yet a stall).
bool is_stalled(std::chrono::steady_clock::time_point last_activity, std::chrono::steady_clock::time_point now,
                std::chrono::milliseconds limit);

// Success also for a cancelled download (the cancel command reports it); the error is the text
// the download command reports. Timings come from the manager's download options.
Status download_and_install_model(ModelManager& manager, std::string_view model_id, std::string_view repo_id,
                                  std::string_view revision, std::string_view file_name);
// The same with the catalog whose digests and mirrors apply.
Status download_and_install_model(ModelManager& manager, std::string_view model_id, std::string_view repo_id,
                                  std::string_view revision, std::string_view file_name,
                                  const catalog::Catalog& catalog);

}  // namespace vorsaline::models
