// Every build of the CPU backend that this CPU can run, and every thread count, decode the test
// models to the same tokens. Each build runs in a process of its own, which loads that module before
// the engine would choose one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "runtime/backends.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/run_signature.h"
#include "tests/engine/whisper/run_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace engine_runtime_cpu_variants_test {
namespace {

constexpr const char* kDirVariable = "VORSALINE_TEST_VARIANT_DIR";

// The modules beside the test program whose own test of the CPU passes.
std::vector<std::filesystem::path> runnable_variants() {
  std::vector<std::filesystem::path> out;
  for (const auto& m : transcribe::cpu_backend_modules()) {
    if (m.score > 0) out.push_back(m.path);
  }
  return out;
}

// In the child: the given module, then every model at 1 and 4 threads into DIR/<module>.txt.
void decode_with(const std::filesystem::path& module, const std::filesystem::path& dir) {
  if (ggml_backend_load(module.c_str()) == nullptr) std::_Exit(2);
  const std::string expected = module.stem().string().substr(std::string("libggml-cpu-").size());
  if (transcribe::cpu_backend_variant() != expected) std::_Exit(3);
  const std::vector<std::pair<std::string, std::vector<float>>> models = {
      {vorsaline::testing::source_dir().string() + "/resources/models/vorsaline-small-en.gguf",
       parakeet_test::test_signal(48000)},
      {(dir / "tdt_q8_0.gguf").string(), parakeet_test::test_signal(32000)},
      {whisper_run_test::run_model("run_en.gguf"), whisper_run_test::audio(1.0)},
  };
  std::ofstream out(dir / (expected + ".txt"));
  for (const auto& [path, pcm] : models) {
    const std::string first = engine_test::run_signature(path, pcm, 1);
    if (engine_test::failed(first)) std::_Exit(6);
    if (engine_test::run_signature(path, pcm, 4) != first) std::_Exit(4);
    out << first << "\n";
  }
  out.close();
  std::_Exit(out ? 0 : 5);
}

TEST(CpuVariantsDeathTest, EveryVariantAndThreadCountGiveTheSameTokens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto variants = runnable_variants();
  if (variants.empty()) GTEST_SKIP() << "the CPU backend is linked in";
  // A child process runs this test again up to its death test; it finds the models made already.
  std::filesystem::path dir;
  std::unique_ptr<vorsaline::testing::TempDir> made;
  if (const char* given = std::getenv(kDirVariable)) {
    dir = given;
  } else {
    made = std::make_unique<vorsaline::testing::TempDir>();
    dir = made->path();
    ASSERT_TRUE(parakeet_test::make_models(
        dir, {{"tdt_q8_0",
               R"({"head":"tdt","norm":"batch_norm","type":"Q8_0","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
                   "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":64,"durations":[0,1,2,3,4],
                   "blank_bias":0.0,"seed":6})"}}));
    setenv(kDirVariable, dir.c_str(), 1);
  }
  for (const auto& module : variants) {
    EXPECT_EXIT(decode_with(module, dir), testing::ExitedWithCode(0), "") << module;
  }
  unsetenv(kDirVariable);
  std::string reference;
  for (const auto& module : variants) {
    const std::string variant = module.stem().string().substr(std::string("libggml-cpu-").size());
    std::ifstream in(dir / (variant + ".txt"));
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(got.empty()) << variant;
    if (reference.empty()) reference = got;
    EXPECT_EQ(got, reference) << variant << " against " << variants.front().filename();
  }
}

}  // namespace
}  // namespace engine_runtime_cpu_variants_test
