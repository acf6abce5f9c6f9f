#pragma once
// The replacements commands of the settings page: the find-and-replace list saved to and filled
// from a spreadsheet file, and the switch of the built-in technical words.
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"

namespace vorsaline::commands {

Status register_replacements_commands(ipc::Dispatcher& dispatcher);

}  // namespace vorsaline::commands
