#include "parakeet/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/log.h"
#include "ggml-backend.h"
#include "runtime/tensors.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kDecoderTag = "parakeet decoder";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The vector kernels are built for AVX-512, AVX2 and the baseline, the best one chosen when the
// program starts. Each sums in the same order (16 lanes, then a fixed tree), and this file is built
// without fused multiply-adds, so every build gives the same bits. Not under ThreadSanitizer: the
// clones' resolver runs while the program is being linked, before the sanitizer's run time is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TRANSCRIBE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TRANSCRIBE_VECTOR_CLONES
#endif

constexpr int kLanes = 16;

// y[r] = W[r] . x (+ b[r]) for W of n_rows x n_cols; with `accumulate`, y[r] += W[r] . x.
TRANSCRIBE_VECTOR_CLONES
void matvec_rows(const float* w, const float* b, const float* x, int n_rows, int n_cols, float* y, bool accumulate) {
  for (int r = 0; r < n_rows; ++r) {
    const float* row = w + static_cast<size_t>(r) * n_cols;
    float lane[kLanes] = {};
    int k = 0;
    for (; k + kLanes <= n_cols; k += kLanes) {
      for (int j = 0; j < kLanes; ++j) lane[j] += row[k + j] * x[k + j];
    }
    float tail = 0.0f;
    for (; k < n_cols; ++k) tail += row[k] * x[k];
    for (int width = kLanes / 2; width > 0; width /= 2) {
      for (int j = 0; j < width; ++j) lane[j] += lane[j + width];
    }
    const float dot = lane[0] + tail + (b != nullptr ? b[r] : 0.0f);
    y[r] = accumulate ? y[r] + dot : dot;
  }
}

// matvec_rows over a matrix of quants and block scales: each value is its quant times its block's
// scale (exact in a float), summed in matvec_rows's lanes and order, so the bits are the same as
// over the converted floats. n_cols is a whole number of blocks.
TRANSCRIBE_VECTOR_CLONES
void matvec_rows_q8(const int8_t* quants, const float* scales, const float* b, const float* x, int n_rows, int n_cols,
                    float* y, bool accumulate) {
  const int blocks = n_cols / 32;
  for (int r = 0; r < n_rows; ++r) {
    const int8_t* row = quants + static_cast<size_t>(r) * n_cols;
    const float* scale = scales + static_cast<size_t>(r) * blocks;
    float lane[kLanes] = {};
    for (int block = 0; block < blocks; ++block) {
      // A block's values first: written into the lanes' sums, gcc converts the quants one by one.
      float value[32];
      for (int j = 0; j < 32; ++j) value[j] = static_cast<float>(row[32 * block + j]) * scale[block];
      const float* xs = x + 32 * block;
      for (int j = 0; j < kLanes; ++j) lane[j] += value[j] * xs[j];
      for (int j = 0; j < kLanes; ++j) lane[j] += value[kLanes + j] * xs[kLanes + j];
    }
    for (int width = kLanes / 2; width > 0; width /= 2) {
      for (int j = 0; j < width; ++j) lane[j] += lane[j + width];
    }
    const float dot = lane[0] + 0.0f + (b != nullptr ? b[r] : 0.0f);  // + the float path's empty tail
    y[r] = accumulate ? y[r] + dot : dot;
  }
}

void matvec(const float* w, const float* b, const float* x, int n_rows, int n_cols, float* y) {
  matvec_rows(w, b, x, n_rows, n_cols, y, false);
}

// Rows [first, first + n_rows) of a host matrix of n_cols columns.
void matvec_rows(const HostMatrix& w, int first, const float* b, const float* x, int n_rows, int n_cols, float* y,
                 bool accumulate) {
  const auto at = static_cast<size_t>(first) * static_cast<size_t>(n_cols);
  if (w.quants.empty()) {
    matvec_rows(w.values.data() + at, b, x, n_rows, n_cols, y, accumulate);
  } else {
    matvec_rows_q8(w.quants.data() + at, w.scales.data() + at / 32, b, x, n_rows, n_cols, y, accumulate);
  }
}

