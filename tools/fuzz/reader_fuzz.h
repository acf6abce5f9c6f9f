#pragma once
// What the fuzz targets of the core's readers share: the input as a file reached by path, for the
// readers that take a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace vorsaline::fuzz {

// One in-memory file for the whole run.
class InputFile {
 public:
  InputFile() { std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_); }
  bool write(const uint8_t* data, size_t size) {
    if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
    return size == 0 || pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size);
  }
  std::filesystem::path path() const { return path_; }

 private:
  int fd_ = memfd_create("fuzz-input", 0);
  char path_[64] = {};
};

}  // namespace vorsaline::fuzz
