// The prompt and provider commands through the dispatcher over a settings file and a scripted
// credential store, and end to end through the invoke tool over a temporary home.
#include "src/commands/post_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/fake/fake_secrets.h"
#include "tests/support/command_reply.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::commands {
namespace src_settings_post_process_commands_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings::AppSettings;

// A distinctive text, so a search for it in the settings file or the log can't match anything
// else.
constexpr std::string_view kKey = "sk-command-secret-31";

// Reads the bytes unchanged, so two results can be compared exactly. A file that can't be opened
// gives empty text, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the commands on a real settings store while the test controls the credential store, the
// clock and the task runner. The order of the members matters: they are destroyed from last to
// first, so the dispatcher goes before the store and clock its commands use, and the file store
// goes before the folder it saves into.
class PostProcessCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto secrets = std::make_unique<platform::FakeSecretStore>();
    // The vault takes ownership below, so a plain pointer is kept for inspecting the fake and
    // making it fail. It is valid only as long as the vault lives.
    secrets_ = secrets.get();
    // The 10 s debounce keeps timed saves out of these short tests; file() flushes when the saved
    // text is needed.
    kv_ = std::make_shared<KvStore>(dir_ / "settings_store.json", 10s);
    store_ = std::make_unique<settings::SettingsStore>(kv_, std::make_shared<settings::KeyVault>(std::move(secrets)));
    // A fixed wall time makes generated prompt ids predictable: these milliseconds give
    // prompt_1700000000123.
    clock_.set_wall(Clock::Wall(std::chrono::milliseconds(1'700'000'000'123)));
    ASSERT_TRUE(register_post_process_commands(dispatcher_, *store_, clock_));
  }

  // Sends one command and returns the reply as its data and its error text, which is empty on
  // success. The result of dispatch_command is a separate matter: a refused command still passes
  // that check and carries its refusal in the reply.
  std::pair<Json, std::string> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<testing::CommandReply>();
    EXPECT_TRUE(dispatcher_.dispatch_command({name, std::move(args), {"main"}, reply}));
    return reply->wait();
  }
  // The settings file as saved.
  std::string file() {
    // Without the flush a change could still be waiting for the debounce, and a comparison of
    // before and after would read the same old file twice.
    kv_->flush();
    return read_file(dir_ / "settings_store.json");
  }

  testing::TempDir dir_;
  platform::FakeSecretStore* secrets_ = nullptr;
  std::shared_ptr<KvStore> kv_;
  std::unique_ptr<settings::SettingsStore> store_;
  ManualClock clock_;
  // Runs each task at once on the calling thread, so the tests need no event loop.
  ipc::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
  transcription_test::LogCapture logs_;
};

