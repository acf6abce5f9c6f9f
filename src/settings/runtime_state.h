#pragma once
// The runtime-state file: what the running instance is doing (idle, recording, transcribing), since
// when, in which process and which version, for other processes to read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/json_util.h"

namespace vorsaline::runtime_state {

enum class RuntimeActivity { idle, recording, transcribing };

std::string_view stored_name(RuntimeActivity activity);   // "idle"
std::string_view variant_name(RuntimeActivity activity);  // "Idle", as log lines name it

inline constexpr std::string_view file_name = "runtime-state.json";

struct RuntimeState {
  RuntimeActivity activity = RuntimeActivity::idle;
  std::uint64_t since_unix_ms = 0;
  std::uint32_t pid = 0;
  std::string version;
  bool operator==(const RuntimeState&) const = default;
};

// The file's content: four members in this order, indented by two spaces, no final newline.
std::string serialize(const RuntimeState& state);
// A state only when all four members are present with their types and the activity is known.
std::optional<RuntimeState> parse(std::string_view text);

// Publishes the activity into runtime-state.json in folder, unless the file already shows this
// activity for this process. Failures are logged, never returned. Publishes of one process are
// serialised, since they share one temporary file name.
void publish_to(const std::filesystem::path& folder, RuntimeActivity activity, const Clock& clock = system_clock());

// publish_to() in the application data folder; without one, nothing happens.
void publish(RuntimeActivity activity);

// Removes runtime-state.json from the application data folder at exit; failures are ignored.
void remove_at_exit();

}  // namespace vorsaline::runtime_state
