// Backend selection on the real device registry of this build (the CPU, no GPU), the kind names,
// fault injection and contained teardown.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "runtime/backends.h"
#include "tests/engine/support/log_capture.h"

namespace engine_runtime_backends_test {
namespace {

using engine_test::LogCapture;
using transcribe::BackendKind;

// Checks how a backend is chosen for a request, with and without a device handle, and how failures
// in starting or releasing one are contained. The tests run against the real registry, where the
// CPU device is the one they rely on, and read the outcome from the status, the BackendSet and the
// captured log. Faults are switched on through environment variables, which are shared by the
// whole process, so this guard limits each to a scope.
struct EnvGuard {
  // Borrowed, not copied: the string must outlive the guard, as the literals used here do.
  const char* name;
  EnvGuard(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  // Removes the variable instead of restoring an earlier value, so once an inner guard on the same
  // name ends, the outer guard's value is gone too.
  ~EnvGuard() { unsetenv(name); }
};

// Loading comes first, since the lookup finds only backends that are already registered. The
// registry owns the device, so callers do not free it.
ggml_backend_dev_t cpu_device() {
  transcribe::load_cpu_backend();
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}

// The device type is looked at before the name: a CPU device registered as "Metal" is still a CPU.
// Only for GPUs does the name pick the kind, by exact case, and an unknown or null name falls back
// to the plain gpu kind.
TEST(BackendKinds, NamesAndDeviceNameRules) {
  EXPECT_STREQ(transcribe::backend_kind_name(BackendKind::cpu), "cpu");
  EXPECT_STREQ(transcribe::backend_kind_name(BackendKind::gpu), "gpu");
  EXPECT_STREQ(transcribe::backend_kind_name(static_cast<BackendKind>(9)), "unknown");
  // Zero has no name of its own, so a zeroed kind is not mistaken for the CPU.
  EXPECT_STREQ(transcribe::backend_kind_name(static_cast<BackendKind>(0)), "unknown");
  const struct {
    enum ggml_backend_dev_type type;
    const char* reg;
    BackendKind want;
  } cases[] = {
      {GGML_BACKEND_DEVICE_TYPE_CPU, "Metal", BackendKind::cpu},   {GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS", BackendKind::accel},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", BackendKind::metal},  {GGML_BACKEND_DEVICE_TYPE_GPU, "Metal", BackendKind::metal},
      {GGML_BACKEND_DEVICE_TYPE_IGPU, "Vulkan", BackendKind::vulkan}, {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BackendKind::cuda},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", BackendKind::rocm},   {GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", BackendKind::sycl},
      {GGML_BACKEND_DEVICE_TYPE_GPU, "cuda", BackendKind::gpu},    {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, BackendKind::gpu},
      {GGML_BACKEND_DEVICE_TYPE_META, "CUDA", BackendKind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transcribe::backend_kind_from_device_name(c.type, c.reg), c.want) << (c.reg ? c.reg : "(null)");
  }
  EXPECT_EQ(transcribe::device_backend_kind(cpu_device()), BackendKind::cpu);
  EXPECT_EQ(transcribe::device_backend_kind(nullptr), BackendKind::unknown);
  using T = std::vector<enum ggml_backend_dev_type>;
  // Discrete GPUs come first in registry order, here 2 and 4, then the integrated one at 1. CPU
  // and accelerator entries are left out.
  EXPECT_EQ(transcribe::list_gpu_device_indices(T{GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_IGPU,
                                                  GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
                                                  GGML_BACKEND_DEVICE_TYPE_GPU}),
            (std::vector<int>{2, 4, 1}));
}

// A null device leaves the choice to the request number. A known kind that this machine lacks
// gives status 8, a number outside the range gives 1, and neither falls back to the CPU.
TEST(SelectBackends, RequestsWithoutADevice) {
  const struct {
    int request;
    int status;
    const char* message;
  } cases[] = {
      {0, 0, nullptr},
      {1, 0, "t: using cpu backend (strict)"},
      {4, 0, "t: using cpu backend (with accel)"},
      {2, 8, "t: metal backend requested but not available"},
      {3, 8, "t: vulkan backend requested but not available"},
      {5, 8, "t: cuda backend requested but not available"},
      {6, 8, "t: rocm backend requested but not available"},
      {7, 1, "t: invalid transcribe_backend_request value 7"},
      {-1, 1, "t: invalid transcribe_backend_request value -1"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    transcribe::BackendSet set;
    EXPECT_EQ(transcribe::select_backends(c.request, nullptr, "t", set), c.status) << c.request;
    if (c.message != nullptr) {
      // The log level goes with the outcome: 1 for a choice made, 3 for a refusal.
      EXPECT_TRUE(capture.has_exact(c.status == 0 ? 1 : 3, c.message)) << c.message;
    }
    if (c.status == 0) {
      EXPECT_EQ(set.primary_kind, BackendKind::cpu);
      // Must stop the test, because back() on an empty vector is undefined.
      ASSERT_FALSE(set.backends.empty());
      EXPECT_EQ(set.backends.back(), set.primary);  // the CPU is last
      EXPECT_EQ(set.request, c.request);
    } else {
      EXPECT_EQ(set.primary, nullptr);
    }
  }
}

TEST(SelectBackends, WithADeviceHandle) {
  LogCapture capture;
  transcribe::BackendSet set;
  ASSERT_EQ(transcribe::select_backends(0, cpu_device(), "t", set), 0);
  EXPECT_EQ(set.primary_kind, BackendKind::cpu);
  EXPECT_EQ(set.backends.size(), 1u);  // no second CPU backend
  EXPECT_TRUE(capture.has(TRANSCRIBE_LOG_INFO, "t: using selected cpu device: "));

  // The same set is passed again after a success, so the null primary below shows that a refusal
  // does not leave the earlier choice in it.
  EXPECT_EQ(transcribe::select_backends(3, cpu_device(), "t", set), 1);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: selected cpu device does not match requested vulkan backend"));
  EXPECT_EQ(set.primary, nullptr);
  // The address of a plain int stands for a foreign handle. It has to be looked up among the
  // registered devices before use, since reading a device through it would be undefined.
  int not_a_device = 0;
  EXPECT_EQ(transcribe::select_backends(0, reinterpret_cast<ggml_backend_dev_t>(&not_a_device), "t", set), 1);
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: device handle is not registered with this runtime"));
  // An invalid request is refused even though the device is good; the line after it shows that a
  // matching pair still works once refusals have gone before.
  EXPECT_EQ(transcribe::select_backends(9, cpu_device(), "t", set), 1);
  EXPECT_EQ(transcribe::select_backends(1, cpu_device(), "t", set), 0);
}

TEST(SelectBackends, DeviceInitFaultInjection) {
  // The star makes the fault hit whichever device is started through the guarded path.
  EnvGuard fault("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
  LogCapture capture;
  transcribe::BackendSet set;
  EXPECT_EQ(transcribe::select_backends(0, cpu_device(), "t", set), 8);
  const std::string name = ggml_backend_dev_name(cpu_device());
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_WARN, "t: device \"" + name +
                                                         "\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"));
  EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_ERROR, "t: failed to initialize selected device " + name));
  // The automatic choice creates its CPU backend by type, outside the guard.
  ASSERT_EQ(transcribe::select_backends(0, nullptr, "t", set), 0);
  EXPECT_EQ(set.primary_kind, BackendKind::cpu);
  {
    // Other values are matched against the device name, so this one hits nothing and the start
    // succeeds.
    EnvGuard other("TRANSCRIBE_TEST_DEV_INIT_THROW", "no device has this in its name");
    EXPECT_EQ(transcribe::select_backends(0, cpu_device(), "t", set), 0);
  }
}

// The three handles are made before the fault is switched on. They are released in reverse order
// of dependence: the scheduler and the buffer both belong to the backend, so it goes last.
TEST(Teardown, FaultInjectionIsContainedAndLogged) {
  ggml_backend_t backend = transcribe::init_device_guarded(cpu_device(), "t");
  ASSERT_NE(backend, nullptr);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 64);
  std::vector<ggml_backend_t> backends = {backend};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, 1, 16, false, false);
  EnvGuard fault("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
  LogCapture capture;
  transcribe::safe_backend_sched_free(sched);
  transcribe::safe_backend_buffer_free(buffer);
  transcribe::safe_backend_free(backend);
  // Releasing null is silent, which is why the total below is three lines and not four.
  transcribe::safe_backend_free(nullptr);
  for (const char* fn : {"ggml_backend_sched_free", "ggml_backend_buffer_free", "ggml_backend_free"}) {
    EXPECT_TRUE(capture.has_exact(TRANSCRIBE_LOG_WARN, std::string(fn) +
                                                           " threw during teardown (contained; resource may leak): "
                                                           "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"))
        << fn;
  }
  EXPECT_EQ(capture.lines().size(), 3u);
}

}  // namespace
}  // namespace engine_runtime_backends_test
