// The engine and microphone commands through the dispatcher, on the fake shell and the fake audio
// host: the state and a switch by key, the two menus as the shell is asked to pop them up and
// their refusals, the bounded wait for the main thread, and a microphone chosen during a take that
// reaches the stream only once the take is over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_shell.h"
#include "src/base/scheduler.h"
#include "src/commands/engine.h"
#include "src/tray_i18n/tray_i18n.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/transcription/switch_world.h"

namespace transcription_engine_commands_test {
namespace {

using namespace vorsaline;
using namespace std::chrono_literals;
namespace vt = vorsaline::testing;
using transcription_test::World;

// Sends engine and microphone commands through a dispatcher and compares the answers, the menus
// and the engine state they leave. Page wires the fakes together; its call hands a command to the
// pool, plays the shell's main thread until the Reply is done, then drains the pool and returns
// the value or the error text. outline flattens a menu into one line so that a test can compare it
// whole. The last two tests go around Page: one leaves the main thread idle on purpose, the other
// moves a ManualClock by hand to see when the microphone stream is rebuilt.
class Reply final : public ipc::ReplyChannel {
 public:
  void resolve(Json value) override { set(std::move(value), ""); }
  void reject(std::string error) override { set(nullptr, std::move(error)); }
  bool done() const { return done_.load(); }
  // value and error are plain fields written by the answering thread; read them only after done()
  // has returned true.
  Json value;
  std::string error;

 private:
  // done_ has to be stored last. The atomic store publishes the two fields before it, so a thread
  // that sees done() return true also sees the finished answer.
  void set(Json v, std::string e) {
    value = std::move(v);
    error = std::move(e);
    done_ = true;
  }
  std::atomic<bool> done_{false};
};

// Items are joined by " | ": a separator is "-", a disabled item is its text in quotes, and the
// rest are id and text, with "[x]" when checked. A checked default followed by a separator reads
// "mic_pick:default System Default [x] | -".
std::string outline(const platform::Menu& menu) {
  std::string out;
  for (const auto& item : menu) {
    if (!out.empty()) out += " | ";
    using Kind = platform::MenuItem::Kind;
    if (item.kind == Kind::separator) out += "-";
    else if (item.kind == Kind::disabled) out += "'" + item.text + "'";
    else out += item.id + " " + item.text + (item.checked ? " [x]" : "");
  }
  return out;
}

struct Page {
  World world;
  platform::FakeShell shell;
  std::shared_ptr<platform::FakeAudioHost> host = vt::fake_host_with_mic();
  Scheduler pool{"engine-commands", system_clock()};
  // Commands run on the pool and not on the calling thread, which leaves that thread free to act
  // as the main thread. The pool is declared before the dispatcher that uses it, so it is
  // destroyed after it.
  ipc::Dispatcher dispatcher{[this](std::function<void()> task) { pool.spawn(std::move(task)); }};

  explicit Page(bool with_shell = true) {
    vt::add_fake_mic(*host, "usb", "USB Mic");
    platform::WindowOptions overlay;
    overlay.label = "recording_overlay";
    // The menus open at a window found by its label, so the window the tests name has to exist
    // first.
    EXPECT_TRUE(shell.create_window(overlay));
    auto s = std::make_shared<commands::EngineServices>();
    s->env = world.env();
    // Without a shell the pointer stays unset, which is how the windowless case is made.
    if (with_shell) s->shell = &shell;
    // The services reach back into this Page through `this`, so a Page has to stay where it was
    // built while its commands can run.
    s->audio_host = [this]() -> Result<std::shared_ptr<platform::AudioHost>> { return std::shared_ptr<platform::AudioHost>(host); };
    EXPECT_TRUE(commands::register_engine_commands(dispatcher, s));
  }