// Below this many weights (1 MB of floats) a product is left to one thread: waking the helpers
// costs about what the product does.
constexpr int64_t kSplitWeights = int64_t{1} << 18;

// fn(first row, rows) over n_rows split into one run of rows per thread; every row is summed on one
// thread exactly as matvec_rows sums it, so the split changes no bit.
void split_rows(HostWorkers& workers, int n_rows, int n_cols, const std::function<void(int, int)>& fn) {
  const int parts = static_cast<int64_t>(n_rows) * n_cols < kSplitWeights ? 1 : std::min(workers.n_threads(), n_rows);
  if (parts < 2) {
    fn(0, n_rows);
    return;
  }
  workers.run(parts, [&](int i) {
    const int first = static_cast<int>(static_cast<int64_t>(n_rows) * i / parts);
    const int end = static_cast<int>(static_cast<int64_t>(n_rows) * (i + 1) / parts);
    fn(first, end - first);
  });
}

// y = W x + b with W's rows split over the helpers.
void matvec_split(HostWorkers& workers, const HostMatrix& w, const float* b, const float* x, int n_rows, int n_cols,
                  float* y) {
  split_rows(workers, n_rows, n_cols, [&](int first, int rows) {
    matvec_rows(w, first, b != nullptr ? b + first : nullptr, x, rows, n_cols, y + first, false);
  });
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

enum class Activation { relu, sigmoid, tanh };

Activation activation_of(const std::string& name) {
  if (name == "relu") return Activation::relu;
  if (name == "sigmoid") return Activation::sigmoid;
  return Activation::tanh;
}

// The prediction network and the joint, with the per-call state of one decode.
struct Transducer {
  const ParakeetDecoder& dec;
  std::vector<float> proj;  // T x joint_h: the encoder side of the joint, for every frame at once
  std::vector<float> gates, x, z, pred_proj, logits;
  LstmState committed, candidate;
  Activation activation;
  double proj_ms = 0.0, pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;  // time spent in each part

  int n_threads;
  // The helpers of the predictor's and the joint's products, up for the whole decode: a prediction
  // reads every LSTM weight (26 MB at two layers of 640), which one thread takes milliseconds to do.
  HostWorkers workers;

  Transducer(const ParakeetDecoder& d, int threads, int product_threads)
      : dec(d), activation(activation_of(d.activation)), n_threads(threads), workers(product_threads) {
    const auto h = static_cast<size_t>(d.pred_hidden);
    for (LstmState* s : {&committed, &candidate}) {
      s->h.assign(d.lstm.size(), std::vector<float>(h, 0.0f));
      s->c.assign(d.lstm.size(), std::vector<float>(h, 0.0f));
    }
    gates.resize(4 * h);
    x.resize(h);
    z.resize(static_cast<size_t>(d.joint_h));
    pred_proj.resize(static_cast<size_t>(d.joint_h));
    logits.resize(static_cast<size_t>(d.joint_n));
  }

  void project_encoder(const float* enc, int t_enc) {
    const auto start = std::chrono::steady_clock::now();
    const int jh = dec.joint_h, de = dec.d_enc;
    proj.resize(static_cast<size_t>(t_enc) * jh);
    parallel_for(t_enc, n_threads, [&](int t) {
      matvec(dec.enc_w.data(), dec.enc_b.data(), enc + static_cast<size_t>(t) * de, jh, de,
             proj.data() + static_cast<size_t>(t) * jh);
      return true;
    });
    proj_ms += ms_since(start);
  }

  // One LSTM step from `committed` into `candidate`; the last layer's h is the prediction.
  void predictor_step(int32_t last_token) {
    const auto start = std::chrono::steady_clock::now();
    const int h = dec.pred_hidden;
    if (last_token >= 0) {
      std::memcpy(x.data(), dec.embed.data() + static_cast<size_t>(last_token) * h, sizeof(float) * h);
    } else {
      std::fill(x.begin(), x.end(), 0.0f);
    }
    const float* input = x.data();
    for (size_t l = 0; l < dec.lstm.size(); ++l) {
      const LstmLayerWeights& w = dec.lstm[l];
      const float* h_in = committed.h[l].data();
      split_rows(workers, 4 * h, 2 * h, [&](int first, int rows) {
        matvec_rows(w.wx, first, w.bias.data() + first, input, rows, h, gates.data() + first, false);
        matvec_rows(w.wh, first, nullptr, h_in, rows, h, gates.data() + first, true);
      });
      float* c_out = candidate.c[l].data();
      float* h_out = candidate.h[l].data();
      const float* c_in = committed.c[l].data();
      for (int k = 0; k < h; ++k) {
        const float i = sigmoid(gates[static_cast<size_t>(k)]);
        const float f = sigmoid(gates[static_cast<size_t>(h + k)]);
        const float g = std::tanh(gates[static_cast<size_t>(2 * h + k)]);
        const float o = sigmoid(gates[static_cast<size_t>(3 * h + k)]);
        c_out[k] = f * c_in[k] + i * g;
        h_out[k] = o * std::tanh(c_out[k]);
      }
      input = h_out;
    }
    matvec_split(workers, dec.pred_w, dec.pred_b.data(), candidate.h.back().data(), dec.joint_h, h,
                 pred_proj.data());
    pred_ms += ms_since(start);
  }

  void joint_step(int t) {
    const auto start = std::chrono::steady_clock::now();
    const int jh = dec.joint_h;
    const float* e = proj.data() + static_cast<size_t>(t) * jh;
    for (int k = 0; k < jh; ++k) {
      const float v = e[k] + pred_proj[static_cast<size_t>(k)];
      switch (activation) {
        case Activation::relu: z[static_cast<size_t>(k)] = v > 0.0f ? v : 0.0f; break;
        case Activation::sigmoid: z[static_cast<size_t>(k)] = sigmoid(v); break;
        case Activation::tanh: z[static_cast<size_t>(k)] = std::tanh(v); break;
      }
    }
    matvec_split(workers, dec.out_w, dec.out_b.data(), z.data(), dec.joint_n, jh, logits.data());
    joint_ms += ms_since(start);
  }

  float confidence(int v) {
    const auto start = std::chrono::steady_clock::now();
    const float c = token_confidence(logits.data(), v);
    conf_ms += ms_since(start);
    return c;
  }

  // The timing line of one decode.
  void report(const char* tag, int64_t iterations, int emitted, int t_enc, bool per_iteration) const {
    const double total = proj_ms + pred_ms + joint_ms + conf_ms;
    const double per_iter_us = (pred_ms + joint_ms) * 1000.0 / static_cast<double>(std::max<int64_t>(iterations, 1));
    if (per_iteration) {
      log(TRANSCRIBE_LOG_DEBUG,
          "%s: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
          "total=%.1f ms  per_iter=%.0f us",
          tag, static_cast<long long>(iterations), emitted, t_enc, proj_ms, pred_ms, joint_ms, conf_ms, total,
          per_iter_us);
    } else {
      log(TRANSCRIBE_LOG_DEBUG,
          "%s: %lld iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
          "total=%.1f ms",
          tag, static_cast<long long>(iterations), emitted, t_enc, proj_ms, pred_ms, joint_ms, conf_ms, total);
    }
  }

  void commit() { std::swap(committed, candidate); }
};

bool check_args(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, const char* tag) {
  if (enc == nullptr || t_enc <= 0 || d_enc <= 0) return false;
  if (d_enc != dec.d_enc) {
    log(TRANSCRIBE_LOG_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", tag, d_enc, dec.d_enc);
    return false;
  }
  return true;
}

struct RnntOutcome {
  int64_t iterations = 0;
  int emitted = 0;
  bool capped = false;
};

// The greedy RNN-T loop over frames 0..t_enc-1 from `tr.committed` and `last`: a blank moves to the
// next frame, a token stays at the frame until max_symbols tokens were emitted there. Tokens carry
// frame_offset + their frame.
RnntOutcome rnnt_loop(Transducer& tr, int t_enc, int32_t& last, int32_t frame_offset,
                      std::vector<DecodedToken>& tokens) {
  const ParakeetDecoder& dec = tr.dec;
  const int v = dec.pred_vocab;
  RnntOutcome out;
  int64_t t = 0;
  const int64_t cap = 16 * static_cast<int64_t>(t_enc) + 1024;
  bool predict = true;
  int at_frame = 0;
  do {
    if (predict) tr.predictor_step(last);
    tr.joint_step(static_cast<int>(t));
    const float* logits = tr.logits.data();
    const int k = argmax(logits, v);
    ++out.iterations;
    if (k == dec.blank) {
      predict = false;
      ++t;
      at_frame = 0;
    } else {
      tokens.push_back({k, tr.confidence(v), frame_offset + static_cast<int32_t>(t), 1});
      tr.commit();
      last = k;
      predict = true;
      ++out.emitted;
      if (dec.max_symbols < 1 || at_frame + 1 < dec.max_symbols) {
        ++at_frame;
      } else {
        ++t;
        at_frame = 0;
      }
    }
  } while (t < t_enc && out.iterations < cap);
  out.capped = out.iterations >= cap;
  return out;
}

// True when the state has one h and one c of H floats for every predictor layer.
bool state_fits(const ParakeetDecoder& dec, const LstmState& state) {
  if (state.h.size() != dec.lstm.size() || state.c.size() != dec.lstm.size()) return false;
  const auto h = static_cast<size_t>(dec.pred_hidden);
  for (size_t l = 0; l < dec.lstm.size(); ++l) {
    if (state.h[l].size() != h || state.c[l].size() != h) return false;
  }
  return true;
}

}  // namespace

int argmax(const float* values, int n) {
  if (n < 2) return 0;
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

float token_confidence(const float* logits, int v) {
  if (v <= 1) return 1.0f;
  const float m = *std::max_element(logits, logits + v);
  double sum = 0.0;
  for (int i = 0; i < v; ++i) sum += std::exp(logits[i] - m);
  double entropy = 0.0;
  for (int i = 0; i < v; ++i) {
    const double p = std::exp(logits[i] - m) / sum;
    entropy -= p * std::log(p + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / std::log(static_cast<double>(v)));
}

namespace {

// A host copy of a head tensor that must hold `expected` values; false (logged) otherwise.
bool host_copy(const ggml_tensor* t, size_t expected, std::vector<float>& out, const char* tag) {
  if (!read_tensor_to_f32(t, out, tag)) return false;
  if (out.size() != expected) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds %zu values, expected %zu", tag, t->name, out.size(), expected);
    return false;
  }
  return true;
}

// A host matrix of `expected` values: a Q8_0 tensor's quants and scales, any other as floats.
bool host_matrix(const ggml_tensor* t, size_t expected, HostMatrix& out, const char* tag) {
  if (t == nullptr || t->type != GGML_TYPE_Q8_0) return host_copy(t, expected, out.values, tag);
  if (static_cast<size_t>(ggml_nelements(t)) != expected) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds %lld values, expected %zu", tag, t->name,
        static_cast<long long>(ggml_nelements(t)), expected);
    return false;
  }
  std::vector<Q8Block> blocks(expected / 32);
  ggml_backend_tensor_get(t, blocks.data(), 0, ggml_nbytes(t));
  keep_q8_blocks(blocks.data(), blocks.size(), out);
  return true;
}

}  // namespace

