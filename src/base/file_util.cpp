/*
 * Builds file reads, writes and folder checks on POSIX calls and std::filesystem. Fd owns a
 * descriptor, so each early return closes it. Reading goes through read_file_prefix, with
 * read_file adding the size cap on top. Replacing a file runs in a fixed order: fill and flush a
 * temporary, rename it over the target, then flush the folder that holds the name.
 */
#include "src/base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vorsaline {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // One byte past the cap tells a larger file from one of exactly max_bytes.
  auto out = read_file_prefix(path, max_bytes + (max_bytes < SIZE_MAX ? 1 : 0));
  if (out && out->size() > max_bytes) return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  return out;
}

Result<std::string> read_file_prefix(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is cleared once the descriptor
  // is known to be a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
  // Asked of the open descriptor, not the path, so the answer holds for the very file read below,
  // even if the path changes meanwhile.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("cannot read {}: {}", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Status fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot open folder {}: {}", dir.string(), errno_text(errno)));
  // EINVAL means the file system cannot flush a folder, which is not counted as a failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return fail(fmt::format("cannot flush folder {}: {}", dir.string(), errno_text(errno)));
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  // The temporary sits in the target's folder because rename works only within one file system.
  std::string tmpl = (dir / fmt::format(".{}.tmp-XXXXXX", path.filename().string())).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("cannot create a temporary file beside {}: {}", path.string(), errno_text(errno)));
  auto fail_and_remove = [&](std::string what) -> Status {
    // Saved first, as unlink may overwrite errno before the message is built.
    int err = errno;
    ::unlink(name.data());
    return fail(fmt::format("cannot write {}: {}: {}", path.string(), what, errno_text(err)));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without applying the
  // umask.
  if (::fchmod(fd.get(), mode) != 0) return fail_and_remove("chmod");
  if (!write_all(fd.get(), data)) return fail_and_remove("write");
  // The data must be on disk before the rename, or a crash could leave the new name on missing
  // content.
  if (::fsync(fd.get()) != 0) return fail_and_remove("fsync");
  // release keeps the destructor from closing the same number again, which another thread may hold
  // by then.
  if (::close(fd.release()) != 0) return fail_and_remove("close");
  if (::rename(name.data(), path.c_str()) != 0) return fail_and_remove("rename");
  // An error from here comes after the rename, so the new content is already at path.
  return fsync_dir(dir);
}

Status ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // The recursion stops at an existing folder, an empty parent, or a root, which is its own
  // parent.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = ensure_private_dir(parent); !st) return st;
  }
  // EEXIST may mean that another process made the folder in between; the check after it tells that
  // from a plain file.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create folder {}: {}", dir.string(), errno_text(errno)));
  if (!fs::is_directory(dir, ec)) return fail(fmt::format("{} exists and is not a folder", dir.string()));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool is_within(const fs::path& base, const fs::path& candidate) {
  std::error_code ec;
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return false;
  fs::path c = fs::weakly_canonical(candidate, ec);
  if (ec) return false;
  // Compares whole components, not characters: /data/ab is not inside /data/a, though the text
  // starts the same.
  auto bi = b.begin(), ci = c.begin();
  for (; bi != b.end(); ++bi, ++ci) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
    if (ci == c.end() || *bi != *ci) return false;
  }
  return true;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // pwrite leaves the descriptor's own position alone, so the offset is moved by hand: 4 bytes
    // written at 100 make the next round start at 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace vorsaline
