// The model selection and load commands as the page calls them, through the dispatcher, over a
// real transcription manager loading real (tiny) Parakeet models.
#include <gtest/gtest.h>

#include <condition_variable>

#include "src/commands/models.h"
#include "src/commands/transcription.h"
#include "tests/support/command_reply.h"
#include "tests/transcription/manager_support.h"

namespace transcription_selection_commands_test {
namespace {
namespace fs = std::filesystem;
using transcription_test::AppSettings;
using transcription_test::Harness;
using vorsaline::Json;
using vorsaline::settings::ModelUnloadTimeout;

using vorsaline::testing::CommandReply;

// Commands go in by name through the dispatcher, as a page sends them, and the tests compare the
// reply with what the settings, the manager and the recorded events say afterwards. GoogleTest
// builds a new fixture for each test, so no selection or loaded engine carries over.
class SelectionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty choice and a false onboarding flag make a store by the command visible. The timeout
    // must not be the immediate one here, since under that setting a selection loads nothing.
    h.settings->change([](AppSettings& s) {
      s.selected_model = "";
      s.onboarding_completed = false;
      s.model_unload_timeout = ModelUnloadTimeout::never;
    });
    ASSERT_TRUE(vorsaline::commands::register_model_commands(dispatcher, h.models, h.manager));
    ASSERT_TRUE(vorsaline::commands::register_transcription_commands(dispatcher, h.manager));
  }
  // Returns the reply's value and its error text; an empty second part means success. The command
  // runs as a task on the harness scheduler, so the reply is shared with the dispatcher and this
  // call waits for it.
  std::pair<Json, std::string> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<CommandReply>();
    EXPECT_TRUE(dispatcher.dispatch_command({name, std::move(args), {"main"}, reply}));
    return reply->wait();
  }
  std::string select(const std::string& id) { return call("set_active_model", {{"modelId", id}}).second; }

  // Declared before the dispatcher, whose callable uses the scheduler in here. Members are
  // destroyed in reverse order, so the dispatcher goes first.
  Harness h{{"parakeet-a", "parakeet-b"}};
  vorsaline::ipc::Dispatcher dispatcher{[this](std::function<void()> task) { h.scheduler.spawn(std::move(task)); }};
};

TEST_F(SelectionCommandsTest, SelectingStoresTheChoiceAndLoads) {
  EXPECT_EQ(call("get_current_model").first, "");
  EXPECT_EQ(call("is_model_loading").first, true) << "nothing is current yet";
  EXPECT_EQ(call("get_transcription_model_status").first, nullptr);
  ASSERT_EQ(select("parakeet-a"), "");
  EXPECT_EQ(h.settings->get().selected_model, "parakeet-a");
  EXPECT_TRUE(h.settings->get().onboarding_completed);
  EXPECT_EQ(call("get_current_model").first, "parakeet-a");
  EXPECT_EQ(call("is_model_loading").first, false);
  EXPECT_EQ(call("get_transcription_model_status").first, "parakeet-a");
  EXPECT_EQ(call("get_model_load_status").first, (Json{{"is_loaded", true}, {"current_model", "parakeet-a"}}));
  // A selection that loads reports itself through the two loading events; selection_changed
  // belongs to the path that loads nothing.
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_FALSE(h.manager->is_loading());

  // The same model again runs every step again.
  ASSERT_EQ(select("parakeet-a"), "");
  // Two events from the first selection and two from the second: choosing a loaded model is not
  // cut short.
  EXPECT_EQ(h.event_types().size(), 4u);

  ASSERT_EQ(call("unload_model_manually").second, "");
  EXPECT_EQ(call("get_model_load_status").first, (Json{{"is_loaded", false}, {"current_model", nullptr}}));
}