void keep_q8_blocks(const Q8Block* blocks, size_t n_blocks, HostMatrix& out) {
  out.values.clear();
  out.quants.resize(32 * n_blocks);
  out.scales.resize(n_blocks);
  for (size_t i = 0; i < n_blocks; ++i) {
    out.scales[i] = ggml_fp16_to_fp32(blocks[i].d);
    std::memcpy(out.quants.data() + 32 * i, blocks[i].qs, 32);
  }
}

int build_ctc_decoder(const HeadTensors& w, int32_t d_enc, int32_t classes, ParakeetDecoder& dec, const char* tag) {
  dec.head_kind = kHeadCtc;
  dec.d_enc = d_enc;
  dec.n_classes = classes;
  dec.blank = classes - 1;
  dec.durations.clear();
  dec.max_symbols = 0;
  const auto d = static_cast<size_t>(d_enc), c = static_cast<size_t>(classes);
  return host_copy(w.ctc_w, c * d, dec.ctc_w, tag) && host_copy(w.ctc_b, c, dec.ctc_b, tag) ? 0 : 4;
}

int build_transducer_decoder(const HeadTensors& w, int32_t d_enc, int32_t pred_hidden, int32_t pred_vocab,
                             int32_t joint_hidden, int32_t joint_n, ParakeetDecoder& dec, const char* tag) {
  dec.d_enc = d_enc;
  dec.pred_hidden = pred_hidden;
  dec.pred_vocab = pred_vocab;
  dec.joint_h = joint_hidden;
  dec.joint_n = joint_n;
  dec.blank = pred_vocab - 1;
  const auto d = static_cast<size_t>(d_enc), h = static_cast<size_t>(pred_hidden), v = static_cast<size_t>(pred_vocab);
  const auto j = static_cast<size_t>(joint_hidden), n = static_cast<size_t>(joint_n);
  bool ok = host_copy(w.pred_embed, v * h, dec.embed, tag);
  dec.lstm.assign(w.pred_layers.size(), LstmLayerWeights{});
  for (size_t i = 0; i < w.pred_layers.size() && ok; ++i) {
    const PredictorLayerTensors& t = w.pred_layers[i];
    ok = host_matrix(t.wx, 4 * h * h, dec.lstm[i].wx, tag) && host_matrix(t.wh, 4 * h * h, dec.lstm[i].wh, tag) &&
         host_copy(t.bias, 4 * h, dec.lstm[i].bias, tag);
  }
  ok = ok && host_copy(w.joint_enc_w, j * d, dec.enc_w, tag) && host_copy(w.joint_enc_b, j, dec.enc_b, tag) &&
       host_matrix(w.joint_pred_w, j * h, dec.pred_w, tag) && host_copy(w.joint_pred_b, j, dec.pred_b, tag) &&
       host_matrix(w.joint_out_w, n * j, dec.out_w, tag) && host_copy(w.joint_out_b, n, dec.out_b, tag);
  return ok ? 0 : 4;
}

