#pragma once
// The journal's crash child (journal_crash_child.cpp): it writes one take into the journal of the
// app data folder given until it is killed. Its first line is the entry's id, the second "ready"
// once a header refresh reached the file.
#include <filesystem>

#include "tests/support/fixtures.h"
#include "tests/support/line_child.h"

namespace vorsaline::dictation_journal::testing {

inline vorsaline::testing::LineChild crash_child(const std::filesystem::path& app_data) {
  return vorsaline::testing::LineChild(
      (vorsaline::testing::build_dir() / "bin" / "vorsaline-journal-crash-child").string(), {app_data.string()});
}

}  // namespace vorsaline::dictation_journal::testing
