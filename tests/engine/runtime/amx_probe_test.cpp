// The AMX check runs a product in AMX in a child process: a child that dies is a refusal with its
// reason logged, and the caller carries on.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "runtime/amx_probe.h"
#include "runtime/backends.h"
#include "tests/engine/support/log_capture.h"

namespace engine_runtime_amx_probe_test {
namespace {

// The CPU device's AMX buffer type, when this build and this CPU have one.
ggml_backend_buffer_type_t amx_buffer_type() {
  transcribe::load_cpu_backend();
  ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  using GetExtra = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);
  const auto get = reg != nullptr ? reinterpret_cast<GetExtra>(
                                        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                                  : nullptr;
  for (ggml_backend_buffer_type_t* t = get != nullptr ? get(device) : nullptr; t != nullptr && *t != nullptr; ++t) {
    if (std::strcmp(ggml_backend_buft_name(*t), "AMX") == 0) return *t;
  }
  return nullptr;
}

TEST(AmxProbe, AChildThatDiesIsARefusalAndTheCallerCarriesOn) {
  setenv("TRANSCRIBE_TEST_AMX_PROBE_FAULT", "1", 1);
  engine_test::LogCapture capture;
  const bool works = transcribe::probe_amx_tiles(amx_buffer_type());
  unsetenv("TRANSCRIBE_TEST_AMX_PROBE_FAULT");
  EXPECT_FALSE(works);
  EXPECT_TRUE(
      capture.has_exact(TRANSCRIBE_LOG_WARN, "AMX: the check ended with signal 4: this machine loses the tile state"));
}

TEST(AmxProbe, WhereAmxIsOfferedTheCheckGivesAVerdictAndSaysWhyItRefuses) {
  ggml_backend_buffer_type_t amx = amx_buffer_type();
  if (amx == nullptr) GTEST_SKIP() << "no AMX buffer type in this build on this CPU";
  engine_test::LogCapture capture;
  if (!transcribe::probe_amx_tiles(amx)) {
    EXPECT_FALSE(capture.lines().empty());
  }
}

}  // namespace
}  // namespace engine_runtime_amx_probe_test