int build_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, ParakeetDecoder& dec) {
  if (hp.head_kind == kHeadCtc) return build_ctc_decoder(w, hp.d_model, hp.ctc_classes, dec, kDecoderTag);
  dec.head_kind = hp.head_kind;
  dec.activation = hp.joint_activation;
  dec.durations = hp.tdt_durations;
  dec.max_symbols = hp.max_symbols;
  return build_transducer_decoder(w, hp.d_model, hp.predictor_hidden, hp.predictor_vocab, hp.joint_hidden,
                                  hp.predictor_vocab + hp.joint_num_extra_outputs, dec, kDecoderTag);
}

int decode_tdt(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
               std::vector<DecodedToken>& tokens) {
  if (!check_args(dec, enc, t_enc, d_enc, "parakeet decoder")) return 1;
  Transducer tr(dec, n_threads, n_threads);
  tr.project_encoder(enc, t_enc);
  const int v = dec.pred_vocab;
  const int n_durations = static_cast<int>(dec.durations.size());
  // 64-bit frame arithmetic: a duration can never push t past the int range.
  int64_t t = 0;
  int64_t s = 0, n = 0;
  const int64_t cap = 16 * static_cast<int64_t>(t_enc) + 1024;
  int32_t last = -1;
  bool predict = true;
  int emitted = 0;
  do {
    if (predict) tr.predictor_step(last);
    tr.joint_step(static_cast<int>(t));
    const float* logits = tr.logits.data();
    const int k = argmax(logits, v);
    const int di = n_durations < 2 ? 0 : argmax(logits + v, n_durations);
    const int d = dec.durations[static_cast<size_t>(di)];
    ++n;
    if (k != dec.blank) {
      tokens.push_back({k, tr.confidence(v), static_cast<int32_t>(t), d});
      tr.commit();
      last = k;
      predict = true;
      ++emitted;
    } else {
      predict = false;
    }
    t += d;
    if (d > 0) {
      s = 0;
    } else {
      ++s;
      if (dec.max_symbols >= 1 && s >= dec.max_symbols) {
        ++t;
        s = 0;
      } else if (k == dec.blank && dec.max_symbols >= 1 && n + (dec.max_symbols - s) < cap) {
        n += dec.max_symbols - s;
        ++t;
        s = 0;
      }
    }
  } while (t < t_enc && n < cap);
  tr.report("decoder", n, emitted, t_enc, true);
  if (n >= cap) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: hit iteration cap (%lld) — pathological logits or loop bug",
        static_cast<long long>(cap));
    return 8;
  }
  return 0;
}

