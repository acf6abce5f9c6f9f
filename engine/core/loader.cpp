/*
 * Loads a model from a path by sniffing its first four bytes, then handing it to the legacy
 * Whisper reader or, for GGUF, to the load function registered for its architecture.
 * load_model_file drives this and deletes a half-built model when a step fails. open_gguf_model
 * reads only the metadata; the remaining helpers serve the architectures' own loads, which reopen
 * the file by its stored path for front-end tables and weights. The backends are initialised once,
 * before any of this.
 */
#include "core/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/contain.h"
#include "core/log.h"
#include "core/records.h"
#include "core/registry.h"
#include "gguf.h"
#include "runtime/backends.h"
#include "runtime/tensors.h"
#include "whisper/legacy_build.h"

namespace transcribe {
namespace {

constexpr uint32_t kLegacyWhisperMagic = 0x67676D6C;  // the bytes "lmgg"

// Only a definite "not found" counts. Other errors, such as a denied directory, answer false and
// are left to the open to report.
bool path_not_found(const char* path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

// A FIFO blocks the first read until someone writes to it and a device may never end, so only a
// regular file (or a path whose status cannot be read, which the open then judges) is opened.
bool known_not_regular(const char* path) {
  // status follows symbolic links, so a link to a regular file is accepted.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::regular;
}

}  // namespace

// Concurrent callers wait until the first has finished. If it throws, the flag stays unset and the
// next call tries again.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_time_init();
    load_cpu_backend();
  });
}

