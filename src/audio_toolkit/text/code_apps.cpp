/*
 * Sorts application identifiers into code, chat and terminal applications by a linear search of
 * one constant table. The three yes/no tests go through find_code_app and so share its matching
 * rules; a missing or unknown identifier answers false. The chat flag or the editor name of the
 * entry found then settles the narrower question. The pointers and the span handed out refer to
 * static storage, so callers may keep them.
 */
#include "src/audio_toolkit/text/code_apps.h"

#include <array>

namespace vorsaline::spoken_syntax {
namespace {

// macOS bundle identifiers first (settings and history carried over from a Mac use them), then the
// WM_CLASS of the same application on Linux (instance or class name; the comparison ignores case). Linux has no Xcode, iTerm2 or desktop chat clients;
// its own terminals stand where macOS has Terminal, and its common code editors are listed too.
constexpr std::array kCodeApps = {
    CodeApp{"Terminal", "com.apple.Terminal"},
    CodeApp{"iTerm2", "com.googlecode.iterm2"},
    CodeApp{"Warp", "dev.warp.Warp-Stable"},
    CodeApp{"Ghostty", "com.mitchellh.ghostty"},
    CodeApp{"kitty", "net.kovidgoyal.kitty"},
    CodeApp{"WezTerm", "com.github.wez.wezterm"},
    CodeApp{"Visual Studio Code", "com.microsoft.VSCode"},
    CodeApp{"Visual Studio Code Insiders", "com.microsoft.VSCodeInsiders"},
    CodeApp{"Cursor", "com.todesktop.230313mzl4w4u92"},
    CodeApp{"Zed", "dev.zed.Zed"},
    CodeApp{"Xcode", "com.apple.dt.Xcode"},
    CodeApp{"JetBrains IDE", "com.jetbrains.*"},
    CodeApp{"Sublime Text", "com.sublimetext.4"},
    CodeApp{"Claude", "com.anthropic.claudefordesktop", true},
    CodeApp{"ChatGPT", "com.openai.chat", true},

    CodeApp{"Terminal", "gnome-terminal-server"},
    CodeApp{"Terminal", "gnome-terminal"},
    CodeApp{"Terminal", "org.gnome.Terminal"},
    CodeApp{"Terminal", "org.gnome.Console"},
    CodeApp{"Terminal", "kgx"},
    CodeApp{"Terminal", "konsole"},
    CodeApp{"Terminal", "org.kde.konsole"},
    CodeApp{"Terminal", "xterm"},
    CodeApp{"Terminal", "uxterm"},
    CodeApp{"Terminal", "xfce4-terminal"},
    CodeApp{"Terminal", "tilix"},
    CodeApp{"Terminal", "com.gexperts.Tilix"},
    CodeApp{"Terminal", "terminator"},
    CodeApp{"Terminal", "alacritty"},
    CodeApp{"Terminal", "foot"},
    CodeApp{"Terminal", "urxvt"},
    CodeApp{"Warp", "dev.warp.Warp"},
    CodeApp{"kitty", "kitty"},
    CodeApp{"WezTerm", "org.wezfurlong.wezterm"},
    CodeApp{"Visual Studio Code", "code"},
    CodeApp{"Visual Studio Code", "code-oss"},
    CodeApp{"Visual Studio Code", "vscodium"},
    CodeApp{"Visual Studio Code Insiders", "code-insiders"},
    CodeApp{"Cursor", "cursor"},
    CodeApp{"Zed", "zed"},
    CodeApp{"JetBrains IDE", "jetbrains-*"},
    CodeApp{"Sublime Text", "sublime_text"},
    CodeApp{"gedit", "org.gnome.gedit"},
    CodeApp{"gedit", "gedit"},
    CodeApp{"Kate", "kate"},
    CodeApp{"Kate", "org.kde.kate"},
    CodeApp{"Emacs", "emacs"},
    CodeApp{"Neovim Qt", "nvim-qt"},
};

// Changes A to Z alone, whatever the locale, so the bytes of other UTF-8 characters pass through
// as they are.
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// Lowercases id but not prefix, so a table entry ending in "*" must be written in lowercase or it
// can never match.
bool lower_starts_with(std::string_view id, std::string_view prefix) {
  if (id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower_char(id[i]) != prefix[i]) return false;
  return true;
}

}  // namespace

std::span<const CodeApp> code_apps() { return kCodeApps; }

const CodeApp* find_code_app(std::string_view id) {
  if (id.empty()) return nullptr;
  for (const auto& app : kCodeApps) {
    if (app.id.ends_with('*')) {
      // The star is cut off first: "jetbrains-*" becomes "jetbrains-", which matches
      // "JetBrains-Idea" as well as the bare prefix.
      if (lower_starts_with(id, app.id.substr(0, app.id.size() - 1))) return &app;
    } else if (equal_ascii_ci(id, app.id)) {
      return &app;
    }
  }
  return nullptr;
}

bool is_code_app(const std::optional<std::string>& id) { return id && find_code_app(*id) != nullptr; }

// A chat application also passes is_code_app, so a caller that wants only editors and terminals
// has to ask both.
bool is_chat_app(const std::optional<std::string>& id) {
  if (!id) return false;
  const CodeApp* app = find_code_app(*id);
  return app && app->chat;
}

bool is_terminal_app(const std::optional<std::string>& id) {
  if (!id) return false;
  const CodeApp* app = find_code_app(*id);
  if (!app) return false;
  // Compares the editor name, not the identifier, so konsole and xterm count through their shared
  // name "Terminal". An emulator entered in the table under a new editor name must be added here
  // too.
  for (std::string_view terminal : {"Terminal", "iTerm2", "Warp", "Ghostty", "kitty", "WezTerm"})
    if (app->editor == terminal) return true;
  return false;
}

}  // namespace vorsaline::spoken_syntax