  // Runs the shell's main-thread jobs while the command works; the answer, or the error text.
  std::pair<Json, std::string> call(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<Reply>();
    EXPECT_TRUE(dispatcher.dispatch_command({name, std::move(args), {"recording_overlay"}, reply}));
    // Bounds the wait, so a command that does not answer fails the test after 10 s and does not
    // hang it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!reply->done() && std::chrono::steady_clock::now() < give_up) {
      // A menu command waits for a job it posted to the main thread. Without this call nobody
      // would run that job, and the command would report a busy main thread.
      shell.run_posted();
      std::this_thread::yield();
    }
    EXPECT_TRUE(reply->done()) << name << " did not answer";
    // The answer can come before the pool is idle; draining it keeps leftover work out of the
    // checks that follow.
    pool.drain();
    return {reply->value, reply->error};
  }
  Json at(const char* label) { return Json{{"label", label}, {"x", 120.0}, {"y", 36.0}}; }
};

TEST(EngineCommands, StateAndSwitchByKey) {
  Page page;
  auto [state, none] = page.call("get_engine_state");
  EXPECT_EQ(none, "");
  EXPECT_EQ(state.at("switched"), false);
  EXPECT_EQ(state.at("default").at("key"), "local:parakeet-v3");
  EXPECT_EQ(state.at("options").size(), 5u);

  // A prefix with no name after it is refused, and the second line shows that the prefix is
  // case-sensitive.
  EXPECT_EQ(page.call("switch_engine", {{"key", "local:"}}).second, "No engine is called local:");
  EXPECT_EQ(page.call("switch_engine", {{"key", "LOCAL:alp"}}).second, "No engine is called LOCAL:alp");
  // take() also empties the list, so the count at the end covers only the accepted switches.
  EXPECT_TRUE(page.world.events.take().empty()) << "a refused key changes nothing";

  auto [switched, error] = page.call("switch_engine", {{"key", "api:groq:whisper-large-v3"}});
  EXPECT_EQ(error, "");
  EXPECT_EQ(switched.at("switched"), true);
  EXPECT_EQ(switched.at("active").at("key"), "api:groq:whisper-large-v3");
  // A key no row offers is taken; the load reports what it finds.
  EXPECT_EQ(page.call("switch_engine", {{"key", "local:not-downloaded"}}).first.at("active").at("label"), "not-downloaded");
  // Only the local key asked for a load; the switch to the API engine before it added none.
  EXPECT_EQ(page.world.loads, std::vector<std::string>{"not-downloaded"});
  auto [back, _] = page.call("switch_engine", {{"key", "local:parakeet-v3"}});
  EXPECT_EQ(back.at("switched"), false) << "the default's own key ends the switch";
  // One event for each accepted switch: to the API engine, to the model that is not downloaded,
  // and back to the default.
  EXPECT_EQ(page.world.events.take().size(), 3u);
}

TEST(EngineCommands, EngineMenuPopsUpAtTheChip) {
  Page page;
  page.world.settings.app_language = "de";
  // Switching away from the default shows that the check mark and the default suffix are separate:
  // Alp gets the mark while Parakeet keeps the suffix.
  page.world.engine_switch.set_switch(vorsaline::engine_switch::LocalEngine{"alp"},
                                      vorsaline::engine_switch::default_engine(page.world.settings));
  auto [answer, error] = page.call("open_engine_menu", page.at("recording_overlay"));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(answer.is_null());
  const auto popups = page.shell.popups();
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].label, "recording_overlay");
  EXPECT_EQ(popups[0].x, 120);
  EXPECT_EQ(popups[0].y, 36);
  // The German strings come from the same table the menu uses, so the test pins the order, the ids
  // and the marks but not the wording of the translation.
  const auto de = tray_i18n::tray_strings("de");
  EXPECT_EQ(outline(popups[0].menu),
            "'" + de.on_this_mac + "' | engine_pick:local:alp Alp [x] | engine_pick:local:alpha-b Alpha | "
            "engine_pick:local:alpha-a Alpha | engine_pick:local:parakeet-v3 " +
                tray_i18n::fill_name(de.default_suffix, "Parakeet TDT 0.6B v3") +
                " | - | 'Groq' | engine_pick:api:groq:whisper-large-v3 Whisper Large v3 | - | '" +
                tray_i18n::fill_name(de.default_stays, "Parakeet TDT 0.6B v3") + "' | engine_settings " +
                de.change_default);
}

TEST(EngineCommands, MenusAnswerTheirRefusals) {
  struct Case {
    const char* name;
    // Runs on a finished Page just before the command, so each refusal is caused by this one
    // change.
    std::function<void(Page&)> prepare;
    const char* command;
    const char* label;
    std::string error;
  };
  const Case cases[] = {
      {"no such window", [](Page&) {}, "open_engine_menu", "recording_details", "No window recording_details"},
      {"no such window", [](Page&) {}, "open_microphone_menu", "gone", "No window gone"},
      {"the shell refuses", [](Page& p) { p.shell.fail_requests("recording_overlay"); }, "open_engine_menu",
       "recording_overlay", "popup refused"},
      {"the main loop has ended", [](Page& p) { p.shell.end_loop(); }, "open_microphone_menu", "recording_overlay",
       "the main loop has ended"},
      {"the devices cannot be listed", [](Page& p) { p.host->fail_devices("the sound server went away"); },
       "open_microphone_menu", "recording_overlay", "the sound server went away"},
  };
  for (const auto& c : cases) {
    Page page;
    c.prepare(page);
    auto [answer, error] = page.call(c.command, page.at(c.label));
    // Only part of the text has to match, since the shell and the audio host may add words around
    // the reason.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(page.shell.popups().empty()) << c.name;
  }
  // Without windows (the invoke tool) both menus say so before touching the sound server.
  Page windowless(false);
  // Arms an error that would show up if the devices were listed. Getting the window error instead
  // proves that the window is checked first.
  windowless.host->fail_devices("never asked");
  EXPECT_EQ(windowless.call("open_engine_menu", windowless.at("recording_overlay")).second, "No window recording_overlay");
  EXPECT_EQ(windowless.call("open_microphone_menu", windowless.at("recording_overlay")).second,
            "No window recording_overlay");
}