transcribe_status open_gguf_model(transcribe_gguf_file& file, const char* path) {
  if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  file.path = path;
  if (path_not_found(path)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;

  // With no context to fill, only the header, keys and tensor descriptions are parsed; no tensor
  // data is read.
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  file.gguf = gguf_init_from_file(path, params);
  if (file.gguf == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

  // The type is checked before the value is read because gguf's string getter asserts on any other
  // type.
  const int64_t arch_id = gguf_find_key(file.gguf, "general.architecture");
  if (arch_id < 0 || gguf_get_kv_type(file.gguf, arch_id) != GGUF_TYPE_STRING) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const char* arch = gguf_get_val_str(file.gguf, arch_id);
  if (arch == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  file.architecture = arch;

  // The variant is optional: when absent it stays empty and begin_load uses the family's fallback.
  // A present key of the wrong type is still an error.
  const int64_t variant_id = gguf_find_key(file.gguf, "stt.variant");
  if (variant_id >= 0) {
    if (gguf_get_kv_type(file.gguf, variant_id) != GGUF_TYPE_STRING) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const char* variant = gguf_get_val_str(file.gguf, variant_id);
    if (variant == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    file.variant = variant;
  }

  // Keeps plain string values only. Arrays have their own type, so lists of strings are skipped
  // too.
  const int64_t n_kv = gguf_get_n_kv(file.gguf);
  for (int64_t i = 0; i < n_kv; ++i) {
    if (gguf_get_kv_type(file.gguf, i) != GGUF_TYPE_STRING) continue;
    const char* key = gguf_get_key(file.gguf, i);
    const char* value = gguf_get_val_str(file.gguf, i);
    if (key != nullptr && value != nullptr) file.string_kvs.emplace(key, value);
  }

  // A header may declare more tensor data than the file holds; refuse before any family allocates.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  return check_tensor_data_fits(file.gguf, static_cast<uint64_t>(size), "transcribe_model_load_file");
}

transcribe_status load_model_file(const char* path, const transcribe_model_load_params* params,
                                  transcribe_model** out, ArchLookup lookup) {
  init_once();
  // Checked and cleared ahead of the other arguments, so every later refusal leaves the caller
  // with a null model.
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (params != nullptr && params->struct_size < kMinLoadParams) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  const transcribe_model_load_params p = read_record(params, transcribe_model_load_params_init);
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, and 0 to 6
  // pass.
  if (static_cast<uint32_t>(p.backend) >= 7) {
    log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", p.backend);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }

  const transcribe_status status = contain("transcribe_model_load_file", [&]() -> transcribe_status {
    // open_gguf_model tests this as well, but the sniff opens the file first and the legacy branch
    // never gets there.
    if (path_not_found(path)) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    if (known_not_regular(path)) {
      log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: %s is not a regular file", path);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    uint8_t magic_bytes[4];
    {
      // The inner scope closes the file before either loader opens the path again.
      std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
      if (!f) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      if (std::fread(magic_bytes, 1, 4, f.get()) != 4) {
        log(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: short read on file magic for %s", path);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
    }
    // Assembled low byte first, so the result does not depend on the host's byte order: 6C 6D 67
    // 67 gives 0x67676D6C. The casts keep the top byte from being shifted into a signed int's sign
    // bit.
    const uint32_t magic = static_cast<uint32_t>(magic_bytes[0]) | static_cast<uint32_t>(magic_bytes[1]) << 8 |
                           static_cast<uint32_t>(magic_bytes[2]) << 16 | static_cast<uint32_t>(magic_bytes[3]) << 24;
    if (magic == kLegacyWhisperMagic) return whisper::load_whisper_bin(path, &p, out);

    transcribe_gguf_file file;
    const transcribe_status opened = open_gguf_model(file, path);
    if (opened != TRANSCRIBE_STATUS_OK) return opened;
    const transcribe_arch_ops* ops = lookup(file.architecture.c_str());
    // An unknown architecture and a registered one without a load function get different statuses.
    if (ops == nullptr) return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
    if (ops->load == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const transcribe_status loaded = ops->load(file, p, out);
    // Moved only after the load, which still receives the file with its keys in place.
    if (loaded == TRANSCRIBE_STATUS_OK && *out != nullptr) (*out)->string_kvs = std::move(file.string_kvs);
    return loaded;
  });

  // begin_load publishes the model through out before its later steps can fail. Cleaning up
  // outside contain covers thrown exceptions as well as returned errors.
  if (status != TRANSCRIBE_STATUS_OK && *out != nullptr) {
    delete *out;
    *out = nullptr;
  }
  return status;
}

// A real FFT of n_fft samples has n_fft / 2 + 1 bins: 512 gives 257, so 80 bands need 80 * 257 =
// 20560 values. Negative sizes are clamped to 0 before the cast, which would otherwise turn them
// into huge counts.
int read_frontend_tables(const transcribe_gguf_file& file, const char* tag, FrontendConfig& c) {
  const size_t bins = static_cast<size_t>(std::max(c.n_fft, 0)) / 2 + 1;
  const struct {
    const char* name;
    size_t count;
    std::vector<float>* out;
  } tables[] = {{"frontend.mel_filterbank", static_cast<size_t>(std::max(c.num_mels, 0)) * bins, &c.mel_filterbank},
                {"frontend.window", static_cast<size_t>(std::max(c.win_length, 0)), &c.window_weights}};
  for (const auto& t : tables) {
    // Result 1 is the absent table, which is allowed and leaves the vector empty; anything higher
    // fails the load.
    const int r = read_f32_tensor(file.gguf, file.path.c_str(), t.name, t.count, tag, *t.out);
    if (r == 1) t.out->clear();
    if (r > 1) return 4;
  }
  return 0;
}

// Passing &meta makes gguf also create a ggml context describing the tensors. The handle frees
// only the gguf side, so the caller must free meta.
GgufHandle open_weight_context(const std::string& path, ggml_context*& meta) {
  gguf_init_params gp{true, &meta};
  return GgufHandle(gguf_init_from_file(path.c_str(), gp), [](gguf_context* g) {
    if (g != nullptr) gguf_free(g);
  });
}

// The buffer belongs to a backend, so the backends go last.
OneBufferWeights::~OneBufferWeights() {
  if (meta != nullptr) ggml_free(meta);
  safe_backend_buffer_free(buffer);
  backends.reset();
}

// Binding comes before the backends and the buffer, so a file with wrong tensors fails before
// device memory is taken. On failure, whatever was acquired stays in w for its destructor to
// release.
int load_weights_one_buffer(const transcribe_gguf_file& file, const transcribe_model_load_params& params,
                            const char* tag, const std::function<int(ggml_context*)>& bind, OneBufferWeights& w,
                            transcribe_model& model) {
  GgufHandle g = open_weight_context(file.path, w.meta);
  if (g == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (int s = bind(w.meta)) return s;
  if (int s = select_backends(params.backend, reinterpret_cast<ggml_backend_dev_t>(params.device), tag, w.backends)) {
    return s;
  }
  model.backend = w.backends.primary;
  model.backend_name = ggml_backend_name(w.backends.primary);
  // Gives the context's tensors their storage, which must exist before load_tensor_data can fill
  // them.
  w.buffer = ggml_backend_alloc_ctx_tensors(w.meta, w.backends.primary);
  if (w.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // ggml's scheduler uses this mark to prefer running operations on the backend that holds their
  // weights.
  ggml_backend_buffer_set_usage(w.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  return load_tensor_data(file.path.c_str(), g.get(), w.meta, tag);
}

}  // namespace transcribe

extern "C" {

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out) {
  return transcribe::load_model_file(path, params, out, &transcribe::find_arch);
}

// Optional for callers, as loading a model and listing devices run the same initialisation;
// calling it early only moves the cost.
transcribe_status transcribe_init_backends_default(void) {
  return transcribe::contain("transcribe_init_backends_default", [] {
    transcribe::init_once();
    return TRANSCRIBE_STATUS_OK;
  });
}

}  // extern "C"
