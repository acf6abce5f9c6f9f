// The realtime Voxtral engine against the independent numpy model of
// tools/voxtral_realtime/reference.py on the same random weights: the delay-conditioned norms, the
// encoder frames and audio embeddings (with and without flash attention), the prefill's logits and
// the greedy tokens, which speculative verification must not change; and the chunked convolution
// stem against the whole-clip one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "tests/engine/voxtral_realtime/realtime_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral_realtime/decoder.h"
#include "voxtral_realtime/encoder.h"
#include "voxtral_realtime/run.h"

namespace engine_voxtral_realtime_reference_test {
namespace {

namespace vr = transcribe::voxtral_realtime;
using engine_test::relative_difference;

// The session's mel matrix (bins rows of frames) a frame per column.
std::vector<float> frame_major(const std::vector<float>& mel, int bins) {
  // The bin count must divide the matrix size. A remainder would be dropped by this division, and
  // the row length used for indexing below would be wrong.
  const size_t frames = mel.size() / static_cast<size_t>(bins);
  std::vector<float> out(mel.size());
  for (size_t f = 0; f < frames; ++f) {
    // With 2 bins and 3 frames, bin 1 of frame 1 moves from index 1 * 3 + 1 = 4 to index 1 * 2 + 1
    // = 3.
    for (size_t b = 0; b < static_cast<size_t>(bins); ++b) out[f * bins + b] = mel[b * frames + f];
  }
  return out;
}

// Allocates a graph on the model's backend, lets `fill` set its inputs, computes it and lets `read`
// take its outputs.
template <class Fill, class Read>
bool compute(const vr::Model& m, ggml_cgraph* graph, Fill fill, Read read) {
  // The graph's context holds metadata alone, so this allocator owns the memory behind the
  // tensors. It is created before the null check, so the single free below covers the failure
  // paths too.
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.weights.backends.primary));
  bool ok = graph != nullptr && ggml_gallocr_alloc_graph(alloc, graph);
  if (ok) {
    // Inputs can be set only now: before the allocation the tensors have no memory to write to.
    fill();
    ok = ggml_backend_graph_compute(m.weights.backends.primary, graph) == GGML_STATUS_SUCCESS;
    // The outputs live in the allocator's buffer, so `read` has to copy them before the free
    // below.
    if (ok) read();
  }
  ggml_gallocr_free(alloc);
  return ok;
}

// Copies a tensor's data into host memory. The vector is sized by element count but filled by byte
// count, so the tensor must be contiguous 32-bit floats.
std::vector<float> get(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  return v;
}

