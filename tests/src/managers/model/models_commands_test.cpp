// The model commands as the page calls them: through the dispatcher, and end to end through the
// invoke tool over a temporary data folder and model-hub cache.
#include "src/commands/models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>

#include "src/base/scheduler.h"
#include "src/managers/model/hf_cache.h"
#include "tests/src/managers/model/model_test_support.h"
#include "tests/support/command_reply.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::commands {
namespace src_managers_model_models_commands_test {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

using vorsaline::testing::CommandReply;

// Members are destroyed in reverse order: both managers go before the dispatcher, scheduler and
// event sink they were set up with, and the folder goes last. Keep that order when adding a
// member, since the environments hold plain pointers to events_ and scheduler_.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data" / "models");
    // Copied before the manager is created, because the tests look up custom without a rescan. The
    // id is the file name without its extension.
    fs::copy_file(testing::model_fixture("whisper_named"), dir_ / "data" / "models" / "custom.gguf");
    auto m = models::ModelManager::create(testing::test_env(dir_ / "data", dir_ / "res", dir_ / "hub", settings_, &events_));
    ASSERT_TRUE(m);
    manager_ = *m;
    managers::TranscriptionEnv env;
    // Reads the same record the model manager changes, under the same mutex, so both managers see
    // one set of settings.
    env.get_settings = [s = settings_] {
      std::lock_guard lock(s->mutex);
      return s->record;
    };
    env.events = &events_;
    env.scheduler = &scheduler_;
    transcription_ = managers::TranscriptionManager::create(env, manager_);
    ASSERT_TRUE(register_model_commands(dispatcher_, manager_, transcription_));
  }
  std::pair<Json, std::string> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<CommandReply>();
    // The handler's work can run on the scheduler's thread, so the reply is shared and the wait
    // below blocks until it is answered. The pair holds the value first and the error text second,
    // empty on success.
    EXPECT_TRUE(dispatcher_.dispatch_command({name, std::move(args), {"main"}, reply}));
    return reply->wait();
  }
  testing::TempDir dir_;
  std::shared_ptr<testing::CountingSettings> settings_ = std::make_shared<testing::CountingSettings>();
  ipc::RecordingEventSink events_;
  Scheduler scheduler_{"test", system_clock()};
  ipc::Dispatcher dispatcher_{[this](std::function<void()> task) { scheduler_.spawn(std::move(task)); }};
  std::shared_ptr<models::ModelManager> manager_;
  std::shared_ptr<managers::TranscriptionManager> transcription_;
};

TEST_F(ModelCommandsTest, ListAndLookUp) {
  auto [list, error] = call("get_available_models");
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]["id"], "keffa-computer/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf");
  // Compared as text on purpose: a float widened to double would print as 0.87999999523 and so on,
  // not 0.88.
  EXPECT_EQ(list[0]["accuracy_score"].dump(), "0.88");
  EXPECT_EQ(list[0].size(), 20u);

  auto [info, info_error] = call("get_model_info", {{"modelId", "custom"}});
  ASSERT_TRUE(info_error.empty()) << info_error;
  // The name comes from inside the file here, as nothing in custom.gguf spells it.
  EXPECT_EQ(info["name"], "Fancy ASR");
  EXPECT_EQ(info["source"], "Local");
  // An unknown id answers null, while a wrong type or a missing key is an error.
  EXPECT_TRUE(call("get_model_info", {{"modelId", "none"}}).first.is_null());
  EXPECT_EQ(call("get_model_info", {{"modelId", 5}}).second,
            "invalid args `modelId` for command `get_model_info`: invalid type: an integer, expected string");
  EXPECT_NE(call("get_model_info").second.find("missing required key modelId"), std::string::npos);
}

TEST_F(ModelCommandsTest, RescanFindsNewFilesAndSaysSo) {
  // Drops the events sent so far, so that the single one expected below can only come from the
  // rescan.
  events_.take();
  write_text(dir_ / "data" / "models" / "later.bin", "legacy");
  auto [value, error] = call("rescan_local_models");
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(value.is_null());
  EXPECT_FALSE(call("get_model_info", {{"modelId", "later"}}).first.is_null());
  auto sent = events_.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "models-updated");
}

TEST(ModelCommandsEndToEnd, InvokeToolListsTheModelsOfATemporaryDataFolder) {
  testing::TempDir home;
  fs::create_directories(home / "data" / "com.tollmere.vorsaline" / "models");
  fs::copy_file(testing::model_fixture("whisper_unnamed"), home / "data" / "com.tollmere.vorsaline" / "models" / "my_asr.gguf");
  std::string commit(40, 'a');
  fs::path repo = home / "hf" / "hub" / models::hf_repo_folder_name("keffa-computer/whisper-tiny-gguf");
  // The hub cache layout: refs/main holds a commit id, and the snapshot folder of that name holds
  // the files. Without the ref, nothing would tie main to this snapshot.
  write_text(repo / "refs" / "main", commit);
  write_text(repo / "snapshots" / commit / "whisper-tiny-Q8_0.gguf", "w");
  // The variables are set for the child process alone, and the single quotes carry the JSON
  // through the shell unchanged. Standard error is dropped so that only answers reach the pipe.
  std::string cmd = "env HOME=" + home.path().string() + " XDG_DATA_HOME=" + (home / "data").string() + " HF_HOME=" +
                    (home / "hf").string() + " " + (testing::build_dir() / "bin" / "vorsaline-invoke").string() +
                    " get_model_info '{\"modelId\":\"my_asr\"}' get_model_info "
                    "'{\"modelId\":\"keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf\"}' rescan_local_models 2>/dev/null";
  // If popen fails the pointer is null, the loop reads nothing and the count of three below fails.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::vector<Json> answers;
  // Each answer has to fit on one line of the buffer, as a line read in two pieces would not
  // parse.
  char buf[65536];
  while (p && std::fgets(buf, sizeof buf, p.get())) answers.push_back(Json::parse(buf));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["status"], "ok");
  // With no name in the file, one is made from the file name: my_asr becomes My Asr.
  EXPECT_EQ(answers[0]["data"]["name"], "My Asr");
  EXPECT_EQ(answers[1]["data"]["is_downloaded"], true);
  EXPECT_EQ(answers[2].dump(), R"({"data":null,"status":"ok"})");
}

}  // namespace
}  // namespace src_managers_model_models_commands_test
}  // namespace vorsaline::commands
