/*
 * Checks that a program started twice leaves one running instance. The first start makes a private
 * folder with a socket in it and listens; a later start finds the socket, hands over its arguments
 * and working directory, and gets back acceptance or a reason for refusal. A request is a
 * four-byte length, highest byte first, followed by that many bytes of JSON. The tests also cover
 * leftover sockets, unsuitable folders, malformed requests and other users.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace vorsaline::platform {
namespace src_app_single_instance_test {
namespace {

// Keeps the requests an instance receives and gives each the same answer. The handler holds a
// pointer to this object, so it must be declared before the instance that uses it and outlive it.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<InstanceRequest> requests;
  // The instance's answer to every request.
  Status answer;
  InstanceHandler handler() {
    return [this](InstanceRequest r) {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(r));
      changed.notify_all();
      return answer;
    };
  }
};

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission bits, such as 0700.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  testing::TempDir tmp;
  auto dir = tmp / "vorsaline";
  Inbox inbox;
  auto first = acquire_single_instance(dir, {{"--start-hidden"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->listener);
  EXPECT_FALSE(first->forwarded);
  // Folder and socket are open to their owner only.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "instance.sock"), 0600u);

  // This start must act as a sender, so its handler reports a failure if it is ever called.
  auto second = acquire_single_instance(dir, {{"--toggle-transcription", "grüße"}, "/home/x"}, [](InstanceRequest) {
    ADD_FAILURE() << "the second start must not listen";
    return Status{};
  });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->listener);
  // No reason is given because the inbox's default answer is success.
  EXPECT_EQ(second->refused, std::nullopt);
  // The listener has taken the request before the second start hears back.
  std::lock_guard lock(inbox.mutex);
  ASSERT_EQ(inbox.requests.size(), 1u);
  EXPECT_EQ(inbox.requests[0].args, (std::vector<std::string>{"--toggle-transcription", "grüße"}));
  EXPECT_EQ(inbox.requests[0].cwd, "/home/x");
}

TEST(SingleInstance, ARequestTheInstanceCannotCarryOutComesBackWithItsReason) {
  testing::TempDir tmp;
  auto dir = tmp / "vorsaline";
  Inbox inbox;
  inbox.answer = fail("the dictation keys are not running — grüße");
  auto first = acquire_single_instance(dir, {}, inbox.handler());
  ASSERT_TRUE(first) << first.error();
  auto second = acquire_single_instance(dir, {{"--toggle-transcription"}, "/"}, [](InstanceRequest) { return Status{}; });
  ASSERT_TRUE(second) << second.error();
  // `forwarded` means that the request was delivered, not that it was carried out; a refusal shows
  // in `refused` alone.
  EXPECT_TRUE(second->forwarded);
  EXPECT_EQ(second->refused, std::optional<std::string>("the dictation keys are not running — grüße"));
}

TEST(SingleInstance, ASocketLeftByAnEndedInstanceIsReplacedAndAnOpenFolderMadePrivate) {
  testing::TempDir tmp;
  auto dir = tmp / "vorsaline";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  {
    // The inner scope ends this instance before the stale socket is made in the same folder.
    Inbox inbox;
    auto first = acquire_single_instance(dir, {}, inbox.handler());
    ASSERT_TRUE(first);
    // The folder existed with mode 0755, so an existing folder is tightened as well as a new one.
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  // A stale socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  // One byte more than the text is copied, for the closing zero. The path has to fit into the
  // short fixed array sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding fails if the file is already there, so this also shows that the ended instance removed
  // its socket. Closing the descriptor afterwards leaves the new file behind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  Inbox inbox;
  auto again = acquire_single_instance(dir, {}, inbox.handler());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->listener);
}

TEST(SingleInstance, AFolderThatIsNotOursIsRefused) {
  testing::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(acquire_single_instance(tmp / "file", {}, [](InstanceRequest) { return Status{}; }));
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // A link is refused even though it leads to a real folder of the same user.
  EXPECT_FALSE(acquire_single_instance(tmp / "link", {}, [](InstanceRequest) { return Status{}; }));
}

TEST(SingleInstance, MalformedAndForeignRequestsAreDropped) {
  // Under /tmp itself, whose parents another user can pass through, whatever TMPDIR says.
  char templ[] = "/tmp/vorsaline-peer-XXXXXX";
  // mkdtemp writes the final name into the array, which is why it is not a string constant.
  ASSERT_TRUE(::mkdtemp(templ));
  std::filesystem::path top = templ;
  // Removes the folder even when an ASSERT leaves the test early. Declared before the instance, it
  // runs after the listener is gone.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{top};
  auto dir = top / "vorsaline";
  Inbox inbox;
  auto first = acquire_single_instance(dir, {}, inbox.handler());
  ASSERT_TRUE(first);
  std::string path = (dir / "instance.sock").string();
  auto connect_and_send = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // the listener may have hung up already
      // Waits until the listener answers or hangs up, so one request is dealt with before the next
      // is sent.
      char c;
      (void)!::read(fd, &c, 1);
    }
    ::close(fd);
  };
  connect_and_send(std::string("\xff\xff\xff\xff", 4));            // longer than any request
  // The length matches the text: 5 bytes here and 0x0c, or 12, below, so only the content is at
  // fault. The explicit 4 is needed because the header begins with zero bytes, which would end a
  // plain C string at once.
  connect_and_send(std::string("\0\0\0\x05", 4) + "[1,2]");       // not the request's shape
  connect_and_send(std::string("\0\0\0\x0c", 4) + "{\"args\":[1]}");  // arguments must be texts
  // Only root can switch to another user, so this part is skipped otherwise. Folder and socket get
  // their private modes back at the end of it.
  if (::getuid() == 0) {
    // Opened up for the moment, so another user reaches the socket: refused by its user id.
    ::chmod(top.c_str(), 0711);
    ::chmod(dir.c_str(), 0711);
    ::chmod(path.c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
      // The child leaves through _exit so that it runs no destructors, which would remove the
      // folder the parent still uses. Codes 3 and 4 tell a failed user switch and an unreachable
      // socket from a finished run.
      if (::setuid(65534) != 0) ::_exit(3);
      // Reaching the socket is the point: the listener must refuse what comes through.
      int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
      ::close(probe);
      // The request is well formed, 0x0b being the 11 bytes of its text, so nothing but the user
      // id can cause the refusal.
      connect_and_send(std::string("\0\0\0\x0b", 4) + "{\"args\":[]}");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::chmod(dir.c_str(), 0700);
    ::chmod(path.c_str(), 0600);
  }
  // A good request after all those still arrives, and alone.
  auto second = acquire_single_instance(dir, {{"--cancel"}, "/"}, [](InstanceRequest) { return Status{}; });
  ASSERT_TRUE(second);
  std::lock_guard lock(inbox.mutex);
  // Exactly one request means that none of the earlier ones got through to the handler.
  ASSERT_EQ(inbox.requests.size(), 1u);
  EXPECT_EQ(inbox.requests[0].args, std::vector<std::string>{"--cancel"});
}

TEST(SingleInstance, TheFolderComesFromTheRuntimeDirectory) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(*instance_dir("vorsaline"), std::filesystem::path("/run/user/1000/vorsaline"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  // Without an absolute runtime directory there is no folder, and no other place is tried.
  EXPECT_FALSE(instance_dir("vorsaline"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(instance_dir("vorsaline"));
  // If the variable was unset at the start nothing is left to do, since it has just been removed.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace src_app_single_instance_test
}  // namespace vorsaline::platform
