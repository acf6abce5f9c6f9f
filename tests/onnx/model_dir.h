#pragma once
// Model directories for the ONNX engine tests: a copy of a fixture directory with one file
// replaced or removed.
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "onnx/session/session.h"

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {

inline std::filesystem::path onnx_fixture(std::string_view name) { return fixture_path("onnx") / name; }

// dir/model: the files of `source`, with `target` removed and, when `replacement` is given, put
// back as a copy of it.
inline std::filesystem::path model_variant(const TempDir& dir, const std::filesystem::path& source, std::string_view target,
                                           const std::filesystem::path& replacement = {}) {
  auto out = dir.path() / "model";
  std::filesystem::create_directories(out);
  for (const auto& e : std::filesystem::directory_iterator(source))
    std::filesystem::copy(e.path(), out / e.path().filename(),
                          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(out / target);
  if (!replacement.empty()) std::filesystem::copy_file(replacement, out / target);
  return out;
}

// A model loaded from `dir`, with the error reported when it does not load.
template <typename Model>
Model expect_loaded(olvane::EngineResult<Model> model) {
  EXPECT_TRUE(model) << model.error().message();
  return std::move(*model);
}

// The error of loading `dir` or, when it loads, of one run of it; `at_load` tells which it was.
template <typename Load, typename Run>
olvane::EngineError load_or_run_error(const Load& load, const Run& run, const std::filesystem::path& dir, bool& at_load) {
  auto model = load(dir);
  at_load = !model;
  if (!model) return model.error();
  auto result = run(*model);
  EXPECT_FALSE(result);
  return result ? olvane::EngineError::other("the run succeeded") : result.error();
}

}  // namespace vorsaline::testing