TEST(EngineCommands, MicrophoneMenuChecksTheChoiceAndSaysWhenItApplies) {
  struct Case {
    std::optional<std::string> selected;
    bool recording;
    std::string expected;
  };
  // With an unplugged microphone selected no row is checked, not even System Default. During a
  // take the menu has one more disabled line, placed after the separator.
  const Case cases[] = {
      {std::nullopt, false,
       "mic_pick:default System Default [x] | mic_pick:Built-in Mic Built-in Mic | mic_pick:USB Mic USB Mic | - | "
       "mic_settings Sound Settings..."},
      {"USB Mic", true,
       "mic_pick:default System Default | mic_pick:Built-in Mic Built-in Mic | mic_pick:USB Mic USB Mic [x] | - | "
       "'Changes from your next take' | mic_settings Sound Settings..."},
      {"Unplugged Mic", false,
       "mic_pick:default System Default | mic_pick:Built-in Mic Built-in Mic | mic_pick:USB Mic USB Mic | - | "
       "mic_settings Sound Settings..."},
  };
  for (const auto& c : cases) {
    Page page;
    page.world.settings.app_language = "en";
    page.world.settings.selected_microphone = c.selected;
    page.world.recording = c.recording;
    auto [answer, error] = page.call("open_microphone_menu", page.at("recording_overlay"));
    EXPECT_EQ(error, "");
    ASSERT_EQ(page.shell.popups().size(), 1u);
    EXPECT_EQ(outline(page.shell.popups()[0].menu), c.expected);
  }
}

TEST(EngineCommands, APopUpWaitsForTheMainThreadOnlySoLong) {
  platform::FakeShell shell;
  platform::WindowOptions overlay;
  overlay.label = "recording_overlay";
  ASSERT_TRUE(shell.create_window(overlay));
  // Nothing runs the main thread's jobs.
  auto st = vorsaline::engine_switch::popup_menu_at(shell, "recording_overlay", {}, 0, 0, 50ms);
  // The posted job is not run within the 50 ms, so the call gives up by itself.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The menu did not open in time: the main thread is busy");
  // The job is still queued at this point. Running it now shows that it notices the caller has
  // given up and opens nothing.
  shell.run_posted();
  EXPECT_TRUE(shell.popups().empty()) << "a menu the command gave up on does not open late";
}

TEST(MicrophonePick, TheStreamFollowsTheChoiceOnlyAfterTheTake) {
  auto host = vt::fake_host_with_mic();
  vt::add_fake_mic(*host, "usb", "USB Mic");
  vt::MemorySettings store;
  store.change([](settings::AppSettings& s) {
    s.always_on_microphone = true;
    s.selected_microphone = "Built-in Mic";
  });
  // Time moves only through advance, so the polling for the end of the take runs in steps the test
  // controls.
  ManualClock clock;
  Scheduler scheduler{"microphone", clock};
  vt::FakeFeeder feeder(host, [](std::uint64_t) { return 0.2f; });
  auto manager = *managers::AudioRecordingManager::create(host, std::make_shared<vt::RecordingHooksLog>(), store.access(),
                                                          scheduler);
  auto ack = manager->try_start_recording("transcribe", 0);
  ASSERT_TRUE(ack) << ack.error();
  ASSERT_EQ(ack->wait_for(5s), audio_toolkit::audio::AckReceiver::Outcome::received);
  // The baseline is taken after the take has started; later checks count rebuilt streams from
  // here.
  const int built = host->streams_built();

  store.change([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  vorsaline::engine_switch::wait_and_reopen_microphone(manager, scheduler);
  // Eight steps of 250 ms make 2 s of scheduler time. Draining before each step lets a due job run
  // and plan its next check before the clock moves again.
  for (int i = 0; i < 8; ++i) {
    scheduler.drain();
    clock.advance(250ms);
  }
  scheduler.drain();
  EXPECT_EQ(host->streams_built(), built) << "the take keeps its microphone";
  EXPECT_EQ(manager->recording_microphone(), std::optional<std::string>("Built-in Mic"));

  (void)manager->stop_recording("transcribe", manager->cancel_generation());
  // One more step is enough for the pending check to find the take over and reopen the stream.
  clock.advance(250ms);
  scheduler.drain();
  // Exactly one new stream: the change is applied once, however many checks ran during the take.
  EXPECT_EQ(host->streams_built(), built + 1);
  EXPECT_EQ(manager->recording_microphone(), std::optional<std::string>("USB Mic"));
  // Ends the manager while the scheduler, the settings store and the feeder are still alive.
  manager.reset();
}

}  // namespace
}  // namespace transcription_engine_commands_test
