/*
 * Decides which of several starts of the program becomes the running instance, and passes the
 * request of a later start to it. Each claim first tries to connect to the socket in the private
 * folder: an answer ends the claim, while silence lets this process bind the socket and start a
 * listener thread. Both sides check the other's user id, then exchange one length-prefixed JSON
 * request and one answer per connection. A file lock covers the whole claim, so connecting,
 * removing a stale socket and binding cannot interleave between starts.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "src/base/json_util.h"
#include "src/base/logging.h"

namespace vorsaline::platform {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::single_instance";
// Largest body that either reader accepts; the announced length is checked against it before the
// buffer is allocated, so a bad prefix cannot demand up to 4 GiB.
constexpr std::uint32_t kMaxMessage = 64 * 1024;
constexpr int kTimeoutMs = 2000;

std::string errno_text(int e) { return std::strerror(e); }

// Creates only the last path component, so the parent must exist already. A folder left by an
// earlier run is accepted after its type, owner and mode are checked.
Status make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this path fails the folder test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("cannot read {}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(fmt::format("{} is not a folder of this user", dir.string()));
  // Any permission bit for group or others triggers the chmod: 0755 & 077 leaves 055, so the
  // folder is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("cannot make {} private: {}", dir.string(), errno_text(errno)));
  return {};
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit too, hence >=: with Linux's 108-byte sun_path, a path of 107
  // bytes passes and one of 108 is refused instead of being cut short.
  if (p.size() >= sizeof(addr.sun_path)) return fail(fmt::format("the socket path {} is too long", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Asks the kernel for the peer's user id, so nothing the peer sends can influence it. A failed
// query counts as a foreign peer.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// The limit applies to each send or receive call, not to the whole exchange. When it expires the
// call returns an error, which write_all and read_all report as false.
void set_timeouts(int fd) {
  timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer
    // that has closed into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before all the bytes came, so a truncated message fails just
    // as a timeout does.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A request on the wire: its length as four bytes, most significant first, then the JSON
// {"args": [text, ...], "cwd": text}. The listener answers one byte once it has taken it.
std::string frame(const InstanceRequest& request) {
  // Arguments and folder names on Linux may hold bytes that are not UTF-8. The replace handler
  // substitutes them, where the default one would throw.
  std::string body = Json{{"args", request.args}, {"cwd", request.cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto n = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes gets the prefix 0, 0, 1, 44, since 1 * 256 + 44 = 300.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

std::optional<InstanceRequest> read_request(int fd) {
  unsigned char head[4];
  if (!read_all(fd, head, 4)) return std::nullopt;
  std::uint32_t n = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) | head[3];
  if (n > kMaxMessage) return std::nullopt;
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n)) return std::nullopt;
  auto json = parse_json(body);
  if (!json || !json->is_object() || !json->contains("args") || !(*json)["args"].is_array()) return std::nullopt;
  InstanceRequest request;
  for (const auto& a : (*json)["args"]) {
    // One argument that is not text rejects the whole request, so the handler never sees a
    // shortened list. A missing or non-text cwd is tolerated and stays empty.
    if (!a.is_string()) return std::nullopt;
    request.args.push_back(a.get<std::string>());
  }
  if (json->contains("cwd") && (*json)["cwd"].is_string()) request.cwd = (*json)["cwd"].get<std::string>();
  return request;
}

// The instance's answer on the wire, framed like a request: {"error": null} when it takes the
// request, {"error": text} when it cannot carry it out.
std::string answer_frame(const Status& taken) {
  const Json answer{{"error", taken ? Json(nullptr) : Json(taken.error())}};
  std::string body = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// The refusal in an answer; nothing when the request was taken, an error when the answer is unreadable.
Result<std::optional<std::string>> read_answer(int fd) {
  unsigned char head[4];
  if (!read_all(fd, head, 4)) return fail("the running instance did not take the request");
  std::uint32_t n = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) | head[3];
  if (n > kMaxMessage) return fail("the running instance sent an unreadable answer");
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n)) return fail("the running instance did not take the request");
  auto json = parse_json(body);
  if (!json || !json->is_object() || !json->contains("error")) return fail("the running instance sent an unreadable answer");
  const auto& error = (*json)["error"];
  if (error.is_null()) return std::optional<std::string>();
  if (!error.is_string()) return fail("the running instance sent an unreadable answer");
  return std::optional<std::string>(error.get<std::string>());
}

class Listener final : public SingleInstance {
 public:
  Listener(int fd, std::filesystem::path path, InstanceHandler handler)
      : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
    // The pipe must exist before the thread starts, because loop() polls its read end to learn
    // when to stop.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~Listener() override {
    if (wake_[1] >= 0) {
      char c = 0;
      (void)!::write(wake_[1], &c, 1);
    }
    // The descriptors are closed only after the join, as the thread may still be polling them or
    // serving a client. A handler that is running is therefore waited for.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    ::unlink(path_.c_str());
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is tested before accepting, so a stop wins over a connection that is waiting
      // at the same moment.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  // Handles one client at a time on the accept thread, so a slow handler delays later starts. A
  // client dropped before the handler runs gets no answer and sees the connection close.
  void serve(int client) {
    if (!peer_is_us(client)) {
      log::warn(kTarget, "refused a second-start request from another user");
      return;
    }
    set_timeouts(client);
    auto request = read_request(client);
    if (!request) {
      log::warn(kTarget, "dropped a malformed second-start request");
      return;
    }
    Status taken;
    // An exception leaving the thread's function would terminate the process, so it is turned into
    // a refusal that the second start can report.
    try {
      taken = handler_(std::move(*request));
    } catch (const std::exception& e) {
      log::error(kTarget, "second-start request failed: {}", e.what());
      taken = fail(fmt::format("the request failed: {}", e.what()));
    }
    const std::string answer = answer_frame(taken);
    write_all(client, answer.data(), answer.size());
  }

  int fd_;
  std::filesystem::path path_;
  InstanceHandler handler_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// What a forward found: nobody listening, or the running instance's answer.
struct Forwarded {
  bool listening = false;
  std::optional<std::string> refused;
};

// Hands the request to the instance listening at addr.
Result<Forwarded> forward(const sockaddr_un& addr, const InstanceRequest& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot make a socket: {}", errno_text(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    // ECONNREFUSED means a socket file with no listener behind it, ENOENT no file at all. Both
    // leave the way free to become the first instance; other errors stop the claim.
    if (e == ECONNREFUSED || e == ENOENT) return Forwarded{};
    return fail(fmt::format("cannot reach the running instance: {}", errno_text(e)));
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return fail("the instance socket belongs to another user");
  }
  set_timeouts(fd);
  std::string message = frame(request);
  if (!write_all(fd, message.data(), message.size())) {
    ::close(fd);
    return fail("the running instance did not take the request");
  }
  auto answer = read_answer(fd);
  ::close(fd);
  if (!answer) return fail(answer.error());
  return Forwarded{true, std::move(*answer)};
}

}  // namespace

Result<std::filesystem::path> instance_dir(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return fail("XDG_RUNTIME_DIR is not set to an absolute folder");
  return std::filesystem::path(runtime) / name;
}

Result<InstanceClaim> acquire_single_instance(const std::filesystem::path& dir, const InstanceRequest& request,
                                              InstanceHandler handler) {
  if (auto st = make_private_dir(dir); !st) return fail(st.error());
  auto path = dir / "instance.sock";
  auto addr = address_of(path);
  if (!addr) return fail(addr.error());
  // Two first starts at once take turns, so neither removes the socket the other just made.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return fail(fmt::format("cannot open the instance lock: {}", errno_text(errno)));
  // Closing the descriptor releases the lock, so every return below gives it up. The lock file
  // itself stays in the folder.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The second round serves only the case where the address is taken at bind: the request is then
  // offered to whoever holds it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = forward(*addr, request);
    if (!sent) return fail(sent.error());
    // A refused request still counts as forwarded, with the reason passed along.
    if (sent->listening) return InstanceClaim{nullptr, true, std::move(sent->refused)};
    // Nobody listens: a socket left by an instance that ended is replaced.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("cannot make a socket: {}", errno_text(errno)));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) continue;  // another first start won the race; hand it the request
      return fail(fmt::format("cannot listen on {}: {}", path.string(), errno_text(e)));
    }
    // Nobody can connect before listen, so the mode is already narrowed when the first client
    // arrives. The lock keeps another start from taking the bound but not yet listening socket for
    // a stale one.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fmt::format("cannot listen on {}: {}", path.string(), errno_text(e)));
    }
    return InstanceClaim{std::make_unique<Listener>(fd, path, std::move(handler)), false, std::nullopt};
  }
  return fail(fmt::format("cannot listen on {}: the address is taken", path.string()));
}

}  // namespace vorsaline::platform