// The whole-clip encoder frames of a mel matrix.
std::vector<float> encoder_frames(const realtime_test::Loaded& l, const std::vector<float>& mel, bool flash) {
  const vr::HParams& hp = l.m().hparams;
  const int frames = static_cast<int>(mel.size()) / hp.num_mel_bins;
  // The last field turns data allocation off: the 32 MiB hold tensor and graph descriptions, and
  // compute() supplies the memory for the data.
  ggml_init_params ip{size_t{32} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  vr::EncoderGraph g = vr::build_encoder_graph(ctx, l.m().tensors, hp, frames, flash);
  // Marks the encoder frames as an output before allocation. Without it the allocator may give
  // their memory to a later node, and reading them after the compute would return other data.
  ggml_set_output(g.enc_out);
  std::vector<float> out;
  const std::vector<float> in = frame_major(mel, hp.num_mel_bins);
  // A whole clip starts at frame zero, so the positions simply count 0 to T_enc - 1.
  std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
  for (int i = 0; i < g.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
  // The result isn't checked here. A failed compute leaves `out` empty, and the caller compares
  // sizes before values.
  compute(
      l.m(), g.graph,
      [&] {
        ggml_backend_tensor_set(g.mel_in, in.data(), 0, ggml_nbytes(g.mel_in));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
        // The mask is a temporary that lives until the end of this statement, which is long enough
        // because the set copies its bytes.
        ggml_backend_tensor_set(g.attn_mask, vr::encoder_mask(g.T_enc, hp.enc_sliding_window).data(), 0,
                                ggml_nbytes(g.attn_mask));
      },
      [&] { out = get(g.enc_out); });
  ggml_free(ctx);
  return out;
}

// One run without drafts fills the session with the mel, the audio embeddings, the norms and the
// baseline tokens. The reference then runs on that same mel, and the later checks read what the
// session still holds, so the order of the steps matters.
TEST(VoxtralRealtimeReference, ClipMatchesNumpyAndDraftsChangeNothing) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      // The encoder window is shorter than the clip, so the sliding mask matters.
      {"plain", realtime_test::config(), 16000},
      {"one_layer_delay_six", realtime_test::config(R"("layers":1,"dec_layers":1,"delay":6,"seed":9,"window":9)"),
       9000},
      {"grouped_eight_heads", realtime_test::config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"downsample":4,)"
                                                    R"("per_tok":8,"seed":11,"gain":12.0)"),
       12000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  // The case name becomes the model's file name, which the loop below rebuilds with the .gguf
  // suffix.
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(realtime_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    realtime_test::Loaded l = realtime_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const vr::HParams& hp = l.m().hparams;
    const int delay = hp.default_num_delay_tokens;
    const auto audio = engine_test::test_signal(c.samples);
    std::vector<int32_t> plain;
    // A draft count of 0 gives the baseline that the drafted runs are held to. The call also
    // leaves mel, audio and ada_scale in the session for the checks that follow.
    ASSERT_EQ(vr::transcribe_clip(l.s(), l.m(), audio.data(), c.samples, delay, 0, plain), TRANSCRIBE_STATUS_OK);
    const int frames = static_cast<int>(l.s().mel.size()) / hp.num_mel_bins;

    realtime_test::Reference ref;
    // The reference gets the engine's mel rather than the samples, so a difference further down
    // comes from the model and not from the mel front end.
    ASSERT_TRUE(realtime_test::reference_run(path, l.s().mel, frames, delay, ref));
    const int n_audio = static_cast<int>(l.s().audio.size()) / hp.dec_hidden;
    ASSERT_EQ(ref.N, n_audio);
    // The samples are rounded up to whole tokens before the padding is added. With 1280 samples
    // per token, 12000 samples make (12000 + 1279) / 1280 = 10 tokens, and 32 + delay + 11 come on
    // top.
    EXPECT_EQ(n_audio, (c.samples + hp.audio_length_per_tok * hp.hop_length - 1) /
                               (hp.audio_length_per_tok * hp.hop_length) + 32 + delay + 11);
    EXPECT_LT(relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 1e-3);

    // The delay-conditioned norms.
    ASSERT_NE(l.s().ada_scale, nullptr);
    // The norms depend on the delay, so the session records which delay they were computed for.
    EXPECT_EQ(l.s().ada_delay, delay);
    const std::vector<float> norms = get(l.s().ada_scale);
    ASSERT_EQ(norms.size(), ref.norms.size());
    // An absolute bound per element, so one wrong norm can't hide in an average over the rest.
    for (size_t i = 0; i < norms.size(); ++i) EXPECT_NEAR(norms[i], ref.norms[i], 1e-5) << i;

    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash ? "flash" : "soft-max");
      // The encoder is run again in a graph of its own, because the attention variant is chosen
      // when the graph is built.
      const std::vector<float> enc = encoder_frames(l, l.s().mel, flash);
      ASSERT_EQ(enc.size(), ref.frames.size());
      EXPECT_LT(relative_difference(enc.data(), ref.frames.data(), enc.size()), 1e-3);
      // The decoder takes its variant from the session instead. The second round leaves the flag
      // at true for the drafted runs after the loop.
      l.s().flash_decoder = flash;
      std::vector<float> logits;
      // The prefill reuses the audio embeddings of the baseline run, so both attention variants
      // start from identical input.
      ASSERT_EQ(vr::prefill(l.s(), l.m(), vr::clip_prompt(l.m(), delay), l.s().audio.data(), logits), TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(logits.size(), ref.logits.size());
      EXPECT_LT(relative_difference(logits.data(), ref.logits.data(), logits.size()), 1e-3);
    }
    EXPECT_EQ(std::vector<int>(plain.begin(), plain.end()), ref.tokens);
    // More than three tokens are required, since a run that stopped at once would make the
    // comparison with the drafted runs nearly empty.
    EXPECT_GT(plain.size(), 3u);

    // Verifying one, four or eight drafts per pass commits the same tokens.
    for (int K : {1, 4, 8}) {
      std::vector<int32_t> drafted;
      ASSERT_EQ(vr::transcribe_clip(l.s(), l.m(), audio.data(), c.samples, delay, K, drafted), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(drafted, plain) << K;
    }
  }
}

