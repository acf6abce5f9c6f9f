#pragma once
// Choosing each Whisper token from a row of decoder logits: suppression, the timestamp rules that
// keep timestamp tokens well formed, greedy and sampled choice, and log-probabilities.
#include <cstdint>
#include <random>
#include <vector>

namespace transcribe::whisper {

// The highest id that counts as text; 50257 is the end-of-text id the run assumes without one.
constexpr int32_t kLastTextToken = 50256;

// Every listed id inside 0..vocab-1 gets -inf.
void suppress_tokens(float* logits, int vocab, const std::vector<int32_t>& ids);

// Edits the logits so the next token keeps the timestamps well formed (nothing when want_ts is
// false). `sampled` holds the attempt's tokens so far; max_initial < 0 puts no limit on the first
// timestamp.
void apply_timestamp_rules(float* logits, const std::vector<int32_t>& sampled, bool want_ts,
                           int32_t no_timestamps_token_id, int32_t ts_begin, int vocab, int32_t eot,
                           int32_t max_initial);

// The first largest logit (0 when every logit is -inf) and its log-probability.
int32_t sample_greedy(const float* logits, int vocab, float& logprob);
// An id drawn from softmax(logits / T), T > 0.
int32_t sample_temperature(const float* logits, int vocab, std::mt19937& gen, std::vector<double>& scratch, float T);
// Log-probability of `id` under softmax(T' × logits), T' = T for T > 0, else 1.
float token_logprob(const float* logits, int vocab, int32_t id, float T);

// Appends the id to the sampled list, and to the text list when it is a text token.
void append_token(std::vector<int32_t>& sampled, std::vector<int32_t>& text, int32_t ts_begin, int vocab, int32_t id);

bool is_timestamp(int32_t id, int32_t ts_begin, int vocab);
bool is_text_token(int32_t id, int32_t ts_begin, int vocab);

// The run's generator: `seed`, or one value of the system's random device when it is 0.
std::mt19937 make_generator(uint32_t seed);

}  // namespace transcribe::whisper
