/*
 * Handles a legacy whisper model file in two passes. read_whisper_bin walks it front to back:
 * magic, hyper-parameters, mel filter bank, vocabulary, then one header per tensor, seeking over
 * each payload and noting its offset and size. load_whisper_bin_tensor_data later reopens the file
 * and seeks to the positions given in the caller's slots. Counts and lengths from the file are
 * checked before memory is sized by them.
 */
#include "runtime/whisper_bin.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/log.h"
#include "runtime/tensors.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {
namespace {

constexpr const char* kTag = "whisper-bin";

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Assembles the value from little-endian bytes whatever the host's order: 6C 6D 67 67 gives
// 0x67676D6C, the magic. Each byte is widened to uint32_t first, because 0x80 or more shifted left
// by 24 would not fit a signed int. On a short read v keeps its old value.
bool read_i32(FILE* f, int32_t& v) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool read_u32(FILE* f, uint32_t& v) {
  int32_t s = 0;
  if (!read_i32(f, s)) return false;
  v = static_cast<uint32_t>(s);
  return true;
}

// Ids 4, 5, 9 and 16 to 29 fall in the gaps and are refused. This must run before tensor_nbytes,
// which casts the id to ggml_type and looks up sizes with it unchecked.
bool known_type(int32_t t) {
  return (t >= 0 && t <= 3) || (t >= 6 && t <= 8) || (t >= 10 && t <= 15) || t == 30;
}

// Widths are also kept small enough that the model's feed-forward width (four times the width) is an
// int: no real Whisper comes near, and a hostile file must not make that product overflow.
constexpr int32_t kMaxState = INT32_MAX / 4;

bool known_geometry(const WhisperBinFile& h) {
  const bool vocab = h.n_vocab >= 51864 && h.n_vocab <= 51866;
  // The tests short-circuit from left to right, so the head count is at least 1 before it divides
  // the width. A width of 384 passes with 6 heads and fails with 5, which leave 4 over.
  const bool audio = h.n_audio_ctx >= 1 && h.n_audio_ctx <= 4096 && h.n_audio_head >= 1 && h.n_audio_state >= 1 &&
                     h.n_audio_state <= kMaxState && h.n_audio_state % h.n_audio_head == 0 && h.n_audio_layer >= 1 &&
                     h.n_audio_layer <= 64;
  const bool text = h.n_text_ctx >= 1 && h.n_text_ctx <= 4096 && h.n_text_head >= 1 && h.n_text_state >= 1 &&
                    h.n_text_state <= kMaxState && h.n_text_state % h.n_text_head == 0 && h.n_text_layer >= 1 &&
                    h.n_text_layer <= 64;
  const bool mels = h.n_mels == 80 || h.n_mels == 128;
  // Only the last three decimal digits count: 2007 is judged as 7. The remainder keeps its sign,
  // so -1 stays -1 and fails the ft >= 0 test.
  const int32_t ft = h.ftype % 1000;
  return vocab && audio && text && mels && ft >= 0 && ft <= 30;
}

// Byte size of a tensor, or 0 when the element count overflows or does not fill whole blocks of the
// type along the first dimension (ggml refuses a tensor whose rows split a block).
uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]) {
  const auto t = static_cast<ggml_type>(type);
  const auto block = static_cast<uint64_t>(ggml_blck_size(t));
  const auto block_bytes = static_cast<uint64_t>(ggml_type_size(t));
  if (block == 0 || block_bytes == 0) return 0;
  // Whole blocks in the first dimension make the later count / block exact. With Q4_0, 32 elements
  // in 18 bytes, ne = {64, 10, 1, 1} gives 640 elements, 20 blocks and 360 bytes, while ne[0] = 60
  // gives 0.
  if (static_cast<uint64_t>(ne[0]) % block != 0) return 0;
  uint64_t count = 1;
  for (int i = 0; i < 4; ++i) {
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(ne[i]), &count)) return 0;
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count / block, block_bytes, &bytes)) return 0;
  return bytes;
}

}  // namespace