TEST_F(PostProcessCommandsTest, RefusalsAnswerTheirTextAndLeaveTheFileAsItWas) {
  // Two prompts sharing an id, beside the defaults.
  ASSERT_TRUE(store_->update([](AppSettings& a) {
    // The twins are part of the text compared below, so a refused command that merged or dropped
    // duplicates would be noticed.
    a.post_process_prompts.push_back({"twin", "One", "first"});
    a.post_process_prompts.push_back({"twin", "Two", "second"});
  }));
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Ids are matched exactly: Builtin_Smart_Dictation and OpenAI are refused although both exist in
  // lower case. An unknown provider is reported by the id that was sent, while one with a fixed
  // address is reported by its display name, so openai comes back as OpenAI.
  const std::vector<Case> cases = {
      {"update_post_process_prompt", {{"id", "nope"}, {"name", "n"}, {"prompt", "p"}}, "Prompt with id 'nope' not found"},
      {"delete_post_process_prompt", {{"id", "nope"}}, "Prompt with id 'nope' not found"},
      {"set_post_process_selected_prompt", {{"id", "Builtin_Smart_Dictation"}},
       "Prompt with id 'Builtin_Smart_Dictation' not found"},
      {"set_post_process_provider", {{"providerId", "OpenAI"}}, "Provider 'OpenAI' not found"},
      {"change_post_process_model_setting", {{"providerId", "nope"}, {"model", "m"}}, "Provider 'nope' not found"},
      {"change_post_process_api_key_setting", {{"providerId", "nope"}, {"apiKey", kKey}}, "Provider 'nope' not found"},
      {"change_post_process_base_url_setting", {{"providerId", "nope"}, {"baseUrl", "https://a.example"}},
       "Provider 'nope' not found"},
      {"change_post_process_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "https://a.example"}},
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"set_transcription_provider", {{"providerId", "nope"}}, "Transcription provider 'nope' not found"},
      {"change_transcription_model_setting", {{"providerId", "nope"}, {"model", "m"}},
       "Transcription provider 'nope' not found"},
      {"change_transcription_api_key_setting", {{"providerId", "nope"}, {"apiKey", kKey}},
       "Transcription provider 'nope' not found"},
      {"change_transcription_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "https://a.example"}},
       "Provider 'OpenAI' does not allow editing the server address"},
  };
  const std::vector<std::string> bad_urls = {"",
                                             "127.0.0.1:8000/v1",
                                             "ftp://files.example/v1",
                                             "file:///etc/passwd",
                                             "http://",
                                             "http://:8080/v1",
                                             "javascript:alert(1)",
                                             " https://a.example"};
  std::vector<Case> all = cases;
  // Each address goes to both commands, which adds 8 times 2, or 16, cases to the 12 above. The
  // provider is custom because its address may be edited; with openai the refusal would be about
  // editing instead.
  for (const auto& url : bad_urls)
    for (const char* command : {"change_post_process_base_url_setting", "change_transcription_base_url_setting"})
      all.push_back({command, {{"providerId", "custom"}, {"baseUrl", url}},
                     "The base URL must be an http:// or https:// address with a host"});

  // Read after the twins are stored, so a later difference can only come from a command that
  // should have been refused.
  const std::string before = file();
  for (const auto& c : all) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args).second, c.error);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both settings files in full.
    EXPECT_TRUE(file() == before);
  }
  // Two of the refused commands carried a key, so the provider has to be checked before anything
  // is handed to the credential store.
  EXPECT_TRUE(secrets_->contents().empty());

  // With one prompt left, deleting any id is refused first.
  ASSERT_TRUE(store_->update([](AppSettings& a) { a.post_process_prompts.resize(1); }));
  const std::string one = file();
  EXPECT_EQ(call("delete_post_process_prompt", {{"id", "whatever"}}).second, "Cannot delete the last prompt");
  EXPECT_TRUE(file() == one);
  EXPECT_FALSE(logs_.contains(std::string(kKey)));
}