int decode_rnnt(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
                std::vector<DecodedToken>& tokens) {
  if (!check_args(dec, enc, t_enc, d_enc, "parakeet decoder (rnnt)")) return 1;
  Transducer tr(dec, n_threads, n_threads);
  tr.project_encoder(enc, t_enc);
  int32_t last = -1;
  const RnntOutcome r = rnnt_loop(tr, t_enc, last, 0, tokens);
  tr.report("decoder (rnnt)", r.iterations, r.emitted, t_enc, false);
  if (r.capped) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%lld) — pathological logits or loop bug",
        static_cast<long long>(16 * static_cast<int64_t>(t_enc) + 1024));
    return 8;
  }
  return 0;
}

int decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int t_chunk, int d_enc, LstmState& state,
                       int32_t& last_token, int32_t frame_offset, int n_threads, std::vector<DecodedToken>& tokens) {
  if (dec.head_kind != kHeadRnnt) {
    log(TRANSCRIBE_LOG_ERROR,
        "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T");
    return 2;
  }
  if (!check_args(dec, enc, t_chunk, d_enc, "parakeet decoder (rnnt-stream)")) return 1;
  // A chunk is decoded right after its graph, while the graph's workers still poll for work on every
  // core: helpers woken then wait for those cores (1-frame chunks at 8 threads took a fifth longer),
  // so a stream's predictor and joint stay on this thread.
  Transducer tr(dec, n_threads, 1);
  if (state_fits(dec, state)) {
    tr.committed = state;
  } else {
    state = tr.committed;
    last_token = -1;
  }
  tr.project_encoder(enc, t_chunk);
  int32_t last = last_token;
  const RnntOutcome r = rnnt_loop(tr, t_chunk, last, frame_offset, tokens);
  if (r.capped) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%lld)",
        static_cast<long long>(16 * static_cast<int64_t>(t_chunk) + 1024));
    return 8;
  }
  state = std::move(tr.committed);
  last_token = last;
  return 0;
}

