#pragma once
// TRANSCRIBE_* environment switches. A flag is on when set, non-empty and not starting with "0"; a
// text counts only when set and non-empty. Each is read again at every use.
#include <optional>
#include <string>

namespace transcribe {

std::optional<std::string> env_string(const char* name);
bool env_flag(const char* name);
// TRANSCRIBE_NO_FLASH clears both switches; TRANSCRIBE_FORCE_FLASH then sets both.
void apply_flash_attn_env(bool& a, bool& b);
// True when `variable` is set and non-empty and is "*" or occurs in `name`.
bool env_matches_name(const char* variable, const char* name);

}  // namespace transcribe
