#pragma once
// The shell's own facilities that a page may call as "shell:<name>" when its window is granted
// them: file dialogs, a yes/no question, opening a web address, the program's version and the
// operating system's description.
#include "src/app/shell_app.h"

namespace vorsaline::app {

void register_shell_facilities(App& app);

// The addresses a page may have opened: web and mail addresses only.
bool may_open_url(std::string_view url);

}  // namespace vorsaline::app
