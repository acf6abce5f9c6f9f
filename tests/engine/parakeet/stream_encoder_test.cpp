// The chunk encoder of cache-aware streaming on a small chunked RNN-T model: the first chunk is
// the whole-input encoder of its window, later chunks carry the caches, and the position memo
// changes no frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "parakeet/encoder.h"
#include "parakeet/model.h"
#include "parakeet/stream_encoder.h"
#include "tests/engine/parakeet/parakeet_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

namespace engine_parakeet_stream_encoder_test {
namespace {

using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

// Left context 4, right context 1 (chunks of 2 frames), causal stem and convolution.
const char* kChunked =
    R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,"n_layers":2,
        "kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
        "context":[4,1],"conv_context":[8,0],"blank_bias":0.0,"seed":8})";

// Loads the small chunked model on the CPU and computes the mel features of one test signal, which
// the tests then cut into windows. A failed load leaves model null and features empty, so each
// test checks model before anything else. Sessions belong to the test that asked for them and are
// freed there, before the destructor frees the model they were made from.
struct Fixture {
  vorsaline::testing::TempDir dir;
  transcribe_model* model = nullptr;
  std::vector<float> features;  // num_mels rows of n_frames
  int n_mels = 0, n_frames = 0;

  Fixture() {
    const auto path = parakeet_test::make_model(dir.path(), "chunked", kChunked);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    if (path.empty() || transcribe_model_load_file(path.string().c_str(), &p, &model) != TRANSCRIBE_STATUS_OK) return;
    const std::vector<float> audio = parakeet_test::test_signal(16000);
    m().frontend->compute(audio.data(), audio.size(), features, n_mels, n_frames, 0);
  }
  ~Fixture() { transcribe_model_free(model); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  ParakeetModel& m() const { return *static_cast<ParakeetModel*>(model); }

  // Sets the attention context on the session by hand, since the tests call init_caches and
  // stream_chunk_step directly. Returns null when the session cannot be made; otherwise the caller
  // must free it.
  transcribe_session* session() const {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) return nullptr;
    auto* ps = static_cast<ParakeetSession*>(s);
    ps->stream_left = m().hparams.att_context_left;
    ps->stream_right = m().hparams.att_context_right;
    return s;
  }

  // Mel frames [first, end) in the encoder's input layout.
  std::vector<float> window(int first, int end) const {
    std::vector<float> out;
    for (int b = 0; b < n_mels; ++b) {
      // Features are stored one mel band after another, so a time window is a slice of each row,
      // not one contiguous block. window(8, 40) copies 32 values from each row. Nothing checks the
      // range: the caller keeps 0 <= first <= end <= n_frames.
      const float* row = features.data() + static_cast<size_t>(b) * n_frames;
      out.insert(out.end(), row + first, row + end);
    }
    return out;
  }

  // The whole-input encoder on a window, as an offline run computes it.
  std::vector<float> offline(const std::vector<float>& mel, int frames) const {
    const auto& hp = m().hparams;
    // With no_alloc set, the 16 MiB hold only tensor and graph descriptions. The tensors get their
    // data from the graph allocator below, so inputs can be written only after
    // ggml_gallocr_alloc_graph has succeeded.
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    auto g = transcribe::parakeet::build_encoder(ctx, m().weights, hp, frames);
    std::vector<float> out;
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m().backends.primary));
    // If building, allocating or computing fails, the result stays empty and the size check in
    // expect_close reports it.
    if (g.graph != nullptr && ggml_gallocr_alloc_graph(alloc, g.graph)) {
      ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
      std::vector<float> pos, mask;
      transcribe::parakeet::fill_positions(hp, g.n_frames, g.n_positions, pos);
      ggml_backend_tensor_set(g.pos_emb, pos.data(), 0, ggml_nbytes(g.pos_emb));
      // The same chunk mask as the stream's context of 4 and 1: of 4 frames, queries 0 and 1 see
      // keys 0 to 1, while queries 2 and 3 see keys 0 to 3. Without it the two encoders would not
      // be comparable.
      transcribe::parakeet::fill_chunked_mask(g.n_frames, hp.att_context_left, hp.att_context_right, mask);
      ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
      if (ggml_backend_graph_compute(m().backends.primary, g.graph) == GGML_STATUS_SUCCESS) {
        out.resize(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
      }
    }
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
    return out;
  }
};

