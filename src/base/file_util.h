#pragma once
// File helpers: bounded reads, atomic writes (temporary in the same folder, fsync, rename, fsync of
// the folder), private folders, and the check that a path built from outside input stays inside
// its folder.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline {

// Reads a regular file of at most max_bytes; a larger one is refused by reading, not by stat.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);
// Reads a regular file from its start, at most limit bytes of it, whatever its size. A FIFO or a
// device at the path is refused without blocking.
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// Replaces path with data so that a crash leaves either the old or the new content, never a mix.
// A symlink at path is replaced by the file, never followed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Creates the folder and any missing parents; folders this creates get mode 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

// Writes all of data at the descriptor's position, or at offset, going on after short writes and
// EINTR; the error is the system's text.
Status write_all(int fd, std::string_view data);
Status pwrite_all(int fd, std::string_view data, std::uint64_t offset);

// Flushes a folder's entries to disk (after a rename or create inside it).
Status fsync_dir(const std::filesystem::path& dir);

// Removes the file at path, if there is one; a failure leaves it where it was.
void remove_quietly(const std::filesystem::path& path);

// True when candidate, with every symlink and ".." resolved, lies inside base (or is base).
bool is_within(const std::filesystem::path& base, const std::filesystem::path& candidate);

}  // namespace vorsaline
