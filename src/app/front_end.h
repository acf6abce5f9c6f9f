#pragma once
// What the shell needs of the embedded front end: the scheme that serves it, each window's page,
// and the grants that decide which commands, shell facilities and events a window's page may
// reach. The process entry hands the run the compiled-in assets (src/web); tests may give their own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace vorsaline::app {

struct FrontEnd {
  std::string app_scheme;
  std::string recordings_scheme;  // recordings of the history, by file name
  // Answers one request of the app scheme by its exact path.
  std::function<platform::SchemeReply(std::string_view path)> serve;
  // The entry page of a window, with a leading "/"; none for a label the configuration lacks.
  std::function<std::optional<std::string>(std::string_view label)> page_of;
  std::function<bool(std::string_view label, std::string_view command)> may_call;
  std::function<bool(std::string_view label, std::string_view facility)> may_use_shell;
  std::function<bool(std::string_view label, std::string_view event)> may_emit;
  std::function<bool(std::string_view label, std::string_view event)> may_receive;
};

}  // namespace vorsaline::app
