// Every TRANSCRIBE_* variable the engine reads, on small models of both families: each gives a
// working run, with the same tokens where the variable only chooses a kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/run_signature.h"
#include "tests/engine/whisper/run_support.h"
#include "tests/support/temp_dir.h"

namespace engine_runtime_overrides_test {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

class Overrides : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    const bool made = parakeet_test::make_models(
        dir_->path(),
        {{"tdt_f32",
          R"({"head":"tdt","norm":"batch_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
              "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"durations":[0,1,2,3,4],
              "blank_bias":0.0,"seed":6})"},
         {"ctc_f16",
          R"({"head":"ctc","norm":"layer_norm","type":"F16","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
              "kernel":9,"channels":16,"mels":80,"vocab":40,"seed":3,"blank_bias":1.0})"}});
    ASSERT_TRUE(made);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::vector<std::string> models() {
    return {(dir_->path() / "tdt_f32.gguf").string(), (dir_->path() / "ctc_f16.gguf").string(),
            whisper_run_test::run_model("run_en.gguf")};
  }

  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* Overrides::dir_ = nullptr;

TEST_F(Overrides, EveryVariableGivesAWorkingRun) {
  const struct {
    const char* name;
    const char* value;
    bool kernel_choice;  // the tokens must not change
  } cases[] = {
      {"TRANSCRIBE_CONV_DIRECT_DW", "1", true},
      {"TRANSCRIBE_CONV_NO_DIRECT_DW", "1", true},
      {"TRANSCRIBE_NO_FLASH", "1", true},
      {"TRANSCRIBE_FORCE_FLASH", "1", true},
      {"TRANSCRIBE_PERF_DEBUG", "all", false},
      {"TRANSCRIBE_TEST_DEV_INIT_THROW", "*", false},
      {"TRANSCRIBE_TEST_TEARDOWN_THROW", "1", false},
      {"TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "*", false},
  };
  const auto pcm = parakeet_test::test_signal(32000);
  for (const std::string& model : models()) {
    const std::string baseline = engine_test::run_signature(model, pcm, 2, stenari::Backend::automatic);
    ASSERT_FALSE(engine_test::failed(baseline)) << model << ": " << baseline;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::filesystem::path(model).filename().string() + " with " + c.name + "=" + c.value);
      ScopedEnv env(c.name, c.value);
      const std::string got = engine_test::run_signature(model, pcm, 2, stenari::Backend::automatic);
      ASSERT_FALSE(engine_test::failed(got)) << got;
      if (c.kernel_choice) {
        EXPECT_EQ(got, baseline);
      }
    }
    // Both depthwise switches at once: forcing wins.
    ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_DW", "1");
    ScopedEnv on("TRANSCRIBE_CONV_DIRECT_DW", "1");
    EXPECT_EQ(engine_test::run_signature(model, pcm, 2, stenari::Backend::automatic), baseline);
  }
}

// The dump folder is read once per process, at the first dump: this suite of its own runs in a
// process of its own (one per suite), where nothing has dumped before it.
class OverridesDump : public Overrides {};

TEST_F(OverridesDump, DumpDirectoryGivesAWorkingRunAndFiles) {
  vorsaline::testing::TempDir dumps;
  ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
  const auto pcm = parakeet_test::test_signal(32000);
  for (const std::string& model : models()) {
    const std::string got = engine_test::run_signature(model, pcm, 2, stenari::Backend::automatic);
    EXPECT_FALSE(engine_test::failed(got)) << model << ": " << got;
  }
  EXPECT_TRUE(std::filesystem::exists(dumps.path() / "enc.final.f32"));
}

}  // namespace
}  // namespace engine_runtime_overrides_test
