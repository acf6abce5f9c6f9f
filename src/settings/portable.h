#pragma once
// Portable mode: a marker file "portable" beside the executable keeps every file of the program in
// the folder "Data" beside it. Decided once at start, before logging is set up.
#include <filesystem>
#include <optional>

#include "src/base/result.h"

namespace vorsaline::portable {

// Decides portable mode for the executable at exe_path and answers the portable data folder, or
// absent in normal mode. In portable mode it creates Data when missing, upgrades a legacy marker,
// points HF_HOME into Data and reports both folders on standard error.
std::optional<std::filesystem::path> compute_portable_dir(const std::filesystem::path& exe_path);

// Computes the portable data folder for the running executable, once per process; later calls do
// nothing.
void init_portable_marker();

// The portable data folder; absent in normal mode and before init_portable_marker() ran. Never
// blocks.
std::optional<std::filesystem::path> portable_data_dir();

// Where the program keeps its files: the portable data folder, else $XDG_DATA_HOME (or
// ~/.local/share) joined with the application's identifier. An error when neither is known.
Result<std::filesystem::path> app_data_dir();

}  // namespace vorsaline::portable
