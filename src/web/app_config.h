#pragma once
// The application configuration compiled into the program: identity, the URI schemes the shell
// serves, and which core commands, shell facilities and events each window's page may reach.
// Everything is fixed at build time (generated from frontend/app-config.json and the command
// table); nothing is read from disk at run time.
#include <span>
#include <string_view>

namespace vorsaline::web {

struct WindowGrant {
  std::string_view label;  // "main", "recording_overlay", "recording_details"
  std::string_view page;   // path of the window's entry page in the embedded assets, without "/"
  std::span<const std::string_view> commands;  // core commands, sorted
  std::span<const std::string_view> shell;     // shell facilities ("emit", "dialog_open", ...), sorted
  std::span<const std::string_view> emits;     // events the page may send, sorted
  std::span<const std::string_view> listens;   // events delivered to the page, sorted
};

struct AppConfig {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view app_scheme;         // serves the embedded assets
  std::string_view recordings_scheme;  // serves recordings by file name only
  std::span<const WindowGrant> windows;
};

const AppConfig& generate_context();

// The grant of a window, or nullptr for a label the configuration does not know.
const WindowGrant* find_window(std::string_view label);

// What the shell asks before it runs a page's call or hands a page an event; an unknown window
// may do nothing.
bool may_call(std::string_view label, std::string_view command);
bool may_use_shell(std::string_view label, std::string_view facility);
bool may_emit(std::string_view label, std::string_view event);
bool may_receive(std::string_view label, std::string_view event);

}  // namespace vorsaline::web
