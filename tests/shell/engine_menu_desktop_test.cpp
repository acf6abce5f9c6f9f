// The overlay's engine and microphone menus on a real GTK window: the commands pop them up at the
// chip, a screenshot of each is kept, and entries activated with gtk_menu_item_activate reach the
// menu click handler as a person's click would: an engine pick switches the next takes, "Change
// Default in Settings..." opens the models section, and a microphone picked while a take records
// from a PulseAudio pipe source is saved at once but reaches the stream only after the take.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_audio_host.h"
#include "src/app_menu/app_menu.h"
#include "src/base/scheduler.h"
#include "src/commands/engine.h"
#include "tests/shell/program.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/support/command_output.h"
#include "tests/support/fixtures.h"
#include "tests/transcription/switch_world.h"

namespace vorsaline::testing {
namespace shell_engine_menu_desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns a command's answer into one string that another thread can wait for: empty when it
// resolves, the error text when it rejects. A promise can be set only once, so a new Reply is
// needed for each command.
class Reply final : public ipc::ReplyChannel {
 public:
  void resolve(Json) override { done.set_value(""); }
  void reject(std::string error) override { done.set_value(std::move(error)); }
  std::promise<std::string> done;
};

// The pop-up menu that is up now, if any. Main thread.
GtkMenu* shown_menu() {
  GtkMenu* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    // GTK puts a menu inside a popup toplevel of its own, so it is found as the child of a listed
    // window. The mapped test skips menus that exist but are not on screen, such as one already
    // dismissed.
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
  }
  // The caller owns the list but not the windows in it, so only the list is freed.
  g_list_free(windows);
  return found;
}

// The labels of the menu's entries, separators as "-". Main thread.
std::vector<std::string> labels(GtkMenu* menu) {
  std::vector<std::string> out;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    // Separators are tested first because a separator is itself a GtkMenuItem and would otherwise
    // go down the label branch. An entry without a label is left out.
    if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) out.push_back("-");
    else if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) out.push_back(label);
  }
  g_list_free(items);
  return out;
}

// Activates the entry with this label, as a click on it would. Main thread.
bool activate(GtkMenu* menu, const std::string& label) {
  bool done = false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i && !done; i = i->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
    // The first match wins and ends the loop. The engine menu holds "Alpha" twice, so that label
    // would reach only the upper one; no match gives false.
    if (text && label == text) {
      gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
      done = true;
    }
  }
  g_list_free(items);
  return done;
}

constexpr std::string_view kPage = "<!doctype html><meta charset=utf-8><body style='font: 20px sans-serif'><p>Parakeet · Desk Mic</p>";