TEST_F(PostProcessCommandsTest, PromptsAreAddedChangedSelectedAndDeleted) {
  auto [added, error] = call("add_post_process_prompt", {{"name", ""}, {"prompt", ""}});
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(added.dump(), R"({"id":"prompt_1700000000123","name":"","prompt":""})");
  // Within the same millisecond the id still differs.
  EXPECT_EQ(call("add_post_process_prompt", {{"name", "B"}, {"prompt", "b"}}).first["id"], "prompt_1700000000123-2");
  // The clock stands still and the plain id and -2 are both taken by now, which leaves -3.
  EXPECT_EQ(call("add_post_process_prompt", {{"name", "C"}, {"prompt", "c"}}).first["id"], "prompt_1700000000123-3");

  AppSettings s = store_->get();
  // Two default prompts plus the three added. New prompts go to the end of the list, so the first
  // of them has index 2.
  ASSERT_EQ(s.post_process_prompts.size(), 5u);
  EXPECT_EQ(s.post_process_prompts[2].id, "prompt_1700000000123");
  // Adding a prompt doesn't select it.
  EXPECT_EQ(s.post_process_selected_prompt_id, "builtin_smart_dictation");

  EXPECT_TRUE(call("update_post_process_prompt", {{"id", "prompt_1700000000123-2"}, {"name", "B2"}, {"prompt", " x "}})
                  .second.empty());
  EXPECT_TRUE(call("set_post_process_selected_prompt", {{"id", "prompt_1700000000123-3"}}).second.empty());
  s = store_->get();
  // The blanks around x survive: the prompt text is stored as it was given.
  EXPECT_EQ(s.post_process_prompts[3], (settings::LLMPrompt{"prompt_1700000000123-2", "B2", " x "}));
  EXPECT_EQ(s.post_process_selected_prompt_id, "prompt_1700000000123-3");

  // Deleting the selected prompt selects the first one left; deleting another keeps the selection.
  EXPECT_TRUE(call("delete_post_process_prompt", {{"id", "prompt_1700000000123-3"}}).second.empty());
  EXPECT_EQ(store_->get().post_process_selected_prompt_id, "builtin_smart_dictation");
  EXPECT_TRUE(call("delete_post_process_prompt", {{"id", "prompt_1700000000123"}}).second.empty());
  s = store_->get();
  // Five prompts less the two deleted. The selection was already back on the first prompt, so the
  // second deletion leaves it alone.
  EXPECT_EQ(s.post_process_prompts.size(), 3u);
  EXPECT_EQ(s.post_process_selected_prompt_id, "builtin_smart_dictation");

  // Two prompts of one id, alone in the list: update changes the first, delete removes both.
  ASSERT_TRUE(store_->update([](AppSettings& a) {
    // The list is written straight into the store because the add command gives each prompt an id
    // of its own and can't produce twins.
    a.post_process_prompts = {{"twin", "One", "1"}, {"twin", "Two", "2"}};
    a.post_process_selected_prompt_id = "twin";
  }));
  EXPECT_TRUE(call("update_post_process_prompt", {{"id", "twin"}, {"name", "First"}, {"prompt", "f"}}).second.empty());
  EXPECT_EQ(store_->get().post_process_prompts[1].name, "Two");
  // The rule about the last prompt looks at the count before deletion. There are two here, so the
  // request passes, and as both share the id the list ends up empty with nothing selected.
  EXPECT_TRUE(call("delete_post_process_prompt", {{"id", "twin"}}).second.empty());
  s = store_->get();
  EXPECT_TRUE(s.post_process_prompts.empty());
  EXPECT_EQ(s.post_process_selected_prompt_id, std::nullopt);
}

TEST_F(PostProcessCommandsTest, ProvidersModelsAndAddresses) {
  EXPECT_TRUE(call("set_post_process_provider", {{"providerId", "custom"}}).second.empty());
  // The model belongs to the provider named in the command, not to the selected one: custom is
  // selected here, yet openai's entry changes. The blanks are kept too.
  EXPECT_TRUE(call("change_post_process_model_setting", {{"providerId", "openai"}, {"model", " gpt "}}).second.empty());
  EXPECT_TRUE(
      call("change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", "https://llm.example/v1"}})
          .second.empty());
  EXPECT_TRUE(call("set_transcription_provider", {{"providerId", "custom"}}).second.empty());
  EXPECT_TRUE(call("change_transcription_model_setting", {{"providerId", "custom"}, {"model", ""}}).second.empty());
  EXPECT_TRUE(
      call("change_transcription_base_url_setting", {{"providerId", "custom"}, {"baseUrl", "http://[::1]:9000/v1"}})
          .second.empty());
  const AppSettings s = store_->get();
  EXPECT_EQ(s.post_process_provider_id, "custom");
  EXPECT_EQ(s.post_process_models.at("openai"), " gpt ");
  // No command here set a post-process model for custom, so this reads its default entry; at()
  // would throw if there were none.
  EXPECT_EQ(s.post_process_models.at("custom"), "");
  EXPECT_EQ(std::ranges::find(s.post_process_providers, "custom", &settings::PostProcessProvider::id)->base_url,
            "https://llm.example/v1");
  EXPECT_EQ(s.transcription_provider_id, "custom");
  EXPECT_EQ(s.transcription_models.at("custom"), "");
  EXPECT_EQ(std::ranges::find(s.transcription_providers, "custom", &settings::TranscriptionProvider::id)->base_url,
            "http://[::1]:9000/v1");
  // One address set so far is https and the other is the loopback address of this computer, so
  // neither calls for the warning.
  EXPECT_FALSE(logs_.contains("plain http"));

  // Plain http to another computer is taken, with a warning that shows no user name or password.
  EXPECT_TRUE(call("change_post_process_base_url_setting",
                   {{"providerId", "custom"}, {"baseUrl", "http://me:pw@192.168.1.20:8080/v1?token=1"}})
                  .second.empty());
  // The user part, me:pw@, is cut out from between scheme and host, while the port and path stay,
  // so the address can still be recognised.
  EXPECT_TRUE(logs_.contains("Provider 'custom' is reached over plain http at http://192.168.1.20:8080/v1"));
  EXPECT_FALSE(logs_.contains("pw@"));
}

