/*
 * Loads a model file, opens sessions on the model and writes the token prompt that surrounds the
 * audio. The load works in a fixed order: tokenizer and chat markers, hyper-parameters, weights,
 * the packed gate and up matrices, then the front end, with later steps resting on what earlier
 * ones stored in the model. A session gets its single-utterance cache at creation. The run code
 * later asks the prompt functions here for the ids and for the place where the audio rows go.
 */
#include "funasr_nano/model.h"

#include <chrono>

#include "core/log.h"
#include "funasr_nano/run.h"
#include "runtime/env.h"
#include "runtime/gguf_meta.h"
#include "runtime/threads.h"

namespace transcribe::funasr_nano {

const transcribe_arch_ops kFunAsrNanoOps = {
    .name = "funasr_nano",
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

namespace {

constexpr const char* kTag = "funasr_nano";

int lookup_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out) {
  const struct {
    const char* piece;
    int32_t* id;
  } pieces[] = {{"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"\xC4\x8A", &out.newline},
                {"system", &out.system},         {"user", &out.user},         {"assistant", &out.assistant}};
  for (const auto& p : pieces) {
    *p.id = tokenizer.find_token(p.piece);
    if (*p.id < 0) return load_error("funasr_nano: chat-template piece \"%s\" not in tokenizer", p.piece);
  }
  return 0;
}

// The config is validated before the front end is built from it. On failure m.frontend stays null,
// which run and run_batch refuse. out_dim equals num_mels * lfr_m, as read_hparams has checked.
int build_frontend(FunAsrNanoModel& m) {
  const HParams& hp = m.hparams;
  KaldiFbankConfig c;
  c.num_mels = hp.num_mels;
  c.sample_rate = hp.sample_rate;
  c.frame_length = hp.win_length;
  c.frame_shift = hp.hop_length;
  c.lfr_m = hp.lfr_m;
  c.lfr_n = hp.lfr_n;
  c.out_dim = hp.d_input;
  c.upscale_samples = hp.upscale_samples;
  c.apply_cmvn = hp.apply_cmvn;
  if (auto problem = validate_kaldi_fbank_config(c)) return load_error("funasr_nano: %s", problem->c_str());
  m.frontend = std::make_unique<KaldiFbank>(c);
  return 0;
}

}  // namespace

// The body runs before the members are destroyed, so packed is freed while storage still holds its
// backends.
FunAsrNanoModel::~FunAsrNanoModel() { causal_lm::free_packed_gate_up(packed); }

FunAsrNanoSession::~FunAsrNanoSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

void init_capabilities(FunAsrNanoModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.caps.translate = 0;
  m.features = kFamilyFeatureBit | uint64_t{1} << TRANSCRIBE_FEATURE_ITN;
  m.set_languages({});
}

// Walks from marker to marker: the text before one is encoded, then the marker is added as its id.
// An end marker followed by a line feed thus gives im_end and then the ids of the line feed. After
// a failure ids keeps what was appended so far.
int encode_text(const Tokenizer& tokenizer, int32_t im_start, int32_t im_end, const std::string& text,
                std::vector<int32_t>& ids) {
  static const std::string kStart = "<|im_start|>", kEnd = "<|im_end|>";
  std::vector<int32_t> piece;
  size_t at = 0;
  while (at < text.size()) {
    // npos is the largest size_t, so min picks the nearer marker and yields npos when neither is
    // left. The two markers cannot start at the same place, so comparing next with s tells them
    // apart.
    const size_t s = text.find(kStart, at), e = text.find(kEnd, at);
    const size_t next = std::min(s, e);
    if (next > at) {
      if (int st = tokenizer.encode(text.substr(at, (next == std::string::npos ? text.size() : next) - at), piece)) {
        return st;
      }
      ids.insert(ids.end(), piece.begin(), piece.end());
    }
    if (next == std::string::npos) break;
    ids.push_back(next == s ? im_start : im_end);
    at = next + (next == s ? kStart.size() : kEnd.size());
  }
  return 0;
}

int build_prompt_tokens(const Tokenizer& tokenizer, int32_t im_start, int32_t im_end, const char* language,
                        bool itn_on, int n_audio, std::vector<int32_t>& ids, int& prefix_len) {
  std::string instruction = language != nullptr && language[0] != '\0'
                                ? std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90") + language
                                : std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99");
  if (!itn_on) instruction += "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
  instruction += "\xEF\xBC\x9A";
  ids.clear();
  if (int s = encode_text(tokenizer, im_start, im_end,
                          "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + instruction,
                          ids)) {
    return s;
  }
  // Taken before the placeholders go in, so the audio fills positions prefix_len to prefix_len +
  // n_audio - 1. The text on either side is encoded separately, so no token can span the audio.
  prefix_len = static_cast<int>(ids.size());
  ids.insert(ids.end(), static_cast<size_t>(n_audio), 0);
  return encode_text(tokenizer, im_start, im_end, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

// Rounds up: 8 frames give 1 token, 9 give 2 and 100 give 13. T_lfr must be at least 1, as (0 - 1)
// / 8 + 1 would count one token for no frames; the callers turn such input away first.
int n_audio_tokens(int T_lfr, bool use_low_frame_rate) { return use_low_frame_rate ? (T_lfr - 1) / 8 + 1 : T_lfr; }

transcribe_status load(transcribe_gguf_file& file, const transcribe_model_load_params& params,
                       transcribe_model** out) {
  const auto start = std::chrono::steady_clock::now();
  FunAsrNanoModel* m = nullptr;
  if (auto s = begin_load(file, kFunAsrNanoOps, "fun-asr-nano-2512", &init_capabilities, out, m)) return s;
  if (gguf_get_string_or(file.gguf, "tokenizer.chat_template", m->chat_template, kTag, "") != 0) {
    m->chat_template.clear();
  }
  if (int s = lookup_chat_tokens(m->vocab, m->chat)) return static_cast<transcribe_status>(s);
  HParams& hp = m->hparams;
  if (int s = read_hparams(file.gguf, hp)) return static_cast<transcribe_status>(s);
  m->caps.max_audio_ms = max_audio_ms(hp);
  hp.n_vocab = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_id = m->vocab.bos_token_id;
  hp.eos_id = m->vocab.eos_token_id;
  if (hp.n_vocab != hp.vocab_size) {
    return static_cast<transcribe_status>(
        load_error("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size));
  }
  // Generation stops on this id, and a value of -1 would match no token.
  if (hp.eos_id < 0) return static_cast<transcribe_status>(load_error("funasr_nano: GGUF tokenizer has no eos_token_id"));
  auto bind = [m](ggml_context* meta) { return bind_tensors(meta, m->hparams, m->weights); };
  if (int s = load_weights_one_buffer(file, params, kTag, bind, m->storage, *m)) return static_cast<transcribe_status>(s);
  std::vector<causal_lm::GateUpEntry> entries;
  // Each entry points at the layer's own gate_up, so the loop takes a reference, and dec_layers
  // must not be resized while entries is in use.
  for (DecoderLayer& l : m->weights.dec_layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (!pack_gate_up(m->storage.backends.primary, hp.dec_hidden, hp.dec_intermediate, entries, m->packed, kTag)) {
    causal_lm::free_packed_gate_up(m->packed);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (int s = build_frontend(*m)) return static_cast<transcribe_status>(s);
  m->load_us = micros_since(start);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out) {
  if (auto s = new_session<FunAsrNanoSession>(model, kFunAsrNanoOps, params, out)) return s;
  auto* s = static_cast<FunAsrNanoSession*>(*out);
  const auto* m = static_cast<const FunAsrNanoModel*>(model);
  const HParams& hp = m->hparams;
  // struct_size is the size the caller gives for its struct. One below 20 bytes counts as having
  // no n_ctx, and the field is not read.
  s->n_ctx = params.struct_size >= 20 ? params.n_ctx : 0;
  s->flash_encoder = true;
  s->flash_decoder = true;
  // Comes after the defaults, which it may change. With flash_decoder off, run_batch handles the
  // utterances one at a time.
  apply_flash_attn_env(s->flash_encoder, s->flash_decoder);
  return causal_lm::init_session_cache(s->kv, m->storage.backends.primary, kSessionCachePositions, hp.dec_n_kv_heads,
                                       hp.dec_head_dim, hp.dec_n_layers, s->kv_type, kTag);
}

}  // namespace transcribe::funasr_nano