// The tolerance is absolute for small values and relative for large ones: a wanted 0.02 allows
// 1e-4, a wanted 5 allows 5e-4. A failed ASSERT leaves only this helper, so the calling test is
// marked as failed but goes on.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << what << ", value " << i;
  }
}

// A chunk of new mel frames [first, end) after a pre-encode cache of 16 frames, two stem frames dropped.
struct Chunk {
  int first, end;
};

TEST(ParakeetStreamEncoder, ChunksCachesAndTheMemo) {
  Fixture f;
  ASSERT_NE(f.model, nullptr);
  // The last chunk below reads up to mel frame 96, and window() does not check its bounds.
  ASSERT_GE(f.n_frames, 96);
  const auto& hp = f.m().hparams;
  transcribe_session* a = f.session();
  transcribe_session* b = f.session();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto& sa = *static_cast<ParakeetSession*>(a);
  auto& sb = *static_cast<ParakeetSession*>(b);
  ASSERT_EQ(transcribe::parakeet::init_caches(sa, f.m()), 0);
  ASSERT_EQ(transcribe::parakeet::init_caches(sb, f.m()), 0);
  // Both sessions start from zeroed caches, so neither result depends on what the buffers held
  // before.
  ggml_backend_buffer_clear(sa.caches.buffer, 0);
  ggml_backend_buffer_clear(sb.caches.buffer, 0);

  // The first chunk, with nothing cached, is the whole-input encoder of its window.
  const std::vector<float> first = f.window(0, 24);
  ASSERT_EQ(transcribe::parakeet::stream_chunk_step(sa, f.m(), first.data(), 24, 0, 24), 0);
  const std::vector<float> offline = f.offline(first, 24);
  // The causal stem turns n mel frames into n / 8 + 1 frames: 24 give 4, and nothing is dropped
  // from a first chunk.
  ASSERT_EQ(sa.encoder_frames, 4);
  expect_close(sa.encoder_out, offline, "first chunk");
  EXPECT_EQ(sa.channel_len, 4);
  EXPECT_EQ(sa.frame_offset, 4);
  EXPECT_EQ(sa.consumed_mel_frames, 24);
  // Relative positions for 4 cached and 4 new keys seen from 4 queries: 4 + 2 * 4 - 1 = 11.
  EXPECT_EQ(sa.caches.memo_positions, hp.att_context_left + 2 * 4 - 1);

  // Later chunks: session b never takes the memo, so that its positions come in each graph.
  ASSERT_EQ(transcribe::parakeet::stream_chunk_step(sb, f.m(), first.data(), 24, 0, 24), 0);
  // The lengths vary on purpose for the checks below: 16, 16, 8 and 32 new mel frames give 3, 3, 2
  // and 5 encoder frames, hence 9, 9, 7 and 13 positions.
  const Chunk chunks[] = {{24, 40}, {40, 56}, {56, 64}, {64, 96}};
  int offset = 4;
  for (const Chunk& c : chunks) {
    // Each window starts 16 mel frames early, so {24, 40} passes frames 8 to 39. Only the new
    // frames are given as consumed in the last argument.
    const std::vector<float> w = f.window(c.first - 16, c.end);
    const int n = c.end - c.first + 16;
    ASSERT_EQ(transcribe::parakeet::stream_chunk_step(sa, f.m(), w.data(), n, 2, c.end - c.first), 0);
    // Reset before each step, because a step can fill the memo, as the first one did. No chunk has
    // -1 positions, so the memo can never match.
    sb.caches.memo_positions = -1;
    ASSERT_EQ(transcribe::parakeet::stream_chunk_step(sb, f.m(), w.data(), n, 2, c.end - c.first), 0);
    expect_close(sa.encoder_out, sb.encoder_out, "memo");
    const int t = sa.encoder_frames;
    // For {24, 40}, 32 mel frames make 5 stem frames; dropping 2 leaves 3, which is 16 / 8 + 1.
    EXPECT_EQ(t, (c.end - c.first) / 8 + 1);
    offset += t;
    EXPECT_EQ(sa.frame_offset, offset);
    // The cache was already full after the first chunk, so its length stays at the left context.
    EXPECT_EQ(sa.channel_len, hp.att_context_left);
  }
  EXPECT_EQ(sa.consumed_mel_frames, 96);
  EXPECT_EQ(sa.chunk_counter, 5);
  ASSERT_EQ(sa.decoded.size(), sb.decoded.size());
  ASSERT_FALSE(sa.decoded.empty());
  for (size_t i = 0; i < sa.decoded.size(); ++i) {
    EXPECT_EQ(sa.decoded[i].token, sb.decoded[i].token);
    EXPECT_EQ(sa.decoded[i].frame, sb.decoded[i].frame);
    // Frames are counted over the whole stream, not within a chunk. Equal neighbours are allowed,
    // since an RNN-T can emit several tokens on one frame.
    if (i > 0) {
      EXPECT_GE(sa.decoded[i].frame, sa.decoded[i - 1].frame);
    }
  }
  EXPECT_LT(sa.decoded.back().frame, offset);

  // A chunk of the memo's position count takes the memo; another count brings the positions input.
  // Keys and values stay in their columns while those hold the next chunk too, else go to the other
  // set from column 0.
  const int64_t kv_columns = sa.caches.last_k[0]->ne[1];
  const struct {
    int n;
    bool at_end;  // the cache's columns end where this chunk's keys do
  } builds[] = {{24, true}, {32, true}, {16, false}};
  for (const auto& [n, at_end] : builds) {
    // These graphs are only built, never computed, so they need no allocator and leave the cache
    // contents alone.
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    transcribe::parakeet::CacheIo io;
    io.last_channel = sa.caches.last_channel, io.last_time = sa.caches.last_time;
    io.last_k = sa.caches.last_k, io.last_v = sa.caches.last_v;
    io.pos_proj = sa.caches.pos_proj, io.memo_positions = sa.caches.memo_positions;
    io.memo_turned = sa.caches.memo_turned;
    const int t = n / 8 + 1;
    // For n = 24, t is 4 and the start is kv_columns - 8: four cached columns, then four new ones
    // that end at the last column. The next chunk has no room behind them.
    io.kv_start = at_end ? static_cast<int32_t>(kv_columns - hp.att_context_left - t) : 0;
    if (!at_end) {
      // Starting at column 0 with t = 3, this chunk fills columns 0 to 6 and the next, starting at
      // 3, would need columns up to 9: 4 + 2 * 3 = 10 in all.
      ASSERT_LE(hp.att_context_left + 2 * t, kv_columns) << "room for two chunks";
    }
    // The 16 extra mel frames add two stem frames, which the drop of 2 removes again, so the graph
    // has t frames.
    auto g = transcribe::parakeet::build_streaming_encoder(ctx, f.m().weights, hp, n + 16, 2, io);
    ASSERT_NE(g.output, nullptr);
    ASSERT_EQ(g.n_frames, t);
    EXPECT_EQ(g.pos_emb == nullptr, g.n_positions == sa.caches.memo_positions) << n;
    EXPECT_TRUE(io.key_value);
    // One key output per layer when the cache has to go to the other set, none when the keys stay
    // in place. The next start is then 0 or t, as the chunk's own frames move the window along.
    EXPECT_EQ(io.k_out.size(), at_end ? static_cast<size_t>(hp.n_layers) : 0u) << n;
    EXPECT_EQ(io.v_out.size(), io.k_out.size());
    EXPECT_EQ(io.kv_next_start, at_end ? 0 : t) << n;
    EXPECT_TRUE(io.channel_out.empty());
    ggml_free(ctx);
  }
  transcribe_session_free(a);
  transcribe_session_free(b);
}

