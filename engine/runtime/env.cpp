/*
 * Reads process environment variables on demand through getenv, treating an unset variable and an
 * empty one alike.
 */
#include "runtime/env.h"

#include <cstdlib>
#include <cstring>

namespace transcribe {

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && *value != '0';
}

void apply_flash_attn_env(bool& a, bool& b) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) a = b = false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) a = b = true;
}

bool env_matches_name(const char* variable, const char* name) {
  const auto value = env_string(variable);
  if (!value) return false;
  // The variable's text is searched for inside name: "enc" matches "my-encoder". A null name can
  // match only "*".
  return *value == "*" || (name != nullptr && std::strstr(name, value->c_str()) != nullptr);
}

}  // namespace transcribe