// Each clip's raw text is first taken from a run of its own, then the same four slots go through
// run_batch twice, with flash attention and without.
TEST(VoxtralRealtimeReference, BatchGivesTheSingleRunsTokens) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(realtime_test::make_models(dir.path(), {{"m", realtime_test::config(R"("window":9)")}}));
  realtime_test::Loaded l = realtime_test::open(dir / "m.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // The lengths differ and a null clip sits between them, so a result stored in the wrong slot
  // shows up as a wrong text or status.
  const auto a = engine_test::test_signal(9000), b = engine_test::test_signal(16000, 3),
             c = engine_test::test_signal(4000, 5);
  const float* samples[] = {a.data(), nullptr, b.data(), c.data()};
  const int counts[] = {9000, 0, 16000, 4000};
  std::vector<std::string> single;
  for (int i = 0; i < 4; ++i) {
    if (samples[i] == nullptr) {
      // An empty placeholder keeps the indices of `single` in step with those of `samples`.
      single.emplace_back();
      continue;
    }
    const transcribe_run_params p = realtime_test::params(0);
    ASSERT_EQ(transcribe_run(l.session.get(), samples[i], counts[i], &p), TRANSCRIBE_STATUS_OK);
    // The text is copied because the next run on this session replaces it. The raw text is used so
    // that control pieces are compared too.
    single.push_back(l.s().raw_text);
    // Without this check two empty texts would count as a match.
    EXPECT_FALSE(single.back().empty());
  }
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "batched" : "one by one");
    // The flag also picks the path: batched graphs exist for flash attention alone, so without it
    // the clips are decoded one by one.
    l.s().flash_decoder = flash;
    // Emptied between the rounds so that the size and the slots checked below belong to this
    // round.
    l.s().batch_results.clear();
    ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 4, realtime_test::params()), TRANSCRIBE_STATUS_OK);
    const auto& results = l.s().batch_results;
    ASSERT_EQ(results.size(), 4u);
    // A null clip fails in its own slot, while the call as a whole succeeds and its neighbours
    // keep their results.
    EXPECT_EQ(results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    for (int i : {0, 2, 3}) {
      EXPECT_EQ(results[static_cast<size_t>(i)].status, TRANSCRIBE_STATUS_OK) << i;
      EXPECT_EQ(results[static_cast<size_t>(i)].raw_text, single[static_cast<size_t>(i)]) << i;
    }
  }
  // The batch size counts the null clip as well: the three usable clips alone would give 3.
  EXPECT_EQ(l.s().kv_batched.n_batch, 4);
}

