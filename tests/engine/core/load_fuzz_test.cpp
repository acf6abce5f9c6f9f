// Damaged model files: random byte changes to a good file must give a status, never a crash or a
// leak (the debug build runs this under the address and leak sanitizers).
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace engine_core_load_fuzz_test {
namespace {

TEST(LoadFuzz, MutatedFilesGiveAStatus) {
  const auto good = vorsaline::testing::fixture_path("engine/toy.gguf").string();
  std::ifstream in(good, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  vorsaline::testing::TempDir dir;
  const auto path = (dir / "mutated.gguf").string();
  transcribe_log_set(nullptr, nullptr);
  // The fixed seed makes the damage repeatable, though the distributions may map it to other
  // values under another standard library.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> where(0, bytes.size() - 1);
  std::uniform_int_distribution<int> value(0, 255), count(1, 4);
  int loaded = 0;
  for (int i = 0; i < 300; ++i) {
    // Each round starts from the good bytes again, so the damage doesn't add up: at most four
    // bytes differ from the original.
    std::vector<char> mutated = bytes;
    for (int k = count(rng); k > 0; --k) mutated[where(rng)] = static_cast<char>(value(rng));
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before it is loaded.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(mutated.data(), static_cast<std::streamsize>(mutated.size()));
    transcribe_model* m = nullptr;
    const transcribe_status status = engine_test::load_toy(path, &m);
    // Accepted are success and the ordinary refusals, out of memory (7) included. Status 8, which
    // the loader gives for a caught exception, counts as a failure here.
    EXPECT_TRUE(status == 0 || status == 2 || status == 4 || status == 5 || status == 7) << "mutation " << i << ": " << status;
    if (status == 0) {
      ++loaded;
      transcribe_session* s = nullptr;
      transcribe_session_params params;
      transcribe_session_params_init(&params);
      params.n_threads = 1;
      ASSERT_EQ(transcribe_session_init(m, &params, &s), 0);
      const std::vector<float> samples = engine_test::frames_for({1, 2});
      // The result is ignored on purpose: changed weights or settings may give any text or an
      // error, and the run only has to come back. The session is freed before the model it was
      // made from.
      transcribe_run(s, samples.data(), static_cast<int>(samples.size()), nullptr);
      transcribe_session_free(s);
      transcribe_model_free(m);
    } else {
      EXPECT_EQ(m, nullptr);
    }
  }
  EXPECT_GT(loaded, 0);  // some changes only touch values
}

}  // namespace
}  // namespace engine_core_load_fuzz_test
