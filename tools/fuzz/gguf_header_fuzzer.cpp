// libFuzzer target: the input as a file for the model catalog's GGUF header reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "src/managers/model/gguf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz-header", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const auto metadata = vorsaline::models::read_gguf_metadata(path);
  if (metadata && metadata->architecture) (void)vorsaline::models::is_known_architecture(*metadata->architecture);
  return 0;
}