// The format stores no section offsets, so each section is found only by reading the ones before
// it, and one misread length would shift everything behind it. out is reset first and then filled
// along the way, so a failure can leave it half filled.
int read_whisper_bin(const char* path, WhisperBinFile& out) {
  out = WhisperBinFile{};
  if (path == nullptr) return 1;
  std::error_code ec;
  // The error_code overload does not throw. A path that exists but cannot be opened goes on to
  // fopen and returns 4.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return 3;
  out.path = path;

  File file(std::fopen(path, "rb"), &std::fclose);
  if (!file) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s", kTag, path);
    return 4;
  }
  FILE* f = file.get();
  uint64_t file_size = 0;
  if (fseeko(f, 0, SEEK_END) != 0 || ftello(f) < 0) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s", kTag, path);
    return 4;
  }
  file_size = static_cast<uint64_t>(ftello(f));
  std::rewind(f);

  uint32_t magic = 0;
  if (!read_u32(f, magic)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: short read on magic", kTag);
    return 4;
  }
  if (magic != kWhisperBinMagic) {
    log(TRANSCRIBE_LOG_ERROR, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kTag, magic,
        kWhisperBinMagic);
    return 4;
  }
  // The list order is the field order in the file; swapping two entries would swap their values
  // without any read failing.
  for (int32_t* field : {&out.n_vocab, &out.n_audio_ctx, &out.n_audio_state, &out.n_audio_head, &out.n_audio_layer,
                         &out.n_text_ctx, &out.n_text_state, &out.n_text_head, &out.n_text_layer, &out.n_mels,
                         &out.ftype}) {
    if (!read_i32(f, *field)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: short read on hparams", kTag);
      return 4;
    }
  }
  // Comes before the mel bank and the vocabulary because their size checks compare against n_mels
  // and n_vocab.
  if (!known_geometry(out)) {
    log(TRANSCRIBE_LOG_ERROR,
        "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d n_vocab=%d) — "
        "refusing to load as Whisper",
        kTag, out.n_audio_layer, out.n_text_layer, out.n_mels, out.n_vocab);
    return 5;
  }
  // The language count follows from the vocabulary size: 51864 - 51765 = 99, 51865 - 51765 - 1 =
  // 99 and 51866 - 51765 - 1 = 100.
  out.multilingual = out.n_vocab > 51864;
  out.n_langs = out.n_vocab - 51765 - (out.multilingual ? 1 : 0);

  if (!read_i32(f, out.n_mel) || !read_i32(f, out.n_fft)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: short read on mel filter dims", kTag);
    return 4;
  }
  if (out.n_mel != out.n_mels) {
    log(TRANSCRIBE_LOG_ERROR, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, out.n_mel, out.n_mels);
    return 4;
  }
  if (out.n_mel < 1 || out.n_fft < 1) {
    log(TRANSCRIBE_LOG_ERROR, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, out.n_mel, out.n_fft);
    return 4;
  }
  if (out.n_fft != 201) {
    log(TRANSCRIBE_LOG_ERROR,
        "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load", kTag,
        out.n_fft);
    return 4;
  }
  const size_t n_filters = static_cast<size_t>(out.n_mel) * 201;
  out.mel_filters.resize(n_filters);
  if (std::fread(out.mel_filters.data(), sizeof(float), n_filters, f) != n_filters) {
    log(TRANSCRIBE_LOG_ERROR, "%s: short read on mel filterbank (%zu floats)", kTag, n_filters);
    return 4;
  }

  int32_t n_tokens = 0;
  if (!read_i32(f, n_tokens)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab count", kTag);
    return 4;
  }
  // The file may list fewer tokens than n_vocab, or up to 64 more: for 51865 the highest count
  // accepted is 51929.
  if (n_tokens < 1 || n_tokens > out.n_vocab + 64) {
    log(TRANSCRIBE_LOG_ERROR, "%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, out.n_vocab);
    return 4;
  }
  out.vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!read_u32(f, len)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab token %d length", kTag, i);
      return 4;
    }
    // Checked before the string is allocated. A length of 0 is valid and still appends an empty
    // token, so an index in vocab stays the token's position in the file.
    if (len > 1024) {
      log(TRANSCRIBE_LOG_ERROR, "%s: vocab token %d claims absurd length %u", kTag, i, len);
      return 4;
    }
    std::string token(len, '\0');
    if (len > 0 && std::fread(token.data(), 1, len, f) != len) {
      log(TRANSCRIBE_LOG_ERROR, "%s: short read on vocab token %d body", kTag, i);
      return 4;
    }
    out.vocab.push_back(std::move(token));
  }

  for (;;) {
    int32_t n_dims = 0;
    uint8_t first[4];
    const size_t got = std::fread(first, 1, 4, f);
    // The directory carries no tensor count, so ending exactly where a header would begin is the
    // normal finish. read_i32 could not tell that from a cut header; one to three bytes, or a read
    // error, drop through to the error below.
    if (got == 0 && std::feof(f)) {
      if (out.tensors.empty()) {
        log(TRANSCRIBE_LOG_ERROR, "%s: file declares no tensors", kTag);
        return 4;
      }
      return 0;
    }
    int32_t name_len = 0, type = 0;
    if (got != 4 || !read_i32(f, name_len) || !read_i32(f, type)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
      return 4;
    }
    n_dims = static_cast<int32_t>(static_cast<uint32_t>(first[0]) | static_cast<uint32_t>(first[1]) << 8 |
                                  static_cast<uint32_t>(first[2]) << 16 | static_cast<uint32_t>(first[3]) << 24);
    if (n_dims < 1 || n_dims > 4) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor n_dims=%d out of range", kTag, n_dims);
      return 4;
    }
    if (name_len < 1 || name_len > 256) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor name_len=%d out of range", kTag, name_len);
      return 4;
    }
    if (!known_type(type)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: unknown ttype %d", kTag, type);
      return 4;
    }
    WhisperBinTensor t;
    t.type = type;
    t.n_dims = n_dims;
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t v = 0;
      if (!read_i32(f, v)) {
        log(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor dims", kTag);
        return 4;
      }
      // Dimensions beyond n_dims keep their default of 1, so the element count is a product of
      // positive numbers and a 0 from tensor_nbytes can only mean failure.
      if (v < 1) {
        log(TRANSCRIBE_LOG_ERROR, "%s: tensor dim ne[%d]=%d non-positive", kTag, d, v);
        return 4;
      }
      t.ne[d] = v;
    }
    t.name.assign(static_cast<size_t>(name_len), '\0');
    if (std::fread(t.name.data(), 1, t.name.size(), f) != t.name.size()) {
      log(TRANSCRIBE_LOG_ERROR, "%s: truncated tensor name", kTag);
      return 4;
    }
    t.nbytes = tensor_nbytes(type, t.ne);
    if (t.nbytes == 0) {
      log(TRANSCRIBE_LOG_ERROR,
          "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)", kTag,
          t.name.c_str(), ggml_type_name(static_cast<ggml_type>(type)), static_cast<long long>(t.ne[0]),
          static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
      return 4;
    }
    // The payload begins right after the name. Subtracting only once offset is known not to exceed
    // file_size avoids any wrap: with a 1000-byte file and offset 900, an nbytes of 200 exceeds
    // the 100 left and is refused. The seek then lands on the next header.
    const off_t pos = ftello(f);
    t.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    // Seeking past the end succeeds, so the payload's end is compared with the file size instead.
    if (pos < 0 || t.offset > file_size || t.nbytes > file_size - t.offset ||
        fseeko(f, static_cast<off_t>(t.offset + t.nbytes), SEEK_SET) != 0) {
      log(TRANSCRIBE_LOG_ERROR,
          "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kTag,
          t.name.c_str(), static_cast<unsigned long long>(t.offset), static_cast<unsigned long long>(t.nbytes));
      return 4;
    }
    out.tensors.push_back(std::move(t));
  }
}

// Slots may come in any order, since each seeks to its own offset. The first failure ends the
// loop, with the tensors of earlier slots already written.
int load_whisper_bin_tensor_data(const char* path, const std::vector<WhisperBinSlot>& slots, const char* tag) {
  File file(path != nullptr ? std::fopen(path, "rb") : nullptr, &std::fclose);
  if (!file) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag, path != nullptr ? path : "(null)");
    return 4;
  }
  std::vector<uint8_t> staging;
  for (const WhisperBinSlot& slot : slots) {
    if (slot.tensor == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: stream slot has null dst tensor", tag);
      return 4;
    }
    const size_t expected = ggml_nbytes(slot.tensor);
    // The expected size follows from the tensor's own type and shape. If the two differed, the
    // read would stop short of the payload's end or run past it.
    if (expected != slot.nbytes) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag,
          slot.tensor->name, static_cast<unsigned long long>(slot.nbytes), expected);
      return 4;
    }
    if (fseeko(file.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
      log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, slot.tensor->name);
      return 4;
    }
    if (!read_tensor_payload(file.get(), slot.tensor, expected, staging)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\"", tag, slot.tensor->name);
      return 4;
    }
  }
  return 0;
}

}  // namespace transcribe