// Runs 20 mel frames through the stem in one piece, then in chunks of 8, 8 and 4 that hand their
// convolution context on through two caches, and compares the joined outputs.
TEST(VoxtralRealtimeReference, ChunkedStemEqualsTheWholeClip) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(realtime_test::make_models(dir.path(), {{"m", realtime_test::config()}}));
  realtime_test::Loaded l = realtime_test::open(dir / "m.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const vr::HParams& hp = l.m().hparams;
  const int M = hp.num_mel_bins, D = hp.enc_d_model, n_mel = 20;
  std::vector<float> mel(static_cast<size_t>(M * n_mel));  // frame-major
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));

  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  vr::EncoderGraph whole = vr::build_encoder_graph(ctx, l.m().tensors, hp, n_mel, false);
  // The stem's output is an inner node of the encoder graph, so it has to be marked or its memory
  // may be reused by the layers after it.
  ggml_set_output(whole.embedder_out);
  std::vector<float> want;
  ASSERT_TRUE(compute(
      l.m(), whole.graph,
      [&] {
        // The stem comes before attention, so positions and mask don't affect the values read
        // here. They are set because the whole graph is computed.
        std::vector<int32_t> pos(static_cast<size_t>(whole.T_enc), 0);
        ggml_backend_tensor_set(whole.mel_in, mel.data(), 0, ggml_nbytes(whole.mel_in));
        ggml_backend_tensor_set(whole.positions, pos.data(), 0, ggml_nbytes(whole.positions));
        ggml_backend_tensor_set(whole.attn_mask, vr::encoder_mask(whole.T_enc, 1).data(), 0,
                                ggml_nbytes(whole.attn_mask));
      },
      [&] { want = get(whole.embedder_out); }));
  ggml_free(ctx);
  // The stem halves the frame count: 20 mel frames give 10 outputs of D values.
  ASSERT_EQ(want.size(), static_cast<size_t>(D * 10));

  // The caches hold two mel frames and one frame of D values. Zeros at the start stand for the
  // left padding that the whole clip gets.
  std::vector<float> conv0(static_cast<size_t>(2 * M), 0.0f), conv1(static_cast<size_t>(D), 0.0f), got;
  int at = 0;
  // The chunk sizes are even, as the builder demands, and add up to 20. They give 4 + 4 + 2 = 10
  // output frames.
  for (int n : {8, 8, 4}) {
    ggml_context* c = ggml_init(ip);
    vr::EmbedderChunkGraph g = vr::build_embedder_chunk_graph(c, l.m().tensors, hp, n);
    ASSERT_EQ(g.n_out, n / 2);
    ASSERT_TRUE(compute(
        l.m(), g.graph,
        [&] {
          // The matrix is frame-major, so frame `at` starts at at * M, and the tensor's byte size
          // limits the copy to this chunk's n frames.
          ggml_backend_tensor_set(g.mel_in, &mel[static_cast<size_t>(at * M)], 0, ggml_nbytes(g.mel_in));
          ggml_backend_tensor_set(g.conv0_cache, conv0.data(), 0, ggml_nbytes(g.conv0_cache));
          ggml_backend_tensor_set(g.conv1_cache, conv1.data(), 0, ggml_nbytes(g.conv1_cache));
        },
        [&] {
          const std::vector<float> out = get(g.out);
          got.insert(got.end(), out.begin(), out.end());
          // This cache is an inner result of the stem, so it has to come from the graph, and
          // before compute() frees the buffer.
          conv1 = get(g.conv1_cache_next);
        }));
    at += n;
    // The other cache is plain input, the last two mel frames consumed, and needs `at` already
    // advanced: after the first chunk at is 8 and frames 6 and 7 are kept.
    conv0.assign(mel.begin() + (at - 2) * M, mel.begin() + at * M);
    ggml_free(c);
  }
  ASSERT_EQ(got.size(), want.size());
  // Both sides use the same weights and backend, so the bound is far tighter than the 1e-3 allowed
  // against numpy.
  EXPECT_LT(relative_difference(got.data(), want.data(), want.size()), 1e-6);
}

