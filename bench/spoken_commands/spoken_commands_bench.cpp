// Carrying out the spoken commands of a long dictation: 100 KB of text in 1,001 pieces as the model
// delivered them (1,000 cuts), with a line break, a paragraph break or a scratch every few pieces.
// The limit is 10 ms per run; `of_limit` is the median run's share of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "src/spoken_commands.h"

namespace {

namespace sc = vorsaline::spoken_commands;

constexpr double kLimitMs = 10.0;
constexpr std::size_t kPieces = 1001;

constexpr std::array kSentences = {
    "so I think we should ship the new version of the app tomorrow morning, after the review is done.",
    "We call the service over the network and keep the results in the database for a week or two.",
    "The deploy script runs a dry run first and then the real one, which takes about ten minutes.",
    "Then rename the variable to retry count and push the branch, so that the build can pick it up.",
    "Das ist ein Satz auf Deutsch, damit nicht alles nur aus englischen Wörtern besteht, wie sonst.",
    "这是一个中文句子，用来检查标点和多字节字符的处理是否正确。然后我们继续。",
};

// Every 7th piece a command: new line, new paragraph or scratch that, in turn.
std::vector<std::string> dictation_pieces() {
  constexpr std::array kCommands = {"new line", "new paragraph", "scratch that"};
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    std::string piece = i % 7 == 6 ? kCommands[(i / 7) % kCommands.size()] : kSentences[i % kSentences.size()];
    bytes += piece.size() + 1;
    pieces.push_back(std::move(piece));
  }
  // Pad the ordinary pieces until the take is 100 KB.
  for (std::size_t i = 0; bytes < 100 * 1024; i = (i + 1) % pieces.size()) {
    if (i % 7 == 6) continue;
    pieces[i] += " And then some more words.";
    bytes += 26;
  }
  return pieces;
}

void BM_ApplySpokenCommands(benchmark::State& state) {
  const auto pieces = dictation_pieces();
  std::string text;
  for (const auto& p : pieces) text += (text.empty() ? "" : " ") + p;
  const auto cuts = sc::find_phrase_cuts(text, pieces);
  if (cuts.size() != kPieces - 1) {
    state.SkipWithError("the pieces do not line up with the text");
    return;
  }
  sc::load_command_words();  // the table is built once per process, not per take
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = sc::apply_spoken_commands(text, cuts);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(outcome);
  }
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["cuts"] = static_cast<double>(cuts.size());
  state.counters["median_ms"] = median;
  state.counters["of_limit"] = median / kLimitMs;
}
BENCHMARK(BM_ApplySpokenCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
