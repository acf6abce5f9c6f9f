#pragma once
// Which focused applications count as code applications (code editors, terminals and AI chat
// applications), by macOS bundle identifier and by Linux application id (WM_CLASS). One table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorsaline::spoken_syntax {

struct CodeApp {
  std::string_view editor;  // the application the identifier belongs to
  std::string_view id;      // exact identifier, or a prefix when it ends with "*"
  bool chat = false;        // AI chat application: technical words yes, code-editor syntax no
};

std::span<const CodeApp> code_apps();

// Exact identifiers compare ASCII case-insensitively; a prefix entry matches an identifier whose
// ASCII-lowercased form begins with the entry's text before the "*".
const CodeApp* find_code_app(std::string_view id);

bool is_code_app(const std::optional<std::string>& id);
bool is_chat_app(const std::optional<std::string>& id);
// A terminal emulator, where Ctrl+Z suspends the person's foreground job.
bool is_terminal_app(const std::optional<std::string>& id);

}  // namespace vorsaline::spoken_syntax