// The stream's chunk geometry for a right context of 1: 16 new frames a chunk, 9 cache frames and
// 2 stem frames dropped after the first.
TEST(ParakeetStreamEncoder, AChunkSequenceMatchesTheReference) {
  Fixture f;
  ASSERT_NE(f.model, nullptr);
  transcribe_session* session = f.session();
  ASSERT_NE(session, nullptr);
  auto& s = *static_cast<ParakeetSession*>(session);
  ASSERT_EQ(transcribe::parakeet::init_caches(s, f.m()), 0);
  ggml_backend_buffer_clear(s.caches.buffer, 0);
  struct Planned {
    int window, drop, fresh;
  };
  // Later windows are 9 cached plus 16 new mel frames. The six chunks consume 96 frames in total.
  const Planned plan[] = {{16, 0, 16}, {25, 2, 16}, {25, 2, 16}, {25, 2, 16}, {25, 2, 16}, {25, 2, 16}};
  std::vector<float> frames;
  std::string plan_text;
  int consumed = 0;
  bool moved = false, copied = false;  // the cache moved along its columns; it went to the other set
  for (const Planned& p : plan) {
    const int32_t start = s.caches.kv_start;
    std::vector<float> w(static_cast<size_t>(f.n_mels) * p.window, 0.0f);
    for (int b = 0; b < f.n_mels; ++b) {
      for (int i = 0; i < p.window; ++i) {
        // The window's first frame lies window - fresh before the consumed position: the second
        // window starts at 16 - 9 = 7 and ends at 31. An index before the input would leave the
        // zero in place.
        const int frame = consumed - (p.window - p.fresh) + i;
        if (frame >= 0) w[static_cast<size_t>(b) * p.window + i] = f.features[static_cast<size_t>(b) * f.n_frames + frame];
      }
    }
    ASSERT_EQ(transcribe::parakeet::stream_chunk_step(s, f.m(), w.data(), p.window, p.drop, p.fresh), 0);
    frames.insert(frames.end(), s.encoder_out.begin(), s.encoder_out.end());
    moved = moved || s.caches.kv_start > start;
    copied = copied || (start > 0 && s.caches.kv_start == 0);
    consumed += p.fresh;
    plan_text += std::to_string(p.window) + "," + std::to_string(p.drop) + "," + std::to_string(p.fresh) + " ";
  }
  // Both ways of keeping keys and values must occur in this plan, or the comparison below would
  // say nothing about the one left out.
  EXPECT_TRUE(moved);
  EXPECT_TRUE(copied);
  parakeet_test::Reference ref;
  // The reference gets the whole feature matrix and the plan text, such as "16,0,16 25,2,16 ", and
  // reads the same model file, which make_model wrote under the fixture's name.
  ASSERT_TRUE(parakeet_test::run_reference(f.dir.path() / "chunked.gguf", f.features, f.n_frames, ref, plan_text));
  ASSERT_EQ(ref.frames * ref.d_model, static_cast<int>(frames.size()));
  // As for whole inputs: the largest difference against the largest reference value.
  double max_diff = 0.0, max_ref = 0.0;
  size_t worst = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double diff = std::fabs(static_cast<double>(frames[i]) - ref.encoder[i]);
    if (diff > max_diff) max_diff = diff, worst = i;
    max_ref = std::max(max_ref, static_cast<double>(std::fabs(ref.encoder[i])));
  }
  EXPECT_LE(max_diff / max_ref, 1e-3) << "largest difference " << max_diff << " of " << max_ref << " at frame "
                                      << worst / static_cast<size_t>(ref.d_model);
  // Flattened in the reference file's order of id, frame and duration. The check for an empty list
  // matters because two empty lists would compare equal.
  std::vector<int> tokens;
  for (const auto& d : s.decoded) tokens.insert(tokens.end(), {d.token, d.frame, d.duration});
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens, ref.tokens);
  transcribe_session_free(session);
}

