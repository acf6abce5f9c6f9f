// The page's audio commands through the dispatcher, on the fake audio host with a settings record
// in memory: device lists, the device-name convention, the mode switch that is stored only once
// applied, the channel refusal during a take, custom sounds and the fixed answers.
#include "src/commands/audio.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/base/scheduler.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/support/temp_dir.h"

namespace src_audio_toolkit_audio_commands_test {
namespace {

using namespace vorsaline;
namespace vt = vorsaline::testing;
using ipc::CommandRequest;

// Holds what a command replied, for the test to read after dispatch.
class Reply : public ipc::ReplyChannel {
 public:
  void resolve(Json value) override { answer = std::move(value); }
  void reject(std::string e) override { error = std::move(e); }
  // An optional tells a JSON null answer, which several commands give, from no answer at all.
  std::optional<Json> answer;
  std::optional<std::string> error;
};

// The audio commands wired to a fake host, settings in memory and a temporary folder. The service
// functions capture `this`, so a Page must stay where it was built: in a copy they would still
// point at the first object.
struct Page {
  Page() {
    host = vt::fake_host_with_mic();
    vt::add_fake_mic(*host, "usb", "USB Mic");
    platform::FakeDevice out;
    // The flag in the handle is true for this output device, while the microphones in these tests
    // use false.
    out.handle = platform::DeviceHandle{"hdmi", true};
    out.name = "HDMI";
    out.default_output = platform::StreamConfig{2, 48000, std::nullopt, platform::SampleFormat::F32};
    out.output_ranges = {platform::SupportedConfigRange{2, 1, 192000, std::nullopt, platform::SampleFormat::F32}};
    host->add_device(out);
    hooks = std::make_shared<vt::RecordingHooksLog>();
    manager = *managers::AudioRecordingManager::create(host, hooks, store.access(), scheduler);
    auto s = std::make_shared<commands::AudioCommandServices>();
    // The host and manager are passed as functions returning a Result, which lets a service report
    // an error; here both succeed.
    s->host = [this]() -> Result<std::shared_ptr<platform::AudioHost>> { return std::shared_ptr<platform::AudioHost>(host); };
    s->manager = [this]() -> Result<std::shared_ptr<managers::AudioRecordingManager>> { return manager; };
    s->settings = store.access();
    // Resources and app data both resolve into the temporary folder, so a test decides which sound
    // files exist by creating them there.
    s->resolve_resource = [this](const std::string& rel) -> Result<std::filesystem::path> { return dir.path() / rel; };
    s->app_data_dir = [this]() -> Result<std::filesystem::path> { return dir.path(); };
    EXPECT_TRUE(commands::register_audio_commands(dispatcher, s));
  }
  // Lets go of the manager before any member is destroyed, while the host, hooks, settings and
  // scheduler it was created with still exist.
  ~Page() { manager.reset(); }
  // Returns answer and error as a pair, both empty if the command never replied. Reading the reply
  // straight after dispatch works only because the dispatcher below runs its tasks inline.
  std::pair<std::optional<Json>, std::optional<std::string>> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<Reply>();
    EXPECT_TRUE(dispatcher.dispatch_command(CommandRequest{name, std::move(args), ipc::Origin{"main"}, reply}));
    return {reply->answer, reply->error};
  }
  // For commands that must succeed: an error fails the test and is printed. A missing reply
  // becomes the string "no answer", so it can't pass for the null that many setters answer.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto [a, e] = call(name, std::move(args));
    EXPECT_FALSE(e) << name << ": " << e.value_or("");
    return a.value_or(Json("no answer"));
  }
  vt::TempDir dir;
  // Declared ahead of the manager, since members are destroyed in reverse order and the manager
  // was created with a reference to this scheduler.
  Scheduler scheduler{"test", system_clock()};
  std::shared_ptr<platform::FakeAudioHost> host;
  vt::MemorySettings store;
  std::shared_ptr<vt::RecordingHooksLog> hooks;
  std::shared_ptr<managers::AudioRecordingManager> manager;
  // Each task runs at once on the calling thread, so no test has to wait for a reply.
  ipc::Dispatcher dispatcher{[](std::function<void()> task) { task(); }};
};

