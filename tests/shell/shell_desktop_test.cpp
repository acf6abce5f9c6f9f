// The shell with real windows: WebKitGTK loads the embedded pages from the app scheme, a page
// script calls a command and receives its answer and an event, screenshots of the windows show
// a drawn page; then the program itself: a second start reaches the first instance, and SIGTERM
// ends it the ordinary way.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "src/app/core_init.h"
#include "src/app/recordings.h"
#include "src/app/setup.h"
#include "src/app/shell_app.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/dictation_journal.h"
#include "src/managers/history.h"
#include "src/settings/runtime_state.h"
#include "src/web/front_end.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/shell/program.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorsaline::app {
namespace shell_desktop_test {
namespace {

using namespace std::chrono_literals;
using namespace desktop_kit;

// Reports what the page saw: the answer of a call and an event, through the page's own hooks, and
// whether a recording fetched from the recordings scheme plays while a name outside it does not.
constexpr std::string_view kPageScript = R"JS((() => {
  if (!window.__vorsalineReply || !window.__vorsalineEvent || window.__testStarted) return;
  window.__testStarted = true;
  const post = (m) => window.webkit.messageHandlers.vorsaline.postMessage(JSON.stringify(m));
  const main = window.__vorsalineWindowLabel === "main";
  const seen = main ? {} : { reply: "none", event: "none", audio: "none", outside: "none" };
  const report = () => {
    if (!seen.reply || !seen.event || seen.audio === undefined || seen.outside === undefined) return;
    post({ id: 999999, cmd: "test_report",
           args: { label: window.__vorsalineWindowLabel, reply: seen.reply, event: seen.event,
                   audio: seen.audio, outside: seen.outside,
                   title: document.title } });
  };
  if (!main) { report(); return; }
  const reply = window.__vorsalineReply, event = window.__vorsalineEvent;
  window.__vorsalineReply = (r) => { if (r.id === 999998) { seen.reply = r; report(); } else reply(r); };
  window.__vorsalineEvent = (e) => { if (e.event === "settings-changed") { seen.event = e; report(); } event(e); };
  post({ id: 999998, cmd: "change_debug_mode_setting", args: { enabled: true } });
  // The way the history's player plays: a fetch of the recording, then its bytes from memory.
  const play = (name, key) => {
    fetch("vorsaline-recording://localhost/" + name)
      .then((r) => { if (!r.ok) throw new Error(String(r.status)); return r.blob(); })
      .then((blob) => {
        const a = new Audio(URL.createObjectURL(blob));
        a.addEventListener("loadedmetadata", () => { seen[key] = a.duration; report(); });
        a.addEventListener("error", () => { seen[key] = "error"; report(); });
        a.load();
      })
      .catch(() => { seen[key] = "error"; report(); });
  };
  play("probe.wav", "audio");
  play("..%2fsecret.wav", "outside");
})())JS";

