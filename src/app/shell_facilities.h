#pragma once
// The shell's own facilities that a page may call as "shell:<name>" when its window is granted
// them: file dialogs, a yes/no question, opening a web address, the program's version, the update
// check, the operating system's description with the user's locale, the commands this build
// answers, and the main window's live-log switch with the stream it turns on.
#include <memory>
#include <optional>
#include <string>

#include "src/app/log_setup.h"
#include "src/app/shell_app.h"
#include "src/base/logging.h"

namespace vorsaline::app {

// The update check's refusal while this build has no update endpoint; the page says so.
inline constexpr std::string_view kUpdatesNotAvailable = "Updates are not available in this build";

void register_shell_facilities(App& app);

// The live-log panel's stream: each record the levels pass goes to the main window alone, as
// `log://log` with the level's number (1 trace to 5 error) and the message, while the panel has
// the stream switched on; otherwise nowhere.
std::shared_ptr<log::Sink> make_live_log_sink(App& app, std::shared_ptr<const LogOutputLevels> levels);

// The addresses a page may have opened: web and mail addresses only.
bool may_open_url(std::string_view url);

// The user's message locale from LC_ALL, LC_MESSAGES and LANG (the first one set wins), without its
// codeset and modifier ("de_DE.UTF-8@euro" gives "de_DE"); none when unset or "C"/"POSIX".
std::optional<std::string> system_locale();

}  // namespace vorsaline::app