TEST(AudioCommands, DeviceListsBeginWithTheDefaultEntry) {
  Page p;
  // Real devices are numbered from 0 after the "default" entry. Among the microphones the host's
  // default device is marked as well; in the output list only the "default" entry is.
  EXPECT_EQ(p.ok("get_available_microphones"),
            Json::parse(R"([{"index":"default","name":"Default","is_default":true},
                            {"index":"0","name":"Built-in Mic","is_default":true},
                            {"index":"1","name":"USB Mic","is_default":false}])"));
  EXPECT_EQ(p.ok("get_available_output_devices"),
            Json::parse(R"([{"index":"default","name":"Default","is_default":true},
                            {"index":"0","name":"Speakers","is_default":false},
                            {"index":"1","name":"HDMI","is_default":false}])"));
  // From here on the host fails to list devices. Only the start of each message is compared,
  // because the rest carries the host's own error text.
  p.host->fail_devices("server gone");
  auto [a, e] = p.call("get_available_microphones");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("Failed to list audio devices: ", 0), 0u) << *e;
  std::tie(a, e) = p.call("get_available_output_devices");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("Failed to list output devices: ", 0), 0u) << *e;
}

TEST(AudioCommands, LowerCaseDefaultMeansNoChoiceForEveryDeviceSetting) {
  Page p;
  struct Case {
    const char* setter;
    const char* getter;
  };
  // The three settings go through the same steps, so a change to the naming rule in one command
  // must be made in all of them.
  for (Case c : {Case{"set_selected_microphone", "get_selected_microphone"},
                 Case{"set_selected_output_device", "get_selected_output_device"},
                 Case{"set_clamshell_microphone", "get_clamshell_microphone"}}) {
    SCOPED_TRACE(c.setter);
    p.ok(c.setter, Json{{"deviceName", "USB Mic"}});
    EXPECT_EQ(p.ok(c.getter), "USB Mic");
    // The lower-case word clears the choice, and the getter turns the empty setting back into
    // "default". "Default" is stored as an ordinary device name.
    p.ok(c.setter, Json{{"deviceName", "default"}});
    EXPECT_EQ(p.ok(c.getter), "default");
    p.ok(c.setter, Json{{"deviceName", "Default"}});
    EXPECT_EQ(p.ok(c.getter), "Default") << "only lower-case default is special";
  }
  // The getters answer with text in both cases, so the record itself is checked: the loop left the
  // name "Default" there, and the lower-case word then empties it.
  EXPECT_EQ(p.store.access().get().selected_microphone, std::optional<std::string>("Default"));
  p.ok("set_selected_microphone", Json{{"deviceName", "default"}});
  EXPECT_EQ(p.store.access().get().selected_microphone, std::nullopt);
}