TEST_F(PostProcessCommandsTest, KeysGoToTheCredentialStoreOnly) {
  // Success is null data with no error text, so the reply doesn't repeat the key.
  EXPECT_EQ(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", kKey}}),
            (std::pair<Json, std::string>{nullptr, ""}));
  EXPECT_TRUE(call("change_transcription_api_key_setting", {{"providerId", "openai"}, {"apiKey", "tr-key"}})
                  .second.empty());
  // file() flushes first, so this searches what the two key commands really saved.
  EXPECT_FALSE(file().contains(kKey));
  EXPECT_FALSE(file().contains("tr-key"));
  // A key is found by group and provider together, so openai can hold one key for post-processing
  // and another for transcription.
  EXPECT_EQ(secrets_->contents().at({"post_process_api_keys", "openai"}), kKey);
  EXPECT_EQ(secrets_->contents().at({"transcription_api_keys", "openai"}), "tr-key");
  // Reading through the settings store still gives the real key, although the file has none.
  EXPECT_EQ(store_->get().post_process_api_keys.key("openai"), kKey);

  // The mask the page is sent for a set key changes nothing.
  const std::string before = file();
  // Taking the mask for a new key would replace the real one with the mask text.
  EXPECT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", settings::key_mask}})
                  .second.empty());
  EXPECT_TRUE(file() == before);
  EXPECT_EQ(secrets_->contents().at({"post_process_api_keys", "openai"}), kKey);

  // A key the credential store refuses is reported, by provider, never by value.
  secrets_->fail_stores(true);
  const auto refused = call("change_post_process_api_key_setting", {{"providerId", "custom"}, {"apiKey", "sk-new-9"}});
  EXPECT_FALSE(refused.second.empty());
  EXPECT_FALSE(refused.second.contains("sk-new-9"));
  EXPECT_TRUE(refused.second.contains("custom")) << refused.second;
  secrets_->fail_stores(false);

  // An empty key removes the stored one but keeps the provider's entry.
  EXPECT_TRUE(call("change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", ""}}).second.empty());
  EXPECT_FALSE(secrets_->contents().contains({"post_process_api_keys", "openai"}));
  EXPECT_TRUE(store_->get().post_process_api_keys.keys.contains("openai"));
  EXPECT_FALSE(logs_.contains(std::string(kKey)));
  EXPECT_FALSE(logs_.contains("sk-new-9"));
}

