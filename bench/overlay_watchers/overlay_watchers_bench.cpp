// What the overlay's watchers cost while the card shows near the text: the pointer thread every
// 30 ms, the click-away watcher every 150 ms (the copy verdict and the focused element's facts over
// AT-SPI), on the real X pointer and accessibility bus with a GTK text field in front. The figures
// are shares of one core over the run: the watchers' (watchers_cpu_pct: every thread of this
// process but the harness's own, which only runs the main thread's jobs; the claim is below 2 % in
// the median of the repetitions), the whole process's (cpu_share_pct), and the field
// application's, which answers the accessibility calls (front_app_cpu_pct). With the overlay
// hidden nothing polls. Run it inside tests/desktop-session.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fake/fake_placement.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/linux_platform.h"
#include "src/focused_text.h"
#include "src/overlay/overlay.h"
#include "tests/platform/field_window.h"

namespace vorsaline {
namespace {

using namespace std::chrono_literals;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of another process, from /proc.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Desk {
  testing::FieldWindow field;
  std::unique_ptr<platform::Pointer> pointer = platform::make_x11_pointer();
  std::unique_ptr<platform::FrontmostApp> front = platform::make_x11_frontmost_app();
  std::unique_ptr<platform::Accessibility> accessibility = platform::make_atspi_accessibility();
  focused_text::Probes probes{*front, *accessibility, nullptr};
  platform::FakeDisplays displays;
  platform::FakeShell shell;
  ipc::RecordingEventSink events;
  overlay::Overlay overlay;
  Scheduler scheduler{"overlay-watchers-bench", system_clock()};

  Desk() {
    displays.set({platform::DisplayInfo{0, 0, 1280, 1024, 0, 0, 1280, 1024, 1}});
    overlay::OverlayHost host;
    host.shell = &shell;
    host.events = &events;
    host.scheduler = &scheduler;
    host.settings = [] { return settings::AppSettings{}; };
    host.placement.displays = &displays;
    host.placement.pointer = pointer.get();
    host.placement.facts = [this] { return overlay::read_focused_element_facts(*front, *accessibility); };
    host.page_of = [](std::string_view) { return std::string("/src/overlay/index.html"); };
    host.accessibility = accessibility.get();
    host.paste_target = [this] { return probes.focus_facts(); };
    host.focus = [this] { return overlay::look_at_focus(*front, *accessibility); };
    overlay.connect(std::move(host));
    (void)field.command("focus text");
    (void)field.command("set hello dictation world");
    overlay.create_overlay_panels();
    overlay.watchers().card_rect(overlay::kCardLabel, platform::Rect{160, 8, 300, 48});
  }
  ~Desk() { scheduler.shutdown(); }

  struct Shares {
    double watchers, process, front_app;  // % of one core
  };

  // Runs the main thread's jobs for the span, on the calling thread (the harness's), and answers
  // the shares of one core.
  Shares measure(std::chrono::seconds span) {
    const auto start = std::chrono::steady_clock::now();
    const double own = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), harness = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double app = cpu_seconds_of(field.pid());
    while (std::chrono::steady_clock::now() - start < span) {
      shell.run_posted();
      std::this_thread::sleep_for(50ms);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - own;
    const double harness_spent = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - harness;
    return {100 * (process - harness_spent) / wall, 100 * process / wall,
            100 * (cpu_seconds_of(field.pid()) - app) / wall};
  }
};

void report(benchmark::State& state, const Desk::Shares& shares) {
  state.counters["watchers_cpu_pct"] = shares.watchers;
  state.counters["cpu_share_pct"] = shares.process;
  state.counters["front_app_cpu_pct"] = shares.front_app;
}

void BM_WatchersWhileTheCardShows(benchmark::State& state) {
  Desk desk;
  if (!desk.field.ready() || !desk.pointer) {
    state.SkipWithError("no desktop: run inside tests/desktop-session");
    return;
  }
  desk.overlay.show_overlay_in_state("recording");
  desk.measure(1s);  // the accessibility worker and the press counter start
  for (auto _ : state) report(state, desk.measure(10s));
}
// Single runs of a shared machine spread by about a percentage point: the claim is the median.
BENCHMARK(BM_WatchersWhileTheCardShows)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);

void BM_NothingWhileTheCardIsHidden(benchmark::State& state) {
  Desk desk;
  if (!desk.field.ready() || !desk.pointer) {
    state.SkipWithError("no desktop: run inside tests/desktop-session");
    return;
  }
  desk.overlay.show_overlay_in_state("recording");
  desk.measure(1s);
  desk.overlay.hide_overlay();
  desk.measure(1s);
  for (auto _ : state) report(state, desk.measure(5s));
}
BENCHMARK(BM_NothingWhileTheCardIsHidden)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vorsaline

BENCHMARK_MAIN();