TEST_F(SelectionCommandsTest, RefusalsChangeNothingAndClearTheFlag) {
  {
    // The guard holds the loading flag until the end of this block. It has to be gone before the
    // next selections, or they would be refused for a load in progress and not reach their own
    // checks.
    auto held = h.manager->begin_loading();
    ASSERT_TRUE(held);
    EXPECT_EQ(select("parakeet-a"), "Model load already in progress");
  }
  EXPECT_EQ(select("nope"), "Model not found: nope");
  EXPECT_FALSE(h.manager->is_loading());
  const std::string catalog_id = h.models->get_available_models().front().id;
  // The test relies on the first listed model not being downloaded, so that is asserted before the
  // refusal is tried.
  ASSERT_FALSE(h.models->get_model_info(catalog_id)->is_downloaded);
  EXPECT_EQ(select(catalog_id), "Model not downloaded: " + catalog_id);
  EXPECT_FALSE(h.manager->is_loading());
  EXPECT_EQ(h.settings->get().selected_model, "");
  EXPECT_FALSE(h.settings->get().onboarding_completed);
  // The refusals come before the first event, so a listener never sees a loading_started without
  // an end to it.
  EXPECT_TRUE(h.event_types().empty());
}

TEST_F(SelectionCommandsTest, ImmediateUnloadOnlyStoresAndAnnounces) {
  h.settings->change([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::immediately; });
  ASSERT_EQ(select("parakeet-b"), "");
  EXPECT_EQ(h.settings->get().selected_model, "parakeet-b");
  EXPECT_TRUE(h.settings->get().onboarding_completed);
  // One event and no engine: under this timeout the choice is stored and announced, and loading is
  // left for later.
  EXPECT_EQ(h.event_types(), std::vector<std::string>{"selection_changed"});
  EXPECT_FALSE(h.manager->is_model_loaded());
}

TEST_F(SelectionCommandsTest, AFailedLoadPutsTheFormerChoiceBack) {
  h.settings->change([](AppSettings& s) { s.selected_model = "parakeet-a"; });
  // The file goes after the harness has set up its model list, so the selection gets past the
  // checks for unknown and missing models. The loading_failed event below shows that the load
  // itself failed, as those checks emit nothing.
  fs::remove(h.models->models_dir() / "parakeet-b.gguf");
  const std::string error = select("parakeet-b");
  ASSERT_FALSE(error.empty());
  // The former id comes back, not an empty choice.
  EXPECT_EQ(h.settings->get().selected_model, "parakeet-a");
  EXPECT_FALSE(h.settings->get().onboarding_completed) << "false stays false";
  EXPECT_FALSE(h.manager->is_loading());
  EXPECT_EQ(h.event_types().back(), "loading_failed");
}

TEST_F(SelectionCommandsTest, DeletingTheChosenModelUnloadsIt) {
  ASSERT_EQ(select("parakeet-a"), "");
  // The other model is deleted first to show that the unload depends on the deleted id being the
  // loaded one.
  ASSERT_EQ(call("delete_model", {{"modelId", "parakeet-b"}}).second, "");
  EXPECT_TRUE(h.manager->is_model_loaded()) << "another model's deletion leaves the engine";
  ASSERT_EQ(call("delete_model", {{"modelId", "parakeet-a"}}).second, "");
  EXPECT_FALSE(h.manager->is_model_loaded());
  // Deleting the chosen model clears the stored choice too, so no setting points at a file that is
  // gone.
  EXPECT_EQ(call("get_current_model").first, "");
  EXPECT_FALSE(fs::exists(h.models->models_dir() / "parakeet-a.gguf"));
}

TEST_F(SelectionCommandsTest, UnloadTimeoutTakesOnlyItsNames) {
  ASSERT_EQ(call("set_model_unload_timeout", {{"timeout", "sec15"}}).second, "");
  EXPECT_EQ(h.settings->get().model_unload_timeout, ModelUnloadTimeout::sec15);
  // A name may also come as an object with that name as its key and null as its value; both
  // spellings store the same kind of setting.
  ASSERT_EQ(call("set_model_unload_timeout", {{"timeout", {{"hour1", nullptr}}}}).second, "");
  EXPECT_EQ(h.settings->get().model_unload_timeout, ModelUnloadTimeout::hour1);
  EXPECT_FALSE(call("set_model_unload_timeout", {{"timeout", "15s"}}).second.empty());
  EXPECT_FALSE(call("set_model_unload_timeout", {{"timeout", 15}}).second.empty());
  // Neither the unknown name nor the bare number replaced the value stored last.
  EXPECT_EQ(h.settings->get().model_unload_timeout, ModelUnloadTimeout::hour1);
}

}  // namespace
}  // namespace transcription_selection_commands_test
