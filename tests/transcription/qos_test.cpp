// Raising a thread to user-initiated and putting it back, on a scripted priority facility and on
// the Linux nice values of a real thread.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/linux_platform.h"
#include "src/qos.h"

namespace transcription_qos_test {
namespace {

using namespace vorsaline::platform;
using vorsaline::qos::raise_to_user_initiated;
using vorsaline::qos::restore;

// Keeps a thread's priority in memory: read() hands out current, and set() changes it unless told
// to fail. Most tests here raise through it, pass the returned guard to restore, then check how
// many set() calls were made and which class is left. The last two leave the script aside for the
// mapping between nice values and classes, and for a real thread.
class ScriptedPriority final : public ThreadPriority {
 public:
  ThreadClass current;
  bool readable = true;
  int fail_with = 0;
  std::vector<ThreadClass> sets;
  bool read(ThreadClass& out) override {
    out = current;
    return readable;
  }
  int set(std::uint32_t c, std::int32_t r) override {
    // Logged before the failure check, so sets counts attempts while current shows only what took
    // effect.
    sets.push_back({c, r});
    if (fail_with != 0) return fail_with;
    current = {c, r};
    return 0;
  }
};

TEST(Qos, AlreadyHighThreadsAreNotTouched) {
  for (std::uint32_t c : {kQosUserInteractive, kQosUserInitiated}) {
    ScriptedPriority p;
    p.current = {c, 0};
    auto guard = raise_to_user_initiated(&p);
    EXPECT_FALSE(guard.raised);
    restore(guard, &p);
    EXPECT_TRUE(p.sets.empty());
  }
}

TEST(Qos, RaiseAndExactRestoreOnce) {
  ScriptedPriority p;
  p.current = {kQosUtility, -5};
  auto guard = raise_to_user_initiated(&p);
  EXPECT_TRUE(guard.raised);
  EXPECT_EQ(p.current.qos_class, kQosUserInitiated);
  restore(guard, &p);
  // The first restore must leave the guard spent: two set() calls in all, one to raise and one to
  // put back.
  restore(guard, &p);
  ASSERT_EQ(p.sets.size(), 2u);
  EXPECT_EQ(p.current.qos_class, kQosUtility);
  EXPECT_EQ(p.current.relative_priority, -5);
}

TEST(Qos, UnspecifiedComesBackAsDefault) {
  ScriptedPriority p;
  p.readable = false;  // reads as unspecified, 0
  auto guard = raise_to_user_initiated(&p);
  restore(guard, &p);
  EXPECT_EQ(p.current.qos_class, kQosDefault);
}

TEST(Qos, FailedRaiseLeavesTheGuardUnraised) {
  ScriptedPriority p;
  p.current = {kQosDefault, 0};
  p.fail_with = 13;
  auto guard = raise_to_user_initiated(&p);
  EXPECT_FALSE(guard.raised);
  restore(guard, &p);
  EXPECT_EQ(p.sets.size(), 1u);
}

TEST(Qos, NiceBandsRoundTrip) {
  // Covers the whole Linux nice range, since a value that did not survive the trip would be
  // restored as a different one.
  for (int nice = -20; nice <= 19; ++nice) {
    const auto c = class_for_nice(nice);
    EXPECT_EQ(nice_for(c.qos_class, c.relative_priority), nice) << nice;
  }
  EXPECT_EQ(class_for_nice(0).qos_class, kQosDefault);
  EXPECT_EQ(class_for_nice(-5).qos_class, kQosUserInitiated);
  EXPECT_EQ(class_for_nice(19).qos_class, kQosBackground);
  EXPECT_EQ(nice_for(kQosUnspecified, 0), 0);
}

// A thread made nicer than the default (always allowed) is raised if the process may (root, or
// RLIMIT_NICE), and either way ends where it started.
TEST(Qos, RealThreadEndsAtItsOwnNiceValue) {
  // A thread of its own takes the nice value, because an unprivileged process may be unable to
  // lower it again on the test runner's thread.
  std::thread([] {
    // Linux keeps nice values per thread, so the kernel's thread id is needed here.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    ASSERT_EQ(setpriority(PRIO_PROCESS, tid, 7), 0);
    auto guard = raise_to_user_initiated(&vorsaline::platform::linux_thread_priority());
    if (guard.raised) {
      EXPECT_EQ(getpriority(PRIO_PROCESS, tid), -5);
    }
    restore(guard, &vorsaline::platform::linux_thread_priority());
    EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 7);
  }).join();
}

}  // namespace
}  // namespace transcription_qos_test