TEST(EngineMenuDesktop, MenusPopUpOnARealWindowAndTheirPicksTakeEffect) {
  // The sources are declared first and so destroyed last, after the host and the recorder that use
  // them.
  PipeSource desk("desk", 16000, 1, "DeskMic");
  PipeSource headset("headset", 16000, 1, "HeadsetMic");
  ASSERT_TRUE(desk.loaded() && headset.loaded());
  auto pulse = platform::PulseAudioHost::connect("vorsaline-engine-menu-tests");
  ASSERT_TRUE(pulse) << pulse.error();
  std::shared_ptr<platform::AudioHost> host = std::move(*pulse);
  MemorySettings store;
  store.change([&](settings::AppSettings& s) {
    // With the microphone always on, the stream can move to another device without a new take,
    // which the driver's last wait relies on.
    s.always_on_microphone = true;
    s.selected_microphone = desk.description();
  });
  Scheduler scheduler{"engine-menu", system_clock()};
  auto recorder = *managers::AudioRecordingManager::create(host, std::make_shared<RecordingHooksLog>(), store.access(),
                                                           scheduler);

  transcription_test::World world;
  // The expected menu labels are compared word for word in English.
  world.settings.app_language = "en";
  std::vector<std::string> clicks;  // main thread
  auto services = std::make_shared<commands::EngineServices>();
  services->env = world.env();
  // Engine settings come from the world, but the microphone comes from the store, so a pick saved
  // there shows in the next menu that is built.
  services->env.get_settings = [&world, &store] {
    auto s = world.settings;
    s.selected_microphone = store.access().get().selected_microphone;
    return s;
  };
  services->env.is_recording = [&recorder] { return recorder->is_recording(); };
  services->audio_host = [host]() -> Result<std::shared_ptr<platform::AudioHost>> { return host; };
  services->recording_manager = [&recorder] { return recorder; };
  services->scheduler = &scheduler;

  platform::ShellConfig config;
  config.program_name = "vorsaline-engine-menu-test";
  config.app_scheme = "vorsaline-engine-menu-test";
  config.serve = [](std::string_view) {
    platform::SchemeReply reply;
    reply.content_type = "text/html";
    reply.body = std::string(kPage);
    return reply;
  };
  // The id is logged before it is handled, so each click comes ahead of its effects in the list.
  // Everything is captured by reference and runs on the main loop's thread, which is why the list
  // needs no lock.
  config.on_menu_click = [&](std::string_view id) {
    clicks.emplace_back(id);
    app_menu::MenuActions a;
    a.show_main_window = [&] { clicks.emplace_back("show main"); };
    a.emit = [&](std::string_view event, const Json& payload) { clicks.push_back(fmt::format("{} {}", event, payload.dump())); };
    a.save_microphone = [&](std::optional<std::string> device) -> Status {
      store.change([&](settings::AppSettings& s) { s.selected_microphone = device; });
      return {};
    };
    a.reopen_microphone_when_idle = [&] { commands::reopen_microphone_when_idle(*services); };
    a.apply_switch = [&](const engine_switch::Engine& engine) { engine_switch::apply_switch(services->env, engine); };
    app_menu::handle_menu_event(a, id);
  };
  auto shell = platform::make_gtk_shell(std::move(config));
  ASSERT_TRUE(shell) << shell.error();
  platform::Shell& desktop = **shell;
  // The shell is made from a config whose click handler already uses the services, so the pointer
  // can be filled in only now. It must be set before the driver sends its first command.
  services->shell = &desktop;
  platform::WindowOptions overlay;
  overlay.label = "recording_overlay";
  overlay.title = "Engine menu test";
  overlay.page = "/index.html";
  overlay.width = 420;
  overlay.height = 120;
  overlay.position = std::pair<int, int>{40, 40};
  overlay.visible = true;
  ASSERT_TRUE(desktop.create_window(overlay));

  Scheduler pool{"engine-menu-commands", system_clock()};
  // Commands run on the pool, which leaves the main thread free to run the GTK loop while the
  // driver waits for replies.
  ipc::Dispatcher dispatcher([&pool](std::function<void()> task) { pool.spawn(std::move(task)); });
  ASSERT_TRUE(commands::register_engine_commands(dispatcher, services));

  // Runs f on the GTK thread and blocks the caller until its result is back. It must be called
  // from another thread while the loop runs, since the main thread would wait for itself. f has to
  // return a value, and the promise is shared because a posted task may need to be copyable.
  const auto on_main = [&](auto f) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto answer = done->get_future();
    EXPECT_TRUE(desktop.post([done, f] { done->set_value(f()); }));
    return answer.get();
  };
  // Sends the command in the overlay's name and waits for the answer, empty on success. The label
  // must match the window made above, and the point 24, 60 lies inside its 420 by 120 area.
  const auto open = [&](const char* command) {
    auto reply = std::make_shared<Reply>();
    auto answer = reply->done.get_future();
    dispatcher.dispatch_command({command, Json{{"label", "recording_overlay"}, {"x", 24.0}, {"y", 60.0}}, {"recording_overlay"}, reply});
    return answer.get();
  };
  const fs::path shots = build_dir() / "screenshots" / "engine-menu";
  fs::create_directories(shots);

  // The driver fills these and the main thread reads them only after the join, so they need no
  // lock.
  std::vector<std::string> engine_labels, mic_labels_idle, mic_labels_recording;
  std::string engine_error, mic_error;
  std::vector<std::string> clicks_after_engine;
  bool switched = false;
  std::optional<std::string> microphone_during_take, microphone_after_take;
  std::optional<std::string> stored_during_take;
  // The main thread is held by run(), so the steps go on a thread of their own. Failures in here
  // are EXPECTs or stored results: an early return would skip request_exit and leave run()
  // waiting.
  std::thread driver([&] {
    // The window maps a moment after it is made; until then the shell cannot place a pop-up.
    eventually([&] { return (engine_error = open("open_engine_menu")).empty(); }, 20s);
    eventually([&] { return on_main([] { return shown_menu() != nullptr; }); }, 10s);
    std::this_thread::sleep_for(500ms);  // let the menu draw before the screenshot
    // The whole screen is captured because the pop-up is a window of its own, outside the
    // overlay's.
    output_of("import -window root " + (shots / "engine.png").string());
    // The menu is looked up again and may be gone by now; an empty list then fails the comparison
    // at the end.
    engine_labels = on_main([] { return shown_menu() ? labels(shown_menu()) : std::vector<std::string>{}; });
    on_main([] { return activate(shown_menu(), "Whisper Large v3"); });
    // No wait is needed here: GTK emits the activation synchronously, so the click handler has to
    // be finished when on_main returns. The key is what follows "engine_pick:" in the entry's id.
    switched = engine_switch::engine_state(services->env).active->key == "api:groq:whisper-large-v3";
    EXPECT_TRUE(open("open_engine_menu").empty());
    eventually([&] { return on_main([] { return shown_menu() != nullptr; }); }, 10s);
    on_main([] { return activate(shown_menu(), "Change Default in Settings..."); });
    // Copied before the microphone pick adds its own id, so the list holds the engine menu's
    // clicks alone.
    clicks_after_engine = on_main([&] { return clicks; });

    mic_error = open("open_microphone_menu");
    eventually([&] { return on_main([] { return shown_menu() != nullptr; }); }, 10s);
    mic_labels_idle = on_main([] { return shown_menu() ? labels(shown_menu()) : std::vector<std::string>{}; });

    // A take records from the desk microphone; the headset is picked meanwhile.
    std::vector<std::int16_t> silence(16000 * 20, 0);
    // 16000 * 20 samples are 20 seconds at the sources' mono rate. Both pipes are fed because the
    // stream moves from one to the other.
    Feeder desk_feed(desk.fifo(), silence);
    Feeder headset_feed(headset.fifo(), silence);
    auto ack = recorder->try_start_recording("transcribe", 0);
    EXPECT_TRUE(ack) << (ack ? "" : ack.error());
    // The menu below must be built while the take records, so the start is awaited first, for ten
    // seconds at most.
    if (ack) ack->wait_for(10s);
    EXPECT_TRUE(open("open_microphone_menu").empty());
    eventually([&] { return on_main([] { return shown_menu() != nullptr; }); }, 10s);
    std::this_thread::sleep_for(500ms);
    output_of("import -window root " + (shots / "microphone-during-take.png").string());
    mic_labels_recording = on_main([] { return shown_menu() ? labels(shown_menu()) : std::vector<std::string>{}; });
    on_main([&] { return activate(shown_menu(), headset.description()); });
    // Read before the take is stopped, which shows that saving does not wait for it.
    stored_during_take = store.access().get().selected_microphone;
    std::this_thread::sleep_for(1s);  // four polls of the waiting reopen, all during the take
    microphone_during_take = recorder->recording_microphone();
    (void)recorder->stop_recording("transcribe", recorder->cancel_generation());
    // The reopen polls until the recorder is idle, so the change comes some time after the stop.
    eventually([&] { return recorder->recording_microphone() == headset.description(); }, 10s);
    // Read once more so that a timed-out wait reports the microphone actually in use.
    microphone_after_take = recorder->recording_microphone();
    desktop.request_exit(0);
  });
  EXPECT_EQ(desktop.run(), 0);
  // The driver is joined before the pools are drained because it is the one that sends commands.
  // Both drains come before the recorder is released, as tasks on them may still use it.
  driver.join();
  pool.drain();
  scheduler.drain();

  EXPECT_EQ(engine_error, "");
  EXPECT_EQ(engine_labels, (std::vector<std::string>{"On This Computer", "Alp", "Alpha", "Alpha",
                                                     "Parakeet TDT 0.6B v3 (Default)", "-", "Groq", "Whisper Large v3", "-",
                                                     "Default stays Parakeet TDT 0.6B v3",
                                                     "Change Default in Settings..."}));
  EXPECT_TRUE(switched) << "the pick switched the next takes";
  // The first pick leaves one line; the settings entry leaves three: its id, the window being
  // shown and the event. The quotes around models come from dumping a JSON string.
  EXPECT_EQ(clicks_after_engine, (std::vector<std::string>{"engine_pick:api:groq:whisper-large-v3", "engine_settings",
                                                           "show main", "menu-navigate \"models\""}));
  EXPECT_EQ(mic_error, "");
  // System Default, the two sources and Sound Settings make at least four. The check also guards
  // front() and back(), which are undefined on an empty list.
  ASSERT_GE(mic_labels_idle.size(), 4u);
  EXPECT_EQ(mic_labels_idle.front(), "System Default");
  EXPECT_EQ(mic_labels_idle.back(), "Sound Settings...");
  EXPECT_NE(std::find(mic_labels_idle.begin(), mic_labels_idle.end(), headset.description()), mic_labels_idle.end());
  EXPECT_EQ(std::find(mic_labels_idle.begin(), mic_labels_idle.end(), "Changes from your next take"), mic_labels_idle.end());
  // With fewer than two labels the unsigned size() - 2 would wrap around and index far outside the
  // list. With six labels the note is looked for at index 4, just above the last entry.
  ASSERT_GE(mic_labels_recording.size(), 2u);
  EXPECT_EQ(mic_labels_recording[mic_labels_recording.size() - 2], "Changes from your next take");
  EXPECT_EQ(stored_during_take, std::optional<std::string>(headset.description())) << "the choice is saved at once";
  EXPECT_EQ(microphone_during_take, std::optional<std::string>(desk.description())) << "the take keeps its microphone";
  EXPECT_EQ(microphone_after_take, std::optional<std::string>(headset.description()));
  // Lets go of the recorder while the host, the scheduler and the pipe sources are still alive.
  recorder.reset();
}

}  // namespace
}  // namespace shell_engine_menu_desktop_test
}  // namespace vorsaline::testing
