#include "src/app/run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "src/app/desktop.h"
#include "src/app/headless.h"
#include "src/app/log_setup.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/settings/kv_store.h"
#include "src/settings/portable.h"

namespace vorsaline::app {

void apply_metal_residency() {
  const char* value = std::getenv("KEFFA_METAL_RESIDENCY");
  if (value && std::strcmp(value, "1") == 0) ::unsetenv("GGML_METAL_NO_RESIDENCY");
  else ::setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
}

bool updater_disabled_by_value(const char* value) {
  if (!value || !is_valid_utf8(value)) return false;
  const std::string_view v = trim_ascii_space(value);
  if (v.empty()) return false;
  const std::string lower = ascii_lower(v);
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

bool updater_disabled_by_env() {
  static const bool disabled = updater_disabled_by_value(std::getenv("KEFFA_DISABLE_UPDATER"));
  return disabled;
}

void run(cli::CliArgs args, FrontEnd front_end) {
  apply_metal_residency();
  portable::init_portable_marker();
  const bool headless = cli::is_headless(args);
  auto log_levels = configure_logging(console_filter_from_env());
  if (headless) headless::run_headless(args);
  int code = run_desktop(args, front_end, std::move(log_levels));
  // Pending settings saves and log lines go out before the process ends. Threads that managers
  // left running are not joined: the process ends under them without running static destructors.
  std::fflush(stdout);
  KvStore::flush_all();
  log::flush();
  std::_Exit(code);
}

}  // namespace vorsaline::app