// The graphs here are built but not computed, so the checks cover refusals, reported as a null
// graph, and output shapes.
TEST(VoxtralRealtimeGraphs, BuildersRefuseBadArguments) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(realtime_test::make_models(dir.path(), {{"m", realtime_test::config(R"("downsample":4)")}}));
  realtime_test::Loaded l = realtime_test::open(dir / "m.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const vr::HParams& hp = l.m().hparams;
  // Encoder frames and audio tokens of a whole clip; downsample 4 drops the frames past the last
  // whole group.
  const struct {
    // With 11 mel frames there are 5 encoder frames, which make one group of 4 with one frame left
    // over. With 7 there are 3, no whole group, and the builder refuses.
    int n_mel, T_enc, n_tok;
  } clips[] = {{4, 0, 0}, {5, 2, 0}, {7, 3, 0}, {9, 4, 1}, {11, 5, 1}, {17, 8, 2}};
  for (const auto& c : clips) {
    vr::EncoderGraph g = vr::build_encoder_graph(ctx, l.m().tensors, hp, c.n_mel, false);
    EXPECT_EQ(g.graph != nullptr, c.n_tok > 0) << c.n_mel;
    if (g.graph != nullptr) {
      EXPECT_EQ(g.T_enc, c.T_enc);
      EXPECT_EQ(g.proj_out->ne[1], c.n_tok);
    }
  }
  // Zero, an odd count and a negative one. The last is even, so it tests the sign apart from the
  // parity.
  for (int n : {0, 7, -2}) EXPECT_EQ(vr::build_embedder_chunk_graph(ctx, l.m().tensors, hp, n).graph, nullptr) << n;
  // The prefill's logits of the last position or of all; a cache shorter than the prompt.
  vr::PrefillGraph last = vr::build_prefill_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, true, false);
  ASSERT_NE(last.graph, nullptr);
  // One position's logits form a plain vector, whereas the variant below has a column for each of
  // the 5 prompt positions.
  EXPECT_EQ(ggml_n_dims(last.logits), 1);
  vr::PrefillGraph all = vr::build_prefill_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, true, true);
  ASSERT_NE(all.graph, nullptr);
  EXPECT_EQ(all.logits_all->ne[1], 5);
  const int capacity = l.s().kv.n_ctx;
  // One position more than the cache holds: the limit is checked at build time, before a write
  // could run past the end.
  EXPECT_EQ(vr::build_prefill_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, capacity + 1, true, false).graph,
            nullptr);
  EXPECT_EQ(vr::build_step_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, capacity + 1, true).graph, nullptr);
  EXPECT_EQ(vr::build_step_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, 0, true).graph, nullptr);
  EXPECT_EQ(vr::build_verify_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, 0, 8, true).graph, nullptr);
  // The same call with 5 in place of 0 succeeds, so the refusal above is due to the zero.
  EXPECT_NE(vr::build_verify_graph(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, 8, true).graph, nullptr);
  // The batched graphs have no soft-max path, and take a cache of their batch size only.
  EXPECT_EQ(vr::build_encoder_graph_batched(ctx, l.m().tensors, hp, 4, 2, true).graph, nullptr);
  // 17 mel frames are enough for two audio tokens, so it is the batch size of 0 that is refused.
  EXPECT_EQ(vr::build_encoder_graph_batched(ctx, l.m().tensors, hp, 17, 0, true).graph, nullptr);
  EXPECT_EQ(vr::build_prefill_graph_batched(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, 1, false).graph, nullptr);
  // The session's ordinary cache counts as a batch of one. The calls around this one change a
  // single argument each, the attention variant or the batch size, and are refused.
  EXPECT_NE(vr::build_prefill_graph_batched(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, 1, true).graph, nullptr);
  EXPECT_EQ(vr::build_prefill_graph_batched(ctx, l.m().tensors, hp, l.s().kv, nullptr, 5, 2, true).graph, nullptr);
  EXPECT_EQ(vr::build_step_graph_batched(ctx, l.m().tensors, hp, l.s().kv, nullptr, 8, 1, false).graph, nullptr);
  EXPECT_NE(vr::build_step_graph_batched(ctx, l.m().tensors, hp, l.s().kv, nullptr, 8, 1, true).graph, nullptr);
  ggml_free(ctx);
}

}  // namespace
}  // namespace engine_voxtral_realtime_reference_test