TEST(AudioCommands, TheMicrophoneModeIsStoredOnlyWhenItCouldBeApplied) {
  Page p;
  // Always-on has to open the microphone straight away, so a host that refuses the stream makes
  // the change fail.
  p.host->fail_build("device busy");
  auto [a, e] = p.call("update_microphone_mode", Json{{"alwaysOn", true}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("Failed to update microphone mode: ", 0), 0u) << *e;
  // The setting is written after the manager has accepted the mode. The other order would leave
  // always-on stored with no open microphone.
  EXPECT_EQ(p.ok("get_microphone_mode"), false);
  // Clears the failure, so the same command can now succeed and be stored.
  p.host->fail_build(std::nullopt);
  vt::FakeFeeder feeder(p.host, [](std::uint64_t) { return 0.1f; });
  p.ok("update_microphone_mode", Json{{"alwaysOn", true}});
  EXPECT_EQ(p.ok("get_microphone_mode"), true);
  EXPECT_EQ(p.ok("get_recording_microphone"), nullptr) << "the system default records";
  p.ok("update_microphone_mode", Json{{"alwaysOn", false}});
  EXPECT_EQ(p.ok("get_recording_microphone"), nullptr);
}

TEST(AudioCommands, TheChannelIsRefusedDuringATakeAndStoredAfterSuccess) {
  Page p;
  // Starts from a stored channel 0, so a refused change to channel 1 would be visible in the
  // record.
  p.store.change([](settings::AppSettings& s) { s.selected_channel = 0; });
  vt::FakeFeeder feeder(p.host, [](std::uint64_t) { return 0.1f; });
  ASSERT_TRUE(p.manager->try_start_recording("transcribe", 0));
  EXPECT_EQ(p.ok("is_recording"), true);
  auto [a, e] = p.call("set_selected_channel", Json{{"channel", 1}});
  // The command puts its own prefix before the manager's reason, and both reach the page.
  EXPECT_EQ(e, std::optional<std::string>("Failed to update channel selection: Cannot change the input channel while recording"));
  EXPECT_EQ(p.store.access().get().selected_channel, std::optional<std::uint16_t>(0));
  // Cancelling ends the take, and the next channel change is accepted again.
  p.manager->cancel_recording();
  EXPECT_EQ(p.ok("is_recording"), false);
  // A JSON null removes the choice, and the record then holds no channel, which is different from
  // channel 0.
  p.ok("set_selected_channel", Json{{"channel", nullptr}});
  EXPECT_EQ(p.store.access().get().selected_channel, std::nullopt);
}

TEST(AudioCommands, ChannelCountsByDeviceName) {
  Page p;
  platform::FakeDevice stereo;
  stereo.handle = platform::DeviceHandle{"st", false};
  stereo.name = "Stereo Mic";
  stereo.default_input = platform::StreamConfig{2, 48000, std::nullopt, platform::SampleFormat::I16};
  stereo.input_ranges = {platform::SupportedConfigRange{2, 1, 192000, std::nullopt, platform::SampleFormat::I16}};
  p.host->add_device(stereo);
  struct Case {
    const char* name;
    int channels;
  };
  // Device names match exactly: "stereo mic" gets 1, not the 2 of "Stereo Mic". An unknown name
  // also answers 1 instead of an error.
  for (Case c : {Case{"Stereo Mic", 2}, Case{"Default", 1}, Case{"DEFAULT", 1}, Case{"No Such Mic", 1},
                 Case{"stereo mic", 1}}) {
    EXPECT_EQ(p.ok("get_microphone_channels", Json{{"deviceName", c.name}}), c.channels) << c.name;
  }
  // The earlier default had one channel, the same number as for an unknown name. With the stereo
  // device as default the two differ, and "default" must follow the host's current default to give
  // 2.
  p.host->set_default_input(stereo.handle);
  EXPECT_EQ(p.ok("get_microphone_channels", Json{{"deviceName", "default"}}), 2);
}

TEST(AudioCommands, CustomSoundsTestSoundAndFixedAnswers) {
  Page p;
  // Only the stop sound is created, so start is reported as false. One byte of text will do,
  // because the check asks for the file's presence and not for valid audio.
  std::ofstream(p.dir.path() / "custom_stop.wav") << "x";
  EXPECT_EQ(p.ok("check_custom_sounds"), Json::parse(R"({"start":false,"stop":true})"));
  EXPECT_EQ(p.ok("get_windows_microphone_permission_status"),
            Json::parse(R"({"supported":false,"overall_access":"unknown","device_access":"unknown",
                            "app_access":"unknown","desktop_app_access":"unknown"})"));
  auto [a, e] = p.call("open_microphone_privacy_settings");
  EXPECT_EQ(e, std::optional<std::string>("Opening microphone privacy settings is only supported on Windows"));

  vt::LogCapture log;
  // Sound types are case-sensitive. An unknown one still answers null to the page; the log line is
  // the only sign of it, and nothing is played.
  EXPECT_EQ(p.ok("play_test_sound", Json{{"soundType", "Start"}}), nullptr);
  EXPECT_TRUE(log.contains("Unknown sound type: Start"));
  EXPECT_TRUE(p.host->played().empty());
  // The theme's file is missing from this resource folder: the failure is only logged.
  EXPECT_EQ(p.ok("play_test_sound", Json{{"soundType", "stop"}}), nullptr);
  // The path in the message comes from resolve_resource, which joins the relative name to the
  // temporary folder.
  EXPECT_TRUE(log.contains("Failed to play sound '" + (p.dir.path() / "resources/marimba_stop.wav").string()));
}

}  // namespace
}  // namespace src_audio_toolkit_audio_commands_test