TEST(ShellDesktop, PagesLoadCallACommandReceiveAnEventAndAreDrawn) {
  testing::TempDir root;
  use_folders_under(root.path());

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Json> reports;
  struct RecordingRequest {
    std::string path;
    bool ranged;
    int status;
  };
  std::vector<RecordingRequest> recording_requests;
  App* app_ptr = nullptr;

  FrontEnd front = web::embedded_front_end();
  platform::ShellConfig config;
  config.program_name = "vorsaline-shell-test";
  config.app_scheme = front.app_scheme;
  config.serve = front.serve;
  config.recordings_scheme = front.recordings_scheme;
  config.serve_recording = [&](std::string_view path, std::optional<std::string_view> range) {
    auto history = app_ptr->state().get<HistoryManager>("historyManager");
    auto r = serve_recording(history ? history->recordings_dir() : std::filesystem::path(), path, range);
    std::lock_guard lock(mutex);
    recording_requests.push_back({std::string(path), range.has_value(), r.status});
    return r;
  };
  config.on_message = [&](std::string_view label, std::string message) {
    auto parsed = parse_json(message);
    if (parsed && parsed->is_object() && parsed->value("cmd", "") == "test_report") {
      std::lock_guard lock(mutex);
      reports[std::string(label)] = (*parsed)["args"];
      changed.notify_all();
      return;
    }
    app_ptr->handle_page_message(label, message);
  };
  config.on_window_event = [&](std::string_view label, const platform::WindowEvent& e) {
    handle_window_event(*app_ptr, label, e);
  };
  auto shell = platform::make_gtk_shell(std::move(config));
  ASSERT_TRUE(shell) << shell.error();
  // Our windows stay off the accessibility bus, but the programs we start must not inherit that.
  EXPECT_EQ(std::getenv("NO_AT_BRIDGE"), nullptr);
  AppContext context(platform::linux_platform_services("vorsaline-shell-test"), system_clock());
  App app(**shell, front, cli::CliArgs{}, context.spawner());
  EndsBeforeTheApp end_first{context};
  app_ptr = &app;

  // The page asks the core for the desktop's facilities (Secure Input, the keys) as soon as it loads.
  CoreServices core;
  core.context = &context;
  ASSERT_TRUE(setup_app(app, core));

  // A second of tone to play from the recordings folder, and a file beside that folder.
  auto history = app.state().get<HistoryManager>("historyManager");
  ASSERT_TRUE(history);
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(i * 0.1));
  std::filesystem::create_directories(history->recordings_dir());
  ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(history->recordings_dir() / "probe.wav", tone));
  ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(history->recordings_dir().parent_path() / "secret.wav", tone));

  // What setup and core initialisation left behind.
  auto data = root / "data" / "com.tollmere.vorsaline";
  EXPECT_TRUE(std::filesystem::is_directory(data / dictation_journal::kFolderName));
  EXPECT_TRUE(std::filesystem::exists(data / runtime_state::file_name));
  EXPECT_FALSE(std::filesystem::exists(root / "config" / "autostart" / "vorsaline.desktop"));

  std::string main_id, overlay_id;
  int main_colours = 0;
  std::thread driver([&] {
    for (int i = 0; i < 100; ++i) {
      app.shell().evaluate_script("main", std::string(kPageScript));
      app.shell().evaluate_script(std::string(overlay::kCardLabel), std::string(kPageScript));
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, 300ms, [&] { return reports.size() == 2; })) break;
    }
    if (auto id = find_window("Vorsaline", ::getpid())) {
      main_id = *id;
      main_colours = wait_for_drawn(main_id, root / "main.png", 20s);
    }
    (void)app.post_to_main_thread([&] { (void)app.shell().show(overlay::kCardLabel); });
    for (int i = 0; i < 50 && overlay_id.empty(); ++i, std::this_thread::sleep_for(100ms))
      if (auto id = find_window("Recording", ::getpid())) overlay_id = *id;
    if (!overlay_id.empty()) colours_in_screenshot(overlay_id, root / "overlay.png");
    app.shell().request_exit(0);
  });
  EXPECT_EQ(app.shell().run(), 0);
  driver.join();

  std::lock_guard lock(mutex);
  ASSERT_TRUE(reports.contains("main")) << "the main page never reported";
  const Json& main = reports["main"];
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["title"], "Vorsaline");
  EXPECT_EQ(main["reply"], (Json{{"id", 999998}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main["event"], (Json{{"event", "settings-changed"}, {"payload", {{"setting", "debug_mode"}, {"value", true}}}}));
  // The page reads the recording across origins and plays it from memory: a second of tone; a
  // name leading out of the folder is refused.
  ASSERT_TRUE(main["audio"].is_number()) << main["audio"].dump();
  EXPECT_NEAR(main["audio"].get<double>(), 1.0, 0.05);
  EXPECT_EQ(main["outside"], "error");
  bool probe_served = false, outside_refused = false;
  for (const auto& r : recording_requests) {
    if (r.path == "/probe.wav" && r.status == 200) probe_served = true;
    if (r.path == "/..%2fsecret.wav" && r.status == 404) outside_refused = true;
  }
  EXPECT_TRUE(probe_served);
  EXPECT_TRUE(outside_refused);
  ASSERT_TRUE(reports.contains("recording_overlay")) << "the overlay page never reported";
  EXPECT_EQ(reports["recording_overlay"]["label"], "recording_overlay");

  ASSERT_FALSE(main_id.empty()) << "no visible main window";
  EXPECT_GT(main_colours, 8) << "the main window's screenshot is blank";
  ASSERT_FALSE(overlay_id.empty()) << "no visible overlay panel";
  EXPECT_TRUE(std::filesystem::exists(root / "overlay.png"));
}

TEST(ShellDesktop, TheProgramTakesASecondStartAndQuitsOnSigterm) {
  testing::TempDir root;
  testing::Program program(root.path());
  pid_t first = program.start({});
  ASSERT_GT(first, 0);
  testing::Reap reap{first};

  std::optional<std::string> window;
  for (int i = 0; i < 200 && !window; ++i, std::this_thread::sleep_for(100ms)) window = find_window("Vorsaline", first);
  ASSERT_TRUE(window) << "the main window never appeared\n" << program.log();
  EXPECT_GT(wait_for_drawn(*window, root / "program.png", 20s), 8) << "the main window's screenshot is blank";
  EXPECT_TRUE(std::filesystem::exists(program.data() / runtime_state::file_name));

  struct stat st {};
  ASSERT_EQ(::stat((root / "run" / "vorsaline" / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start brings the window to the front and ends at once.
  pid_t second = program.start({});
  ASSERT_GT(second, 0);
  EXPECT_EQ(testing::wait_exit(second, 10s), 0);
  EXPECT_FALSE(testing::wait_exit(first, 0s)) << "the first instance ended";

  // A second start with an undefined option ends with status 2 and forwards nothing.
  pid_t wrong = program.start({"--no-such-option"});
  EXPECT_EQ(testing::wait_exit(wrong, 10s), 2);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(testing::wait_exit(first, 10s), 0);
  EXPECT_FALSE(std::filesystem::exists(program.data() / runtime_state::file_name));
  EXPECT_NE(program.log().find("Received termination signal 15; quitting the ordinary way"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "run" / "vorsaline" / "instance.sock"));
}

}  // namespace
}  // namespace shell_desktop_test
}  // namespace vorsaline::app
