/*
 * Turns a legacy .bin checkpoint into a ready model. build reads the file, derives the
 * hyper-parameters, special token ids and language table from its header, then creates a tensor
 * without data under the catalogue name for each tensor it expects. A BinMapping carries the
 * pairing of the two name sets through the mapping calls, and its load list later tells where the
 * bytes of each tensor lie. Binding, backend choice, allocation and the copying of data follow in
 * that order, because later steps use the results of earlier ones. load_whisper_bin owns the model
 * until the build succeeds.
 */
#include "whisper/legacy_build.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/tensors.h"
#include "whisper/model.h"

namespace transcribe::whisper {

// State of one mapping pass. It lives inside build and only borrows ctx and file. map_bin_tensor
// looks a name up in index, marks the entry in consumed and appends the new tensor to loads; all
// three refer to entries by their position in file->tensors.
struct BinMapping {
  ggml_context* ctx = nullptr;
  const WhisperBinFile* file = nullptr;
  std::map<std::string, size_t> index;  // .bin name -> directory entry
  // Indexed directly, so it must be sized to the number of directory entries before the first
  // mapping call.
  std::vector<bool> consumed;
  std::vector<std::pair<ggml_tensor*, size_t>> loads;  // tensor, directory entry
};

namespace {

constexpr const char* kTag = "whisper-bin";

// Text token ids only. The special ids of multilingual models shift with the vocabulary size, so
// fill_hparams appends them; the English list below already ends with its fixed ones, 50257 and
// 50357 to 50361.
constexpr int32_t kSuppressMultilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,
    9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
    20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
constexpr int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,
    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,
    1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,
    4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700,
    14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283,
    40493, 40549, 47282, 49146, 50257, 50357, 50358, 50359, 50360, 50361};

// The order is part of the format: entry i belongs to token 50259 + i, so "en" is 50259 and "zh"
// is 50260. Reordering would attach codes to the wrong embedding rows.
constexpr const char* kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",  "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th",  "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",  "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",  "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps",  "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Tensors that occur once per model. The two convolution biases are flattened to one dimension,
// whatever shape the file gives them.
constexpr BinTensorName kFixed[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// One row per encoder block tensor, with %d standing for the block number on both sides. The key
// projection has no bias. The 15 rows are counted in the context size in build, so a new row must
// be counted there too.
constexpr std::pair<const char*, const char*> kEncoderBlock[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// The same for the 24 tensors of a decoder block, where neither the self-attention nor the
// cross-attention key has a bias.
constexpr std::pair<const char*, const char*> kDecoderBlock[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The name is inferred from the geometry, mainly the number of encoder layers; an unknown count
// gives plain "whisper". Four encoder layers without the multilingual flag give "whisper-tiny.en".
std::string variant_name(const WhisperBinFile& f) {
  std::string v;
  switch (f.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
      // Three models share 32 encoder layers. The decoder depth is tested first, so a model with 4
      // decoder layers is a turbo even when it has 128 mel bins.
      v = f.n_text_layer == 4 ? "whisper-large-v3-turbo" : f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default: v = "whisper"; break;
  }
  if (!f.multilingual) v += ".en";
  return v;
}

void fill_hparams(const WhisperBinFile& f, WhisperHParams& hp) {
  hp.enc_n_layers = f.n_audio_layer;
  hp.enc_d_model = f.n_audio_state;
  hp.enc_n_heads = f.n_audio_head;
  // The feed-forward width is taken as four times the model width, for example 4 · 384 = 1536.
  hp.enc_ffn_dim = 4 * f.n_audio_state;
  hp.num_mel_bins = f.n_mels;
  hp.max_source_positions = f.n_audio_ctx;
  hp.enc_activation = hp.dec_activation = "gelu";
  hp.dec_n_layers = f.n_text_layer;
  hp.dec_d_model = f.n_text_state;
  hp.dec_n_heads = f.n_text_head;
  hp.dec_ffn_dim = 4 * f.n_text_state;
  hp.max_target_positions = f.n_text_ctx;
  hp.vocab_size = f.n_vocab;
  hp.tie_word_embeddings = true;
  hp.scale_embedding = false;
  hp.fe_type = "mel";
  hp.fe_num_mels = f.n_mels;
  hp.fe_sample_rate = 16000;
  hp.fe_n_fft = 400;
  hp.fe_win_length = 400;
  hp.fe_hop_length = 160;
  hp.fe_window = "hann_periodic";
  hp.fe_normalize = "whisper_logmel";
  hp.fe_dither = 0.0f;
  hp.fe_pre_emphasis = 0.0f;
  hp.fe_f_min = 0.0f;
  hp.fe_f_max = 8000.0f;
  hp.fe_pad_mode = "reflect";
  hp.fe_center = true;
  hp.fe_mel_norm = "slaney";
  hp.fe_chunk_length = 30;
  // These three agree with each other: 30 s · 16000 samples/s = 480000 samples, and 480000 / 160
  // per hop = 3000 frames.
  hp.fe_n_samples = 480000;
  hp.fe_nb_max_frames = 3000;
  hp.cap_lang_detect = hp.cap_translate = f.multilingual;
  hp.cap_timestamps = true;

  // Multilingual ids past the languages are counted back from the end of the vocabulary, whose
  // last 1501 ids are the timestamps. With V = 51865, translate is 50358, transcribe 50359, the
  // previous-text token 50361 and no-timestamps 50363.
  const int32_t V = f.n_vocab;
  if (f.multilingual) {
    hp.decoder_start_token_id = hp.sot_token_id = 50258;
    hp.translate_token_id = V - 1507;
    hp.transcribe_token_id = V - 1506;
    hp.prev_sot_token_id = V - 1504;
    hp.no_timestamps_token_id = V - 1502;
    hp.suppress_tokens.assign(std::begin(kSuppressMultilingual), std::end(kSuppressMultilingual));
    // For V = 51865 this adds 50258 and 50358 to 50362. The no-timestamps token, V - 1502, is not
    // in the list.
    for (int32_t id : {50258, V - 1507, V - 1506, V - 1505, V - 1504, V - 1503}) hp.suppress_tokens.push_back(id);
    hp.begin_suppress_tokens = {220, 50257};
  } else {
    hp.decoder_start_token_id = hp.sot_token_id = 50257;
    // English models have no task tokens, and -1 marks them as absent.
    hp.translate_token_id = hp.transcribe_token_id = -1;
    hp.prev_sot_token_id = 50360;
    hp.no_timestamps_token_id = 50362;
    hp.suppress_tokens.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
    hp.begin_suppress_tokens = {220, 50256};
  }
}

// Copies a front-end table into its allocated weight tensor. Sizes are compared in bytes and must
// match exactly: 80 mel bins of 201 values need 64320 bytes.
int upload_table(ggml_tensor* tensor, const std::vector<float>& values, const char* what) {
  const size_t have = values.size() * sizeof(float), expected = ggml_nbytes(tensor);
  if (have != expected) return load_error("%s: %s size mismatch (have %zu bytes, expected %zu)", kTag, what, have, expected);
  ggml_backend_tensor_set(tensor, values.data(), 0, have);
  return 0;
}

int build(const char* path, const transcribe_model_load_params& params, WhisperModel& m) {
  const int64_t start = ggml_time_us();
  WhisperBinFile f;
  if (int s = read_whisper_bin(path, f)) return s;
  m.variant = variant_name(f);
  m.backend_name.clear();
  fill_hparams(f, m.hp);
  const WhisperHParams& hp = m.hp;
  const int32_t V = f.n_vocab;
  // End-of-text id. It directly precedes the start-of-transcript id S in both vocabularies: 50257
  // and 50258, or 50256 and 50257.
  const int32_t E = f.multilingual ? 50257 : 50256;
  const int32_t S = hp.sot_token_id;
  // First timestamp id. The ids just below it are no-timestamps (B - 1), no-speech (B - 2) and
  // start-of-previous (B - 3).
  const int32_t B = hp.no_timestamps_token_id + 1;
  // Capped at the length of kLanguages, which both loops over n_langs index.
  const int n_langs = std::min(f.n_langs, 100);

  // The file stores the text tokens only; the special tokens past them get empty texts so that every
  // id of the embedding table is a token of the vocabulary.
  std::vector<std::string> vocab = f.vocab;
  if (vocab.size() < static_cast<size_t>(V)) vocab.resize(static_cast<size_t>(V));
  if (m.tok.load_from_vocab(std::move(vocab), -1, E, E, -1) != 0) return load_error("%s: vocabulary refused", kTag);
  m.tok.add_token("<|endoftext|>", E);
  m.tok.add_token("<|startoftranscript|>", S);
  m.tok.add_token("<|startofprev|>", B - 3);
  m.tok.add_token("<|nospeech|>", B - 2);
  m.tok.add_token("<|notimestamps|>", B - 1);
  if (f.multilingual) {
    m.tok.add_token("<|translate|>", V - 1507);
    m.tok.add_token("<|transcribe|>", V - 1506);
    for (int i = 0; i < n_langs; ++i) m.tok.add_token(std::string("<|") + kLanguages[i] + "|>", S + 1 + i);
  }
  // Timestamps advance by 0.02 s, so i = 0 gives <|0.00|> and i = 1500 gives <|30.00|>. With V =
  // 51865 they fill ids 50364 to 51864, the end of the vocabulary.
  for (int i = 0; i < kTimestampTokens; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
    m.tok.add_token(text, B + i);
  }
  // Refuses a header whose vocabulary size puts a derived id out of range, before any tensor is
  // created.
  if (int s = check_token_ids(hp)) return s;

  set_default_capabilities(m);
  // The defaults are set first and then narrowed, so this must stay after
  // set_default_capabilities.
  if (!f.multilingual) m.caps.lang_detect = m.caps.translate = 0;
  std::vector<std::string> languages;
  if (f.multilingual) {
    for (int i = 0; i < n_langs; ++i) {
      languages.emplace_back(kLanguages[i]);
      m.lang_codes.emplace_back(kLanguages[i]);
      // The same id as S + 1 + i above, since S is 50258 here. For English models lang_token_ids
      // stays empty.
      m.lang_token_ids.push_back(50259 + i);
    }
  } else {
    languages = {"en"};
    m.lang_codes = {"en"};
  }
  m.set_languages(std::move(languages));

  // Room for tensor descriptors only, because the context does not allocate data. The constant
  // covers the 11 fixed tensors and the 2 front-end tables with space to spare: 4 + 4 layers
  // reserve 96 + 60 + 111 = 267 places and use 169.
  const size_t n_tensors = 24 * static_cast<size_t>(f.n_text_layer) + 15 * static_cast<size_t>(f.n_audio_layer) + 111;
  ggml_init_params ip{ggml_tensor_overhead() * n_tensors, nullptr, true};
  m.meta = ggml_init(ip);
  if (m.meta == nullptr) return load_error("%s: ggml_init failed for %zu tensors", kTag, n_tensors);

  BinMapping state;
  state.ctx = m.meta;
  state.file = &f;
  state.consumed.assign(f.tensors.size(), false);
  // Names must be unique, as each name leads to a single directory entry and a second one could
  // never be mapped.
  for (size_t i = 0; i < f.tensors.size(); ++i) {
    if (!state.index.emplace(f.tensors[i].name, i).second) {
      return load_error("%s: duplicate tensor \"%s\" in .bin", kTag, f.tensors[i].name.c_str());
    }
  }
  // The two front-end tables are created by hand and do not enter state.loads; upload_table fills
  // them later. 201 is 400 / 2 + 1, the frequency bins of a 400-point FFT.
  ggml_tensor* filterbank = ggml_new_tensor_2d(m.meta, GGML_TYPE_F32, 201, f.n_mels);
  ggml_set_name(filterbank, "frontend.mel_filterbank");
  ggml_tensor* window = ggml_new_tensor_1d(m.meta, GGML_TYPE_F32, 400);
  ggml_set_name(window, "frontend.window");
  for (const BinTensorName& name : kFixed) {
    if (int s = map_bin_tensor(state, name)) return s;
  }
  for (int i = 0; i < f.n_audio_layer; ++i) {
    for (auto [bin, catalog] : kEncoderBlock) {
      if (int s = map_bin_block_tensor(state, bin, catalog, i)) return s;
    }
  }
  for (int i = 0; i < f.n_text_layer; ++i) {
    for (auto [bin, catalog] : kDecoderBlock) {
      if (int s = map_bin_block_tensor(state, bin, catalog, i)) return s;
    }
  }
  // A tensor that no table names means the model is not fully understood, so the load fails. The
  // loop logs all such names before returning.
  bool unconsumed = false;
  for (size_t i = 0; i < f.tensors.size(); ++i) {
    if (state.consumed[i]) continue;
    log(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
        f.tensors[i].name.c_str());
    unconsumed = true;
  }
  if (unconsumed) return 4;

  if (int s = bind_tensors(m.meta, hp, m.tensors)) return s;
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), "whisper",
                              m.backends)) {
    return s;
  }
  m.backend = m.backends.primary;
  m.backend_name = ggml_backend_name(m.backends.primary);
  if (int s = allocate_weights(m.meta, m.backends, multiplied_weights(m.tensors), m.weights, kTag)) return s;

  std::vector<WhisperBinSlot> slots;
  slots.reserve(state.loads.size());
  // Pairs each tensor with its place in the file. The tensors have their buffers by now, which the
  // copying below needs.
  for (auto [tensor, entry] : state.loads) slots.push_back({tensor, f.tensors[entry].offset, f.tensors[entry].nbytes});
  if (int s = load_whisper_bin_tensor_data(path, slots, "whisper")) return s;

  std::vector<float> hann = hann_window_periodic(hp.fe_n_fft);
  // Both uploads must come before build_mel_frontend, which takes over the two vectors by move.
  if (int s = upload_table(m.tensors.mel_filterbank, f.mel_filters, "mel filterbank")) return s;
  if (int s = upload_table(m.tensors.window, hann, "hann window")) return s;
  if (int s = build_mel_frontend(hp, std::move(f.mel_filters), std::move(hann), m.frontend)) return s;
  m.load_us = ggml_time_us() - start;
  return 0;
}

}  // namespace