TEST(ParakeetStreamEncoder, Refusals) {
  Fixture f;
  ASSERT_NE(f.model, nullptr);
  transcribe_session* s = f.session();
  ASSERT_NE(s, nullptr);
  auto& ps = *static_cast<ParakeetSession*>(s);
  engine_test::LogCapture log;
  {
    // This changes the loaded model itself, so the saved value has to be back before the next
    // init_caches, which is expected to succeed on the same session.
    auto& hp = f.m().hparams;
    const int32_t saved = hp.conv_context_left;
    hp.conv_context_left = 0;
    EXPECT_EQ(transcribe::parakeet::init_caches(ps, f.m()), 1);
    hp.conv_context_left = saved;
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "parakeet stream init_caches: degenerate sizes (n_layer=2, d_model=64, T_cache=4, k-1=0)"));
  }
  ASSERT_EQ(transcribe::parakeet::init_caches(ps, f.m()), 0);
  ggml_backend_buffer_clear(ps.caches.buffer, 0);
  // 16 mel frames make 3 stem frames: dropping 3 leaves none.
  const std::vector<float> w = f.window(0, 16);
  EXPECT_EQ(transcribe::parakeet::stream_chunk_step(ps, f.m(), w.data(), 16, 3, 16), 4);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=3 >= T_pre_enc=3"));
  // A refused step must not advance the stream: both counters still stand at the start.
  EXPECT_EQ(ps.frame_offset, 0);
  EXPECT_EQ(ps.consumed_mel_frames, 0);
  transcribe_session_free(s);
}

}  // namespace
}  // namespace engine_parakeet_stream_encoder_test