int decode_ctc(const ParakeetDecoder& dec, const float* enc, int t_enc, int d_enc, int n_threads,
               std::vector<DecodedToken>& tokens) {
  if (!check_args(dec, enc, t_enc, d_enc, "parakeet decoder (ctc)")) return 1;
  const auto start = std::chrono::steady_clock::now();
  const int c = dec.n_classes;
  std::vector<float> logits(static_cast<size_t>(t_enc) * c);
  parallel_for(t_enc, n_threads, [&](int t) {
    float* row = logits.data() + static_cast<size_t>(t) * c;
    matvec(dec.ctc_w.data(), dec.ctc_b.data(), enc + static_cast<size_t>(t) * d_enc, c, d_enc, row);
    const float m = *std::max_element(row, row + c);
    double sum = 0.0;
    for (int k = 0; k < c; ++k) sum += std::exp(static_cast<double>(row[k]) - m);
    const auto lse = static_cast<float>(m + std::log(sum));
    for (int k = 0; k < c; ++k) row[k] -= lse;
    return true;
  });
  int previous = -1;
  for (int t = 0; t < t_enc; ++t) {
    const float* row = logits.data() + static_cast<size_t>(t) * c;
    const int k = argmax(row, c);
    if (k != previous && k != dec.blank) tokens.push_back({k, std::exp(row[k]), t, 1});
    previous = k;
  }
  log(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%zu", t_enc, ms_since(start),
      tokens.size());
  return 0;
}

}  // namespace transcribe::parakeet