// Periodic form: the divisor is n, not n - 1, so the closing zero is left out. For n = 400, w[0] =
// 0, w[100] = 0.5, w[200] = 1 and w[399] is slightly above 0. An n of zero or less gives an empty
// window.
std::vector<float> hann_window_periodic(int n) {
  std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
  return w;
}

// Creates the catalogue tensor for one file entry, with the type the file declares, and queues its
// data for loading. A name the file lacks is an error, so every row of the tables is mandatory.
int map_bin_tensor(BinMapping& state, const BinTensorName& name) {
  const auto it = state.index.find(name.bin_name);
  if (it == state.index.end()) {
    return load_error("%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kTag,
                name.bin_name, name.catalog_name);
  }
  const WhisperBinTensor& entry = state.file->tensors[it->second];
  ggml_tensor* tensor = nullptr;
  if (name.flatten) {
    // The element count is the product of all four extents, so a bias stored as 1 × 384 becomes
    // 384 values.
    tensor = ggml_new_tensor_1d(state.ctx, static_cast<ggml_type>(entry.type),
                                entry.ne[0] * entry.ne[1] * entry.ne[2] * entry.ne[3]);
  } else {
    tensor = ggml_new_tensor(state.ctx, static_cast<ggml_type>(entry.type), entry.n_dims, entry.ne);
  }
  if (tensor == nullptr) return load_error("%s: ggml_new_tensor failed for \"%s\"", kTag, name.catalog_name);
  ggml_set_name(tensor, name.catalog_name);
  state.loads.emplace_back(tensor, it->second);
  state.consumed[it->second] = true;
  return 0;
}

// Fills the block number into both patterns. The names live in local buffers, which is enough
// because map_bin_tensor uses them only during the call and ggml copies the tensor name.
int map_bin_block_tensor(BinMapping& state, const char* bin_format, const char* catalog_format, int index) {
  char bin_name[160], catalog_name[160];
  std::snprintf(bin_name, sizeof bin_name, bin_format, index);
  std::snprintf(catalog_name, sizeof catalog_name, catalog_format, index);
  return map_bin_tensor(state, {bin_name, catalog_name, false});
}

// *out is cleared before the build and set only on success, so a caller never receives a
// half-built model.
transcribe_status load_whisper_bin(const char* path, const transcribe_model_load_params* params,
                                   transcribe_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  auto* m = new WhisperModel();
  const int status = build(path, *params, *m);
  if (status != 0) {
    // The destructor releases whatever the failed build had already acquired: metadata, weight
    // buffers and backends.
    delete m;
    return static_cast<transcribe_status>(status);
  }
  *out = m;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
