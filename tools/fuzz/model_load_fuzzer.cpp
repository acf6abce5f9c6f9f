// libFuzzer target: the input as a model file through transcribe_model_load_file. Built once per
// format: the first four bytes are always overwritten with that format's magic ("GGUF", or "lmgg" with
// FUZZ_LEGACY), so every input exercises one format's readers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "transcribe.h"

namespace {

#ifdef FUZZ_LEGACY
constexpr char kMagic[4] = {'l', 'm', 'g', 'g'};
#else
constexpr char kMagic[4] = {'G', 'G', 'U', 'F'};
#endif

void quiet(int, const char*, void*) {}

// One in-memory file for the whole run, reached by path.
struct ModelFile {
  int fd = memfd_create("fuzz-model", 0);
  char path[64] = {};
  ModelFile() { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
  bool write(const uint8_t* data, size_t size) {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t head = size < 4 ? size : 4;
    return pwrite(fd, kMagic, head, 0) == static_cast<ssize_t>(head) &&
           (size <= 4 || pwrite(fd, data + 4, size - 4, 4) == static_cast<ssize_t>(size - 4));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ModelFile file;
  static const bool once = [] {
    transcribe_log_set(&quiet, nullptr);
    return true;
  }();
  (void)once;
  if (!file.write(data, size)) return 0;
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(file.path, &params, &model) == TRANSCRIBE_STATUS_OK) transcribe_model_free(model);
  return 0;
}
