// The first clean-up on long dictations: 100 KB of mixed speech through every stage, with the
// language found from the text, a custom-word list and a find-and-replace list.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "src/audio_toolkit/text/cleanup.h"

namespace {

using vorsaline::spoken_syntax::CleanupOptions;
using vorsaline::spoken_syntax::process_transcript;
using vorsaline::text::LanguageSource;

// Google Benchmark cases that time process_transcript on text built by repeating six sentences.
// Each case prepares its text, options and app name before the timed loop, so the measurement
// covers the clean-up call and not the set-up. The two registrations differ in the language source
// and the frontmost app passed in.
constexpr std::array kSentences = {
    "Um, so I think we should, uh, ship the new version of the app tomorrow morning. ",
    "We call the a p i over h t t p s and store the results in post gres. ",
    "The the the deploy script runs with dash dash dry dash run before the real one. ",
    "Then rename the variable to camel case retry count and push it to git hub. ",
    "Hmm, open ai and tensor flo both need the kubernetis cluster, you know. ",
    "I'm gonna check the s q lite file, ok, ok, and the j w t tokens 👍. ",
};

// Appends whole sentences until the size is reached, so the text can run past `bytes` by less than
// one sentence: 100 gives 80 + 69 = 149 bytes.
std::string long_dictation(std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kSentences[i % kSentences.size()];
  return text;
}

CleanupOptions options() {
  CleanupOptions o;
  o.custom_words = {"OpenAI", "TensorFlow", "Kubernetes", "Vorsaline", "Grafana", "PyTorch", "AT&T", "Ollama",
                    "Terraform", "Keffa", "Anthropic", "Supabase"};
  // The first three keys occur in kSentences and the last three do not, so both hits and misses
  // are timed.
  o.word_replacements = {{"gonna", "going to"}, {"you know", ""},      {"ok", "OK"},
                         {"wanna", "want to"},  {"btw", "by the way"}, {"asap", "as soon as possible"}};
  return o;
}

void BM_Cleanup(benchmark::State& state, LanguageSource source, const char* app) {
  std::string text = long_dictation(static_cast<std::size_t>(state.range(0)));
  CleanupOptions o = options();
  std::optional<std::string> frontmost = std::string(app);
  // DoNotOptimize keeps the compiler from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(process_transcript(text, o, false, source, {}, frontmost));
  // Counts the real text size, since the text may be longer than the requested range.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK_CAPTURE(BM_Cleanup, detected_language_code_editor, LanguageSource::unknown(), "code")
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cleanup, known_language_mail, LanguageSource::user_selected("en"), "org.gnome.Evolution")
    ->Arg(100 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
