// The accelerator choices the settings window offers: the engine's GPUs as options, and the
// answer of get_available_accelerators on this build, which computes on the CPU.
#include <gtest/gtest.h>

#include "src/commands/transcription.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/type_registry.h"
#include "src/managers/transcription/devices.h"
#include "tests/transcription/manager_support.h"

namespace transcription_accelerators_test {
namespace {

using vorsaline::managers::GpuDeviceOption;
using stenari::DeviceInfo;

// The backend is the same for every device, so in the test below only the type can tell a GPU from
// the rest.
DeviceInfo device(std::int32_t type, std::string name, std::string description, std::optional<std::string> id,
                  std::uint64_t memory) {
  DeviceInfo d;
  d.type = type;
  d.name = std::move(name);
  d.description = std::move(description);
  d.backend = "Vulkan";
  d.device_id = std::move(id);
  d.memory_total = memory;
  return d;
}

// Types 1 and 2 are listed; 0, 3 and 4 are left out. The first GPU is identified by its device id,
// the second, which has none, by its name, which also replaces its empty description as the label.
// Memory is whole MiB rounded down: 8 GiB plus 12345 bytes gives 8192, and one byte short of 1 MiB
// gives 0.
TEST(Accelerators, GpusAreListedInTheEnginesOrderWithTheirIdentityLabelAndMemory) {
  const std::vector<DeviceInfo> devices = {
      device(0, "CPU", "The processor", std::nullopt, 64ull << 30),
      device(1, "Vulkan0", "Radeon RX 7600", "0000:03:00.0", (8ull << 30) + 12345),
      device(3, "BLAS", "", std::nullopt, 0),
      device(2, "Vulkan1", "", std::nullopt, (1u << 20) - 1),
      device(4, "Mystery", "", std::nullopt, 1u << 20),
  };
  EXPECT_EQ(vorsaline::managers::gpu_device_options(devices),
            (std::vector<GpuDeviceOption>{{R"(["Vulkan","id","0000:03:00.0"])", "Radeon RX 7600", 8192},
                                          {R"(["Vulkan","name","Vulkan1"])", "Vulkan1", 0}}));
  EXPECT_TRUE(vorsaline::managers::gpu_device_options({}).empty());
}

TEST(Accelerators, TheCommandAnswersTheChoicesOfThisBuild) {
  transcription_test::Harness h(std::vector<std::string>{});
  vorsaline::managers::init_transcribe_backends();
  // Tasks run at once on the calling thread, so work the dispatcher hands over has finished when
  // the call that handed it over returns.
  vorsaline::ipc::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  ASSERT_TRUE(vorsaline::commands::register_transcription_commands(dispatcher, h.manager));
  auto ask = [&] {
    struct Reply final : vorsaline::ipc::ReplyChannel {
      void resolve(vorsaline::Json v) override { value = std::move(v); }
      void reject(std::string e) override { error = std::move(e); }
      vorsaline::Json value;
      std::string error;
    };
    // Each question gets a new reply, so the second answer cannot be a leftover of the first.
    auto reply = std::make_shared<Reply>();
    EXPECT_TRUE(dispatcher.dispatch_command({"get_available_accelerators", vorsaline::Json::object(), {"main"}, reply}));
    EXPECT_EQ(reply->error, "");
    return reply->value;
  };
  const auto first = ask();
  EXPECT_EQ(first.at("transcribe"), (vorsaline::Json{"auto", "cpu", "gpu"}));
  EXPECT_EQ(first.at("ort"), vorsaline::Json{"cpu"});
  EXPECT_TRUE(first.at("gpu_devices").empty()) << "a CPU build reports no GPU, yet offers gpu";
  EXPECT_EQ(ask(), first);
  // The answer must also convert to the type registered under this name, which catches a field
  // that the checks above do not look at.
  const auto* type = vorsaline::ipc::ipc_types().find("AvailableAccelerators");
  ASSERT_NE(type, nullptr);
  EXPECT_TRUE(vorsaline::ipc::convert_named(first, *type).has_value());
}

}  // namespace
}  // namespace transcription_accelerators_test
