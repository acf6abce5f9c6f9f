// The bundled speech model that tools/train trained on espeak-ng speech. Two things must hold: the
// engine's greedy tokens equal the PyTorch model's on the same samples (the engine runs trained
// weights exactly as trained), and the word error rate on held-out speech (sentences, voices,
// speeds and variants never used in training) stays within the figure the model reached.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/wrapper/stenari.h"
#include "tests/support/fixtures.h"

namespace engine_trained_model_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::fixture_path;
using vorsaline::testing::source_dir;

// The held-out figure in the README, and the room a rounding change in the engine may take.
constexpr double kHeldOutWer = 0.37;
// Added to the figure, it puts the highest accepted rate at 0.40.
constexpr double kMargin = 0.03;

fs::path model_path() { return source_dir() / "resources/models/vorsaline-small-en.gguf"; }

// The samples of a 16 kHz mono 16-bit WAV file, scaled as the training read them (÷ 32768).
std::vector<float> read_wav(const fs::path& path) {
  // A file that can't be opened leaves the byte string empty, so the header check below returns no
  // samples.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return out;
  // Chunks follow the 12-byte header, each with a four-byte id, a four-byte size and its payload.
  // The format chunk is passed over like any other, so rate, channels and sample width are taken
  // for granted.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    // Copying the bytes avoids an unaligned read, but keeps the host's byte order, so this needs a
    // little-endian machine.
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The declared size is cut to the bytes really present, then halved to count samples. A size
      // of 101 gives 50 samples and drops the odd byte.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    // Payloads are padded to an even length: a chunk of size 5 moves the position by 8 + 5 + 1 =
    // 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

// Splits on runs of whitespace only. Case and punctuation stay, so "Yes," and "yes" count as
// different words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Counts the fewest insertions, deletions and substitutions that turn one word list into the
// other, keeping a single row of the table. For "a b" against "a c b" the last row ends in 1, for
// the one extra word.
std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value for j - 1, which the write to row[j - 1] has already replaced
    // by the time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

class TrainedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto model = stenari::Model::load(model_path().string(), stenari::Backend::cpu);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so run never meets an empty
    // session_.
    ASSERT_TRUE(model.has_value()) << model.error().display();
    model_.emplace(std::move(*model));
    auto session = model_->create_session(2);
    ASSERT_TRUE(session.has_value()) << session.error().display();
    session_.emplace(std::move(*session));
  }
  stenari::Transcript run(const std::vector<float>& samples) {
    auto t = session_->run(samples);
    EXPECT_TRUE(t.has_value()) << t.error().display();
    // A failed run has already been recorded as a failure; the empty transcript lets the caller
    // carry on.
    return t.value_or(stenari::Transcript{});
  }
  // Declared before the session so that it is destroyed after it, since members go in reverse
  // order.
  std::optional<stenari::Model> model_;
  std::optional<stenari::Session> session_;
};

TEST_F(TrainedModel, EngineTokensEqualThePyTorchModelsGreedyTokens) {
  const fs::path samples = source_dir() / "resources/samples";
  std::ifstream in(samples / "reference.json");
  ASSERT_TRUE(in) << "resources/samples/reference.json";
  const auto reference = nlohmann::json::parse(in);
  // Without this check an empty list would let the loop below pass having compared nothing.
  ASSERT_FALSE(reference.at("samples").empty());
  for (const auto& sample : reference.at("samples")) {
    SCOPED_TRACE(sample.at("wav").get<std::string>());
    auto audio = read_wav(samples / sample.at("wav").get<std::string>());
    ASSERT_FALSE(audio.empty());
    const auto transcript = run(audio);
    std::vector<std::int32_t> ids;
    for (const auto& token : transcript.tokens) ids.push_back(token.id);
    // The whole lists are compared, so a missing or extra token at the end fails as well as a
    // different one.
    EXPECT_EQ(ids, sample.at("tokens").get<std::vector<std::int32_t>>());
    EXPECT_EQ(transcript.text, sample.at("pytorch_text").get<std::string>());
  }
}

TEST_F(TrainedModel, HeldOutWordErrorRateStaysWithinItsFigure) {
  const fs::path dir = fixture_path("heldout");
  std::ifstream list(dir / "heldout.tsv");
  ASSERT_TRUE(list) << (dir / "heldout.tsv");
  std::size_t errors = 0, reference_words = 0, utterances = 0;
  for (std::string line; std::getline(list, line);) {
    // Each line is a WAV file name, a tab and the reference text; a line without a tab ends the
    // test.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const auto ref = words(line.substr(tab + 1));
    const auto hyp = words(run(read_wav(dir / line.substr(0, tab))).text);
    // Errors and words are pooled before dividing, so long utterances weigh more. One error in 2
    // words and one in 18 give 2 / 20 = 0.10, not the mean of the two rates.
    errors += edit_distance(ref, hyp);
    reference_words += ref.size();
    ++utterances;
  }
  // A list cut short can't pass on a few easy utterances.
  ASSERT_GE(utterances, 50u);
  const double wer = static_cast<double>(errors) / static_cast<double>(reference_words);
  RecordProperty("held_out_wer", std::to_string(wer));
  std::printf("held-out WER %.4f over %zu utterances\n", wer, utterances);
  EXPECT_LE(wer, kHeldOutWer + kMargin);
}

}  // namespace
}  // namespace engine_trained_model_test
