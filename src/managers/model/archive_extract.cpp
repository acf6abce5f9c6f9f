/*
 * Unpacks an archive entry by entry, pairing a libarchive reader with a libarchive disk writer. An
 * entry is counted, its name and link target are checked as text, and its path is moved below the
 * canonical destination before the writer sees it; its data blocks follow, counted against the
 * byte cap. The checks must come before the write, because a failure returns at once and removes
 * nothing already written, so the caller is left with a partly filled folder.
 */
#include "src/managers/model/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Serves the reader and the writer. The text is copied because libarchive owns it and the handle
// is freed when the caller returns.
std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// A relative path with no ".." part once "." parts are dropped, and not empty.
bool stays_inside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  // The running depth may not drop below zero at any point: "lib/../b" goes 1, 0, 1 and passes,
  // while "a/../../b" goes 1, 0, -1 and fails.
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Stricter than stays_inside: an entry name such as "a/../b" is refused although it would end up
// inside.
bool safe_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  fs::path p(name);
  if (p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return stays_inside(p) || p.lexically_normal() == ".";
}

}  // namespace

Status extract_tar_gz(const fs::path& archive_path, const fs::path& destination, const ExtractLimits& limits) {
  std::error_code ec;
  // A canonical destination has no symlink in it, so libarchive's own symlink check only sees
  // what the archive creates.
  const fs::path root = fs::canonical(destination, ec);
  // The destination must already exist, since a missing path has no canonical form.
  if (ec) return fail(ec.message());

  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked above and then written below the canonical destination, so the absolute
  // paths handed to the writer are ours; it still refuses ".." and writing through symlinks.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) return fail(reader_error(in.get()));

  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(reader_error(in.get()));
    if (++entries > limits.max_entries) return fail(fmt::format("the archive has more than {} entries", limits.max_entries));
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes the empty string, which safe_name refuses.
    const std::string name = raw ? raw : "";
    if (!safe_name(name)) return fail(fmt::format("unsafe entry '{}'", name));
    const fs::path relative = fs::path(name).lexically_normal();
    const auto type = archive_entry_filetype(entry);
    // A hard link names another path of the archive, so its target is moved below the root like
    // the entry's own name; a symlink keeps its stored target.
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!safe_name(hard)) return fail(fmt::format("unsafe entry '{}'", name));
      archive_entry_set_hardlink(entry, (root / fs::path(hard).lexically_normal()).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      fs::path link_target = target ? fs::path(target) : fs::path();
      // A symlink target counts from the link's own folder: "../b" in "lib/a" is checked as
      // "lib/../b" and passes, but in a top-level "a" it fails.
      if (link_target.is_absolute() || !stays_inside(relative.parent_path() / link_target))
        return fail(fmt::format("unsafe entry '{}'", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("unsafe entry '{}'", name));
    }
    // The entry goes below the destination as an absolute path the archive did not choose.
    archive_entry_set_pathname(entry, (root / relative).c_str());
    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(reader_error(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // The sum runs across entries and is checked before the write, so the block that passes
        // the cap is not written.
        bytes += size;
        if (bytes > limits.max_bytes) return fail(fmt::format("the archive unpacks to more than {} bytes", limits.max_bytes));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_OK) return fail(reader_error(out.get()));
      }
      // Only end-of-file means the entry was read whole; a truncated archive ends the loop with
      // another code.
      if (r != ARCHIVE_EOF) return fail(reader_error(in.get()));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) return fail(reader_error(out.get()));
  }
  // Closed explicitly because the deleter drops the result, and libarchive leaves some work, such
  // as folder times, until the close.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(reader_error(out.get()));
  return {};
}

}  // namespace vorsaline::models
