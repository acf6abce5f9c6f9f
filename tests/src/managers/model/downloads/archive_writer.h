/*
 * Each TarEntry describes one member, and write_tar_gz turns a list of them into a file in a
 * single pass. Names and link targets are handed to libarchive unchecked, which is what lets a
 * test ask for a path that an extractor has to refuse.
 */
#pragma once
// Writes gzip-compressed tar archives with exactly the entries a test names, hostile ones
// included (climbing names, absolute names, links out, FIFOs).
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorsaline::testing {

struct TarEntry {
  enum Kind { file, dir, symlink, hardlink, fifo };
  TarEntry(std::string n, Kind k = file, std::string d = {}, std::string l = {})
      : name(std::move(n)), kind(k), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  Kind kind = file;
  std::string data;  // file content
  std::string link;  // symlink or hardlink target
};

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("open archive");
  // List order is archive order, so a link can come before a file whose name passes through it.
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.kind == TarEntry::dir ? 0755 : 0644);
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, which precedes the content, so it has to be known before
        // any data is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::hardlink:
        // A hard link is a regular entry with a link target set, and it carries no content of its
        // own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive marker and flushes the gzip stream.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace vorsaline::testing
