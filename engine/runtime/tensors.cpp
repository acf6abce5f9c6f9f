/*
 * Checks a model file's tensors against what the caller expects, gives the weights memory on a
 * backend and fills it from the file. allocate_weights must run before load_tensor_data, because
 * the loader writes into storage the tensors already have. The promotion and packing functions
 * build converted copies of loaded weights through derive_weights and point the caller's slots at
 * them. read_tensor_to_f32 and fold_batch_norm bring loaded weights back to host floats, while
 * read_f32_tensor bypasses the backend and reads one tensor directly from the file.
 */
#include "runtime/tensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "runtime/amx_probe.h"
#include "ggml-alloc.h"
#include "gguf.h"

namespace transcribe {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The deleter closes the file on every return path; unique_ptr does not call it for a null
// pointer, so a failed open needs no special care.
File open_binary(const char* path) { return File(std::fopen(path, "rb"), &std::fclose); }

bool seek_to(FILE* f, uint64_t offset) {
  // The range is tested before the cast to the signed off_t, where a larger offset could turn
  // negative.
  return offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// The end of a tensor's payload in the file, padded to the file's alignment as the format writes
// it, or false when it overflows.
bool payload_end(const gguf_context* gguf, int64_t id, uint64_t& end) {
  const uint64_t base = gguf_get_data_offset(gguf);
  const uint64_t offset = gguf_get_tensor_offset(gguf, id);
  const uint64_t alignment = gguf_get_alignment(gguf);
  const uint64_t raw = gguf_get_tensor_size(gguf, id);
  // Protects the rounding below: the sum must not wrap, and a zero alignment would divide by zero.
  if (alignment == 0 || raw > UINT64_MAX - alignment) return false;
  // Rounds up to a multiple of the alignment: 100 bytes at alignment 32 give 131 / 32 * 32 = 128.
  const uint64_t size = (raw + alignment - 1) / alignment * alignment;
  // The first test proves that base + offset fits, which keeps the subtraction in the second from
  // wrapping.
  if (offset > UINT64_MAX - base || size > UINT64_MAX - base - offset) return false;
  end = base + offset + size;
  return true;
}

}  // namespace

int check_tensor_data_fits(const gguf_context* gguf, uint64_t file_size, const char* tag) {
  const int64_t n = gguf_get_n_tensors(gguf);
  for (int64_t i = 0; i < n; ++i) {
    uint64_t end = 0;
    // The padding counts as part of the tensor, so a file cut inside the last tensor's padding is
    // refused too. A directory without tensors passes.
    if (!payload_end(gguf, i, end) || end > file_size) {
      log(TRANSCRIBE_LOG_ERROR, "%s: file truncated or tensor sizes exceed file", tag);
      return 4;
    }
  }
  return 0;
}

// Tests presence, type and then shape; the first failure is logged and answered with null. The
// tensor returned still belongs to meta.
ggml_tensor* check_tensor(ggml_context* meta, const char* name, const ggml_type* allowed, size_t n_allowed,
                          const int64_t* expected_ne, size_t n_expected, const char* tag) {
  ggml_tensor* t = meta != nullptr ? ggml_get_tensor(meta, name) : nullptr;
  if (t == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", tag, name);
    return nullptr;
  }
  bool type_ok = false;
  for (size_t i = 0; i < n_allowed; ++i) type_ok = type_ok || allowed[i] == t->type;
  if (!type_ok) {
    std::string list;
    for (size_t i = 0; i < n_allowed; ++i) {
      if (i > 0) list += ",";
      list += ggml_type_name(allowed[i]);
    }
    if (list.size() > 191) list.resize(191);
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, list.c_str(),
        ggml_type_name(t->type));
    return nullptr;
  }
  if (n_expected < 1 || n_expected > 4) {
    log(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", tag, n_expected, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_expected; ++i) {
    if (t->ne[i] != expected_ne[i]) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, i,
          static_cast<long long>(expected_ne[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  // ggml fills the dimensions past a tensor's rank with 1. With {80, 512} expected, a tensor of
  // {80, 512, 3, 1} is refused here although both named dimensions agree.
  for (size_t i = n_expected; i < 4; ++i) {
    if (t->ne[i] != 1) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name, i,
          static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

namespace {

// The CPU device's extra buffer types (null-terminated by ggml), when the primary is the CPU.
std::vector<ggml_backend_buffer_type_t> extra_buffer_types(const BackendSet& backends) {
  std::vector<ggml_backend_buffer_type_t> out;
  if (backends.primary == nullptr || backends.primary_kind != BackendKind::cpu) return out;
  ggml_backend_dev_t device = ggml_backend_get_device(backends.primary);
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  // A CPU backend that does not export this entry point gives null, and the loop below then has
  // nothing to walk.
  const auto get = reg != nullptr ? reinterpret_cast<GetExtra>(ggml_backend_reg_get_proc_address(
                                        reg, "ggml_backend_dev_get_extra_bufts"))
                                  : nullptr;
  for (ggml_backend_buffer_type_t* t = get != nullptr ? get(device) : nullptr; t != nullptr && *t != nullptr; ++t) {
    // Only the AMX entry is dropped when the probe refuses it; the other extra types stay usable.
    if (std::strcmp(ggml_backend_buft_name(*t), "AMX") == 0 && !amx_tiles_work(*t)) continue;
    out.push_back(*t);
  }
  return out;
}

// Whether the device multiplies `weight` by F32 activations when the weight lives in `type`.
bool multiplies_from(ggml_backend_dev_t device, ggml_backend_buffer_type_t type, const ggml_tensor* weight) {
  // The context is created with no_alloc set, so it holds just three tensor headers (weight,
  // activations and product) and no weight data.
  ggml_init_params params{ggml_tensor_overhead() * 3, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  ggml_tensor* w = ggml_new_tensor(ctx, weight->type, GGML_MAX_DIMS, weight->ne);
  // ggml_mul_mat requires both operands to agree in ne[0], so the activations take that dimension
  // from the weight.
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, weight->ne[0], 8);
  ggml_tensor* op = ggml_mul_mat(ctx, w, x);
  // The CPU device decides support by the buffer the weight sits in. A buffer of size zero is
  // enough to mark the weight as living in this type; nothing is computed.
  ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(type, 0);
  w->buffer = probe;
  const bool ok = probe != nullptr && ggml_backend_dev_supports_op(device, op);
  safe_backend_buffer_free(probe);
  ggml_free(ctx);
  return ok;
}

// The allowed types of a catalogue's type set.
std::span<const ggml_type> allowed_types(TensorTypes types) {
  // The arrays must be static, because the returned span points into them after the function has
  // ended.
  static constexpr ggml_type kF32[] = {GGML_TYPE_F32};
  static constexpr ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
  static constexpr ggml_type kWeight[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                          GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                          GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  switch (types) {
    case TensorTypes::f32: return kF32;
    case TensorTypes::conv: return kConv;
    case TensorTypes::weight: break;
  }
  return kWeight;
}

}  // namespace

ggml_tensor* check_tensor(ggml_context* meta, const char* name, TensorTypes types, std::initializer_list<int64_t> shape,
                          const char* tag) {
  // The length of shape becomes n_expected, so two dimensions also demand that the other two be 1,
  // and an empty shape is refused.
  const std::span<const ggml_type> allowed = allowed_types(types);
  return check_tensor(meta, name, allowed.data(), allowed.size(), shape.begin(), shape.size(), tag);
}

void TensorBinder::bind(ggml_tensor*& slot, TensorTypes types, const char* name, std::initializer_list<int64_t> shape) {
  // The first failure latches: later calls return at once and leave their slots as they were. A
  // caller can make a whole run of binds and test ok once at the end, with only the first fault
  // logged.
  if (!ok) return;
  // Dimensions not named stay 1, and all four are compared below, so {256} stands for {256, 1, 1,
  // 1} and a tensor of higher rank is refused.
  int64_t ne[4] = {1, 1, 1, 1};
  size_t i = 0;
  for (int64_t v : shape) {
    if (i < 4) ne[i++] = v;
  }
  const std::string full = prefix != nullptr ? std::string(prefix) + name : std::string(name);
  // With missing set, an absent tensor is reported in the caller's own wording; without it,
  // check_tensor reports the absence itself.
  if (missing != nullptr && (meta == nullptr || ggml_get_tensor(meta, full.c_str()) == nullptr)) {
    log(TRANSCRIBE_LOG_ERROR, "%s: missing %s %s", tag, missing, full.c_str());
    slot = nullptr;
    ok = false;
    return;
  }
  const std::span<const ggml_type> allowed = allowed_types(types);
  slot = check_tensor(meta, full.c_str(), allowed.data(), allowed.size(), ne, 4, tag);
  ok = slot != nullptr;
}

// Works in two passes: the first picks a buffer type for each tensor, the second makes one buffer
// per type in use and places that type's tensors in it.
int allocate_weights(ggml_context* meta, const BackendSet& backends, const std::vector<const ggml_tensor*>& multiplied,
                     std::vector<ggml_backend_buffer_t>& buffers, const char* tag) {
  const std::vector<ggml_backend_buffer_type_t> extras = extra_buffer_types(backends);
  ggml_backend_dev_t device = ggml_backend_get_device(backends.primary);
  // Index 0 is the primary backend's default type and the extra types follow it, so a chosen value
  // of 0 means the default.
  std::vector<ggml_backend_buffer_type_t> types = {ggml_backend_get_default_buffer_type(backends.primary)};
  types.insert(types.end(), extras.begin(), extras.end());
  std::vector<std::vector<ggml_tensor*>> placed(types.size());
  for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
    size_t chosen = 0;
    // Only tensors listed in multiplied may leave the default type. An extra type can rearrange
    // the bytes for matrix products, and other operations could not read that layout.
    if (!extras.empty() && std::find(multiplied.begin(), multiplied.end(), t) != multiplied.end()) {
      // The first extra type that supports the product wins; when none does, the tensor stays at
      // index 0.
      for (size_t i = 1; i < types.size() && chosen == 0; ++i) {
        if (multiplies_from(device, types[i], t)) chosen = i;
      }
    }
    placed[chosen].push_back(t);
  }
  for (size_t i = 0; i < types.size(); ++i) {
    if (placed[i].empty()) continue;
    const size_t alignment = ggml_backend_buft_get_alignment(types[i]);
    size_t size = 0;
    // The buffer type is asked for the size because its layout may need more than the plain tensor
    // bytes. Each size is padded since tensors start at aligned addresses: at alignment 32, sizes
    // 100 and 40 need 128 + 64 = 192 bytes.
    for (ggml_tensor* t : placed[i]) size += GGML_PAD(ggml_backend_buft_get_alloc_size(types[i], t), alignment);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(types[i], size);
    if (buffer == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: cannot allocate %zu bytes of weights in %s", tag, size, ggml_backend_buft_name(types[i]));
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // ggml's scheduler uses this mark to prefer running an operation where its weights live.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Handed over before any tensor is placed, so after a later failure the caller still holds
    // every buffer made so far and can free it.
    buffers.push_back(buffer);
    ggml_tallocr place = ggml_tallocr_new(buffer);
    for (ggml_tensor* t : placed[i]) {
      if (ggml_tallocr_alloc(&place, t) != GGML_STATUS_SUCCESS) {
        log(TRANSCRIBE_LOG_ERROR, "%s: cannot place tensor \"%s\" in %s", tag, t->name, ggml_backend_buft_name(types[i]));
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
      }
    }
    if (i > 0) {
      log(TRANSCRIBE_LOG_INFO, "%s: %zu weight matrices in %s", tag, placed[i].size(), ggml_backend_buft_name(types[i]));
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

bool read_tensor_payload(FILE* f, ggml_tensor* t, size_t nbytes, std::vector<uint8_t>& staging) {
  // Plain host memory is read into straight; any other memory (a device, or a buffer that lays the
  // weights out its own way) gets the bytes through the staging buffer and the backend's copy.
  const bool host = t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) && t->data != nullptr;
  // The staging buffer only grows, so one vector serves a whole load and ends at the size of the
  // largest tensor that needed it.
  if (!host && staging.size() < nbytes) staging.resize(nbytes);
  // A short read returns before the backend copy, so a tensor outside host memory keeps its old
  // contents; a host tensor may be partly overwritten.
  if (std::fread(host ? t->data : staging.data(), 1, nbytes, f) != nbytes) return false;
  if (!host) ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
  return true;
}

int load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* meta, const char* tag) {
  File f = open_binary(path);
  if (!f) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", tag, path);
    return 4;
  }
  const uint64_t base = gguf_get_data_offset(gguf);
  // One index of the directory: looking every tensor up by a scan would make a file with many
  // tensors take quadratic time.
  std::unordered_map<std::string_view, int64_t> ids;
  const int64_t n = gguf_get_n_tensors(gguf);
  ids.reserve(static_cast<size_t>(n));
  // The keys are views of names owned by gguf, which must outlive the map. If a name occurs twice,
  // emplace keeps the first entry.
  for (int64_t i = 0; i < n; ++i) ids.emplace(gguf_get_tensor_name(gguf, i), i);
  std::vector<uint8_t> staging;
  // The walk follows the context, not the file: a tensor that only the file has is skipped, while
  // one that only the context has is an error.
  for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
    const auto found = ids.find(t->name);
    const int64_t id = found == ids.end() ? -1 : found->second;
    if (id < 0) {
      log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", tag, t->name);
      return 4;
    }
    const uint64_t offset = gguf_get_tensor_offset(gguf, id);
    // Directory offsets count from the start of the data section: base 4096 and offset 128 read
    // from byte 4224. The sum is formed only once it is known to fit.
    if (offset > UINT64_MAX - base || !seek_to(f.get(), base + offset)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, t->name);
      return 4;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (!read_tensor_payload(f.get(), t, nbytes, staging)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", tag, t->name, nbytes);
      return 4;
    }
  }
  return 0;
}

// The answer tells the failures apart: 1 for an absent tensor, which is not logged so that
// optional ones can be probed quietly, 2 for a wrong type, 3 for a wrong size and 4 for trouble
// with the file. In all of these out is left empty.
int read_f32_tensor(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                    const char* tag, std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) return 1;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", tag, name, static_cast<int>(type),
        static_cast<int>(GGML_TYPE_F32));
    return 2;
  }
  const size_t nbytes = gguf_get_tensor_size(gguf, id);
  if (nbytes == 0 || nbytes % sizeof(float) != 0) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", tag, name, nbytes, sizeof(float));
    return 3;
  }
  const size_t count = nbytes / sizeof(float);
  // An expected_count of 0 accepts any count. Otherwise 320 bytes hold 80 floats and must meet an
  // expectation of 80.
  if (expected_count != 0 && count != expected_count) {
    log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", tag, name, count, expected_count);
    return 3;
  }
  File f = open_binary(path);
  if (!f) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", tag, path, name);
    return 4;
  }
  // The declared size must lie inside the file before the vector is sized for it.
  uint64_t end = 0;
  // The order matters: the seek to the end comes first so that ftello gives the file's size, and
  // payload_end fills end before the comparison uses it.
  if (fseeko(f.get(), 0, SEEK_END) != 0 || !payload_end(gguf, id, end) || end > static_cast<uint64_t>(ftello(f.get()))) {
    log(TRANSCRIBE_LOG_ERROR, "%s: file truncated or tensor sizes exceed file", tag);
    return 4;
  }
  // payload_end succeeded for this tensor, so the sum is known not to overflow.
  if (!seek_to(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
    log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", tag, name);
    return 4;
  }
  out.resize(count);
  const size_t got = std::fread(out.data(), 1, nbytes, f.get());
  if (got != nbytes) {
    log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", tag, name, got, nbytes);
    out.clear();
    return 4;
  }
  return 0;
}

namespace {

// A weight made at load from a loaded one: its type and shape, and its bytes from the source's.
struct Derivation {
  ggml_type type;
  // Gets ne already filled with the source's dimensions and edits it in place; doing nothing keeps
  // the shape.
  std::function<void(const ggml_tensor* source, int64_t* ne)> shape;
  // Gets out already sized for the copy and must write all of it, because the vector is reused and
  // can still hold bytes of the previous weight.
  std::function<void(const ggml_tensor* source, const std::vector<uint8_t>& raw, std::vector<uint8_t>& out)> fill;
};

// Each chosen weight's derived copy, named as the source, all in one weights buffer of the primary
// backend, its slot pointed at it. 0, or 8 (logged with `failed` where the buffer is refused).
int derive_weights(const BackendSet& backends, const PromotionList& chosen, const Derivation& how, const char* failed,
                   ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer) {
  // This context holds only the headers of the copies; their data goes into the backend buffer
  // allocated further down.
  ggml_init_params params{ggml_tensor_overhead() * chosen.size() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return 8;
  std::vector<ggml_tensor*> copies;
  // All copies are declared before memory is requested, since ggml_backend_alloc_ctx_tensors sizes
  // its allocation from the tensors already in the context.
  for (const auto& [slot, source] : chosen) {
    int64_t ne[GGML_MAX_DIMS];
    std::copy_n(source->ne, GGML_MAX_DIMS, ne);
    how.shape(source, ne);
    ggml_tensor* copy = ggml_new_tensor(ctx, how.type, ggml_n_dims(source), ne);
    if (copy == nullptr) {
      ggml_free(ctx);
      return 8;
    }
    ggml_set_name(copy, source->name);
    copies.push_back(copy);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
  if (buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s", failed);
    ggml_free(ctx);
    return 8;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> raw, out;
  for (size_t i = 0; i < chosen.size(); ++i) {
    // Each source is read back to host memory, converted there and uploaded, so fill deals with
    // plain byte vectors whatever the backend.
    const ggml_tensor* source = chosen[i].second;
    raw.resize(ggml_nbytes(source));
    ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
    out.resize(ggml_nbytes(copies[i]));
    how.fill(source, raw, out);
    // A slot is redirected only once its copy holds data. The failures above all return before
    // this loop, so they leave the slots on their sources, which are not freed here.
    ggml_backend_tensor_set(copies[i], out.data(), 0, out.size());
    *chosen[i].first = copies[i];
  }
  // The outputs are written on success alone, and from here the caller owns both the context and
  // the buffer.
  out_ctx = ctx;
  out_buffer = buffer;
  return 0;
}

}  // namespace

int promote_to_f32(const BackendSet& backends, const PromotionList& list, ggml_type from, const PromotionText& text,
                   ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer) {
  // Null entries and weights of another type are passed over; with none left the answer is 0 and
  // the outputs stay untouched.
  PromotionList chosen;
  for (const auto& entry : list) {
    if (entry.second != nullptr && entry.second->type == from) chosen.push_back(entry);
  }
  if (chosen.empty()) return 0;
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  // A type without a converter is no failure: the slots keep their original weights and the load
  // can go on.
  if (traits == nullptr || traits->to_float == nullptr) {
    log(TRANSCRIBE_LOG_WARN, "%s", text.no_trait);
    return 0;
  }
  // Only the element type changes, so the shape step is empty. From F16, 1000 elements grow from
  // 2000 bytes in raw to 4000 in out.
  const Derivation how{GGML_TYPE_F32, [](const ggml_tensor*, int64_t*) {},
                       [traits](const ggml_tensor* source, const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
                         traits->to_float(raw.data(), reinterpret_cast<float*>(out.data()), ggml_nelements(source));
                       }};
  if (int s = derive_weights(backends, chosen, how, text.failed, out_ctx, out_buffer)) return s;
  // text.done serves as the format string and must take exactly one size_t; the other two texts
  // are printed as they are.
  log(TRANSCRIBE_LOG_INFO, text.done, chosen.size());
  return 0;
}

DerivedWeights::~DerivedWeights() {
  // The data buffer is released before the context whose tensor headers refer to it.
  safe_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
}

// Makes copies of convolution kernels with the first two dimensions exchanged, and points the
// slots at them.
int pack_channels_first_kernels(const BackendSet& backends, const PromotionList& list, const char* tag,
                                ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer) {
  // One buffer of one type: kernels of another type than the first one's keep the graph's transpose.
  PromotionList chosen;
  for (const auto& entry : list) {
    const ggml_tensor* k = entry.second;
    // The copy loop moves whole elements by index, which rules out block-quantised types and needs
    // a source without gaps between rows.
    const bool plain = k != nullptr && (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) && ggml_is_contiguous(k);
    if (plain && (chosen.empty() || k->type == chosen.front().second->type)) chosen.push_back(entry);
  }
  if (chosen.empty() || backends.primary == nullptr) return 0;
  // Type and element count are kept and ne[0] and ne[1] trade places, so source and copy have the
  // same number of bytes.
  const Derivation how{chosen.front().second->type, [](const ggml_tensor*, int64_t* ne) { std::swap(ne[0], ne[1]); },
                       [](const ggml_tensor* source, const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
                         // The outer dimensions are folded into one count: a kernel of {3, 2, 4,
                         // 1} has 24 / (3 * 2) = 4 blocks, each rearranged on its own.
                         const int64_t k = source->ne[0], c = source->ne[1], rest = ggml_nelements(source) / (k * c);
                         const size_t es = ggml_element_size(source);
                         for (int64_t o = 0; o < rest; ++o) {
                           for (int64_t i = 0; i < c; ++i) {
                             for (int64_t t = 0; t < k; ++t) {
                               // In the source t runs fastest, in the copy i does. With k = 3, c =
                               // 2 and o = 0, the element at i = 1, t = 0 moves from index 3 to
                               // index 1.
                               std::memcpy(out.data() + ((o * k + t) * c + i) * es,
                                           raw.data() + ((o * c + i) * k + t) * es, es);
                             }
                           }
                         }
                       }};
  const std::string failed = std::string(tag) + ": packed kernel buffer alloc failed";
  return derive_weights(backends, chosen, how, failed.c_str(), out_ctx, out_buffer);
}

int promote_conv_pw_to_f32(const BackendSet& backends, PromotionList& list, const char* tag, ggml_context*& out_ctx,
                           ggml_backend_buffer_t& out_buffer) {
  // On any other primary backend the F16 weights stay in their slots and the answer is 0.
  if (backends.primary == nullptr || backends.primary_kind != BackendKind::cpu) return 0;
  const std::string t(tag);
  const std::string done = t + ": promoted %zu conv pointwise weights from F16 → F32 for CPU backend";
  const std::string no_trait = t + ": no f16 to_float trait — skipping conv pw promotion";
  const std::string failed = t + ": conv_pw f32 promotion buffer alloc failed";
  // The braces pass pointers into the three strings above, which therefore have to stay alive
  // until the call returns.
  return promote_to_f32(backends, list, GGML_TYPE_F16, {done.c_str(), no_trait.c_str(), failed.c_str()}, out_ctx,
                        out_buffer);
}

bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out, const char* tag) {
  if (tensor == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: read_tensor_to_f32: null tensor", tag);
    return false;
  }
  const size_t nbytes = ggml_nbytes(tensor);
  const int64_t n = ggml_nelements(tensor);
  if (nbytes == 0) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", tensor->name);
    return false;
  }
  if (n < 1) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", tensor->name, static_cast<long long>(n));
    return false;
  }
  // Sized only after the null and empty checks, so those failures leave out as it was.
  out.resize(static_cast<size_t>(n));
  if (tensor->type == GGML_TYPE_F32) {
    // The fetch below writes nbytes into out, so they must match the space just made: 10 elements
    // take exactly 40 bytes.
    if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
          tensor->name, nbytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(tensor, out.data(), 0, nbytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(tensor->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", tensor->name,
        ggml_type_name(tensor->type));
    return false;
  }
  // For the other types nbytes is the stored size, not the float size: 10 F16 elements are 20 raw
  // bytes, which to_float expands into out.
  std::vector<uint8_t> raw(nbytes);
  ggml_backend_tensor_get(tensor, raw.data(), 0, nbytes);
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

// Reduces batch norm with fixed statistics, weight * (x - mean) / sqrt(var + eps) + bias, to x *
// scale + shift. With weight 2, var 4, mean 3 and bias 1, scale is about 1 and shift about -2.
bool fold_batch_norm(const ggml_tensor* weight, const ggml_tensor* bias, const ggml_tensor* mean,
                     const ggml_tensor* var, std::vector<float>& scale, std::vector<float>& shift, const char* tag) {
  std::vector<float> w, b, mu, v;
  // Reading stops at the first tensor that fails, before scale or shift has been touched.
  if (!read_tensor_to_f32(weight, w, tag) || !read_tensor_to_f32(bias, b, tag) || !read_tensor_to_f32(mean, mu, tag) ||
      !read_tensor_to_f32(var, v, tag)) {
    return false;
  }
  // The shortest input bounds the loop, so none of the four vectors is read past its end.
  const size_t n = std::min({w.size(), b.size(), mu.size(), v.size()});
  scale.resize(n);
  shift.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The small constant keeps the divisor above zero when a channel's variance is 0.
    scale[i] = w[i] / std::sqrt(v[i] + 1e-5f);
    // This is bias - mean * scale with a single rounding; it needs scale[i] from the step before.
    shift[i] = std::fma(-mu[i], scale[i], b[i]);
  }
  return true;
}

}  // namespace transcribe