// Passes 18 commands to one run of the invoke tool and compares the answers by position:
// answers[0] belongs to the first command. The commands build on each other, so adding, removing
// or moving one shifts the indexes and can change later answers.
TEST(PostProcessCommandsEndToEnd, InvokeToolStoresPromptsProvidersAndKeys) {
  testing::TempDir home;
  const fs::path data = home / "data";
  const std::string key = "sk-invoke-secret-55";
  const std::string transcription_key = "tr-invoke-secret-59";
  // The home, data and config folders all lie in the temporary folder, so the run doesn't write to
  // the user's own settings. The JSON arguments are in single quotes, which stop the shell from
  // expanding ${output} or taking away the double quotes.
  const std::string cmd =
      "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + home.path().string() + " XDG_DATA_HOME=" + data.string() +
      " XDG_CONFIG_HOME=" + (home / "config").string() + " " + (testing::build_dir() / "bin" / "vorsaline-invoke").string() +
      " add_post_process_prompt '{\"name\":\"Mail\",\"prompt\":\"Tidy: ${output}\"}'"
      " set_post_process_selected_prompt '{\"id\":\"missing\"}'"
      " set_post_process_provider '{\"providerId\":\"custom\"}'"
      " change_post_process_base_url_setting '{\"providerId\":\"custom\",\"baseUrl\":\"ftp://x\"}'"
      " change_post_process_api_key_setting '{\"providerId\":\"custom\",\"apiKey\":\"" + key + "\"}'"
      " change_post_process_model_setting '{\"providerId\":\"custom\",\"model\":\"llama\"}'"
      " check_apple_intelligence_available"
      " update_post_process_prompt '{\"id\":\"default_improve_transcriptions\",\"name\":\"Notes\",\"prompt\":\"Polish: ${output}\"}'"
      " update_post_process_prompt '{\"id\":\"missing\",\"name\":\"n\",\"prompt\":\"p\"}'"
      " delete_post_process_prompt '{\"id\":\"builtin_smart_dictation\"}'"
      " delete_post_process_prompt '{\"id\":\"builtin_smart_dictation\"}'"
      " set_transcription_provider '{\"providerId\":\"groq\"}'"
      " set_transcription_provider '{\"providerId\":\"Groq\"}'"
      " change_transcription_base_url_setting '{\"providerId\":\"custom\",\"baseUrl\":\"http://127.0.0.1:9000/v1\"}'"
      " change_transcription_base_url_setting '{\"providerId\":\"groq\",\"baseUrl\":\"https://a.example\"}'"
      " change_transcription_api_key_setting '{\"providerId\":\"groq\",\"apiKey\":\"" + transcription_key + "\"}'"
      " change_transcription_model_setting '{\"providerId\":\"groq\",\"model\":\"whisper-large-v3\"}'"
      " change_transcription_model_setting '{\"providerId\":\"nope\",\"model\":\"m\"}'"
      " 2>" + (home / "stderr").string();
  // With pclose as the deleter, the pipe is closed and the tool waited for however the test ends.
  // The deleter isn't called for a null pointer, so a failed popen needs no extra care here.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::vector<Json> answers;
  std::string out;
  char buf[65536];
  // Each answer has to fit on one line within buf: fgets would hand over a longer one in pieces,
  // and they wouldn't parse. Testing p first skips the loop when popen failed, and the count below
  // then reports it.
  while (p && std::fgets(buf, sizeof buf, p.get())) {
    out += buf;
    answers.push_back(Json::parse(buf));
  }
  // Waits for the tool to exit, so the key file, the settings and the captured stderr are complete
  // before they are read.
  p.reset();
  const std::string ok = R"({"data":null,"status":"ok"})";
  // One answer for each command shows that a refusal doesn't stop the ones after it. The ASSERT
  // also guards the indexing below.
  ASSERT_EQ(answers.size(), 18u) << out;
  EXPECT_EQ(answers[0]["status"], "ok");
  EXPECT_EQ(answers[0]["data"]["name"], "Mail");
  // The tool isn't given a fixed clock, so only the prefix of the id can be compared.
  EXPECT_TRUE(answers[0]["data"]["id"].get<std::string>().starts_with("prompt_"));
  EXPECT_EQ(answers[1].dump(), R"({"error":"Prompt with id 'missing' not found","status":"error"})");
  EXPECT_EQ(answers[2].dump(), ok);
  EXPECT_EQ(answers[3]["error"], "The base URL must be an http:// or https:// address with a host");
  EXPECT_EQ(answers[4].dump(), ok);
  EXPECT_EQ(answers[5].dump(), ok);
  // The check takes no arguments, so the next command name follows it directly in the list. A
  // negative finding is data, not an error: false comes with status ok.
  EXPECT_EQ(answers[6].dump(), R"({"data":false,"status":"ok"})");
  EXPECT_EQ(answers[7].dump(), ok);
  EXPECT_EQ(answers[8].dump(), R"({"error":"Prompt with id 'missing' not found","status":"error"})");
  // The same prompt is deleted twice. Two defaults and Mail make three, so the first deletion
  // leaves two; the second is then refused for the missing id, not for touching the last prompt.
  EXPECT_EQ(answers[9].dump(), ok);
  EXPECT_EQ(answers[10].dump(), R"({"error":"Prompt with id 'builtin_smart_dictation' not found","status":"error"})");
  EXPECT_EQ(answers[11].dump(), ok);
  EXPECT_EQ(answers[12].dump(), R"({"error":"Transcription provider 'Groq' not found","status":"error"})");
  EXPECT_EQ(answers[13].dump(), ok);
  // Groq is the display name of the known provider groq here, whereas in answer 12 it is the
  // unknown id repeated as it was sent.
  EXPECT_EQ(answers[14].dump(),
            R"({"error":"Provider 'Groq' does not allow editing the server address","status":"error"})");
  EXPECT_EQ(answers[15].dump(), ok);
  EXPECT_EQ(answers[16].dump(), ok);
  EXPECT_EQ(answers[17].dump(), R"({"error":"Transcription provider 'nope' not found","status":"error"})");

  // Both keys are in the key file and nowhere else: not in the settings, the log, the output or the
  // events.
  fs::path key_file;
  // The tool's stderr was sent to a file in this folder, so the walk searches it along with the
  // saved settings.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename() == "api_keys.json") key_file = entry.path();
    else EXPECT_FALSE(read_file(entry.path()).contains(key) || read_file(entry.path()).contains(transcription_key))
        << entry.path();
  }
  // Shows that the keys were saved at all: a run that lost both would pass the search above.
  ASSERT_FALSE(key_file.empty());
  const Json keys = Json::parse(read_file(key_file));
  EXPECT_EQ(keys["post_process_api_keys"]["custom"], key) << keys.dump();
  EXPECT_EQ(keys["transcription_api_keys"]["groq"], transcription_key) << keys.dump();
  EXPECT_FALSE(out.contains(key));
  EXPECT_FALSE(out.contains(transcription_key));

  const Json settings =
      Json::parse(read_file(data / "com.tollmere.vorsaline" / "settings_store.json"))["settings"];
  // Turned into a map from id to text, so the checks don't depend on the order of the list.
  Json prompts = Json::object();
  for (const auto& prompt : settings["post_process_prompts"]) prompts[prompt["id"].get<std::string>()] = prompt["prompt"];
  EXPECT_FALSE(prompts.contains("builtin_smart_dictation")) << prompts.dump();
  EXPECT_EQ(prompts["default_improve_transcriptions"], "Polish: ${output}");
  // This id was made during the run, so it is taken from the first answer.
  EXPECT_EQ(prompts[answers[0]["data"]["id"].get<std::string>()], "Tidy: ${output}");
  EXPECT_EQ(settings["post_process_models"]["custom"], "llama");
  EXPECT_EQ(settings["transcription_provider_id"], "groq");
  EXPECT_EQ(settings["transcription_models"]["groq"], "whisper-large-v3");
  Json base_urls = Json::object();
  for (const auto& provider : settings["transcription_providers"])
    base_urls[provider["id"].get<std::string>()] = provider["base_url"];
  EXPECT_EQ(base_urls["custom"], "http://127.0.0.1:9000/v1");
  // The refused change left groq's address as it was, while custom took the new one.
  EXPECT_EQ(base_urls["groq"], "https://api.groq.com/openai/v1");
}

}  // namespace
}  // namespace src_settings_post_process_commands_test
}  // namespace vorsaline::commands
