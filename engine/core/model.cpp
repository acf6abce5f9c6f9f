/*
 * Builds and releases the model base object, fills its capabilities and language lists from GGUF
 * metadata, and answers the exported queries about it. The capabilities hold raw pointers into the
 * model's pointer vectors, which in turn point into its string vectors. Those three layers must
 * change together, so the lists go through the two setters rather than being edited in place. The
 * getters lend out the model's own storage, and what they return is good only while the model
 * lives.
 */
#include "core/model.h"

#include "core/contain.h"
#include "core/records.h"
#include "gguf.h"
#include "runtime/backends.h"
#include "runtime/gguf_meta.h"

// The metadata context goes with this record, so pointers into it must not be kept in the model
// after the load.
transcribe_gguf_file::~transcribe_gguf_file() {
  if (gguf != nullptr) gguf_free(gguf);
}

// Zeroes the capabilities and stamps their struct_size before a family adds its defaults.
transcribe_model::transcribe_model() { transcribe_capabilities_init(&caps); }

transcribe_model::~transcribe_model() = default;

namespace {

// The pointers refer to the strings' own buffers, so changing or reallocating the list afterwards
// leaves them dangling. An empty list gives a count of 0 and a null array.
void rebuild(const std::vector<std::string>& list, std::vector<const char*>& ptrs, int32_t& n, const char* const*& out) {
  ptrs.clear();
  for (const auto& s : list) ptrs.push_back(s.c_str());
  n = static_cast<int32_t>(ptrs.size());
  out = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void transcribe_model::set_languages(std::vector<std::string> list) {
  // Moved first, so that the pointers are taken from the member's strings and not from the
  // parameter, which dies on return.
  languages = std::move(list);
  rebuild(languages, language_ptrs, caps.n_languages, caps.languages);
}

void transcribe_model::set_translation_targets(std::vector<std::string> list) {
  translation_targets = std::move(list);
  rebuild(translation_targets, translation_target_ptrs, caps.n_translation_targets, caps.translation_targets);
}

namespace transcribe {

int read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps) {
  if (ctx == nullptr) return 1;
  const struct {
    const char* key;
    uint8_t* flag;
  } flags[] = {
      {"stt.capability.translate", &caps.translate},
      {"stt.capability.lang_detect", &caps.lang_detect},
      {"stt.capability.streaming", &caps.streaming},
  };
  for (const auto& f : flags) {
    bool value = false;
    const int answer = gguf_try_get_bool(ctx, f.key, value);
    if (answer == 2) return 4;
    // Any other answer leaves the family's default as it was. Flags stored before a failing key
    // stay stored, so after a 4 the capabilities may be partly updated.
    if (answer == 1) *f.flag = value ? 1 : 0;
  }
  return 0;
}

// A missing key keeps the list the model already has. A failure on a later key does not undo the
// lists set before it.
int read_language_lists(const gguf_context* ctx, transcribe_model& model) {
  if (ctx == nullptr) return 1;
  std::vector<std::string> list;
  int answer = gguf_try_get_string_array(ctx, "general.languages", list);
  if (answer == 2) return 4;
  if (answer == 1) model.set_languages(std::move(list));
  // The vector may have been moved from, which leaves its contents unspecified, so it is emptied
  // before reuse.
  list.clear();
  answer = gguf_try_get_string_array(ctx, "stt.translation.target_languages", list);
  if (answer == 2) return 4;
  if (answer == 1) model.set_translation_targets(std::move(list));
  list.clear();
  answer = gguf_try_get_string_array(ctx, "stt.translation.pairs", list);
  if (answer == 2) return 4;
  // Pairs are not exposed through the capabilities, so there is no pointer array to rebuild.
  if (answer == 1) model.translation_pairs = std::move(list);
  return 0;
}

}  // namespace transcribe

// The exported model getters.

extern "C" {

void transcribe_model_free(transcribe_model* model) { delete model; }

const char* transcribe_model_arch_string(const transcribe_model* model) {
  if (model == nullptr || model->ops == nullptr || model->ops->name == nullptr) return "";
  return model->ops->name;
}

const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model != nullptr ? model->variant.c_str() : "";
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // 31 bytes end just before reserved_flag; a caller with that size gets no language pointers for
  // translation targets.
  if (caps->struct_size < transcribe::kMinCapabilities) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe::write_record(caps, model->caps);
  return TRANSCRIBE_STATUS_OK;
}

int transcribe_model_supports(const transcribe_model* model, int bit) {
  // Shifting a 64-bit value by a negative count or by 64 and more is undefined, so such bits
  // answer 0. With features equal to 8, bit 3 answers 1 and bit 2 answers 0.
  if (model == nullptr || bit < 0 || bit > 63) return 0;
  return (model->features >> bit) & 1u ? 1 : 0;
}

transcribe_device* transcribe_model_device(const transcribe_model* model) {
  if (model == nullptr || model->backend == nullptr) return nullptr;
  transcribe_device* found = nullptr;
  const transcribe_status status = transcribe::contain("transcribe_model_device", [&] {
    ggml_backend_dev_t device = ggml_backend_get_device(model->backend);
    // A device that is not registered is reported as null rather than handed out as a handle.
    if (transcribe::device_is_registered(device)) found = reinterpret_cast<transcribe_device*>(device);
    return TRANSCRIBE_STATUS_OK;
  });
  return status == TRANSCRIBE_STATUS_OK ? found : nullptr;
}

}  // extern "C"
