// Hostile model files (written at build time by tools/fuzz/hostile_corpus.py): each one is loaded in
// a child process of its own, which must answer the expected status with an error line, free
// everything it allocated, and stay within a bound of time and memory that only runaway behaviour
// exceeds. Files of streaming models are also streamed, and the stream must answer its expected
// status. A crash or a hang shows up as that one case failing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"
#include "transcribe.h"

#ifdef VORSALINE_ASAN
#include <sanitizer/lsan_interface.h>
// From the sanitizers' allocator interface, whose header gcc does not install.
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace engine_hostile_corpus_test {
namespace {

// For files under 1 MB, per load. The sanitizers slow everything down several times, so their builds
// get a wider time bound; memory there is the live heap (the sanitizer's shadow and quarantine are
// its own), elsewhere the growth of the resident set.
constexpr int64_t kMaxBytes = 64ll << 20;
#ifdef VORSALINE_ASAN
constexpr double kMaxCpuSeconds = 8.0;
#else
constexpr double kMaxCpuSeconds = 1.0;
#endif
constexpr auto kHangAfter = std::chrono::seconds(60);

struct Case {
  std::string file;
  long cut = -1;
  int status = 0;
  std::string message;  // "-": the file loads; "!": refused without an error line; empty: any error line
  int stream = -1;      // the status of a stream on the loaded model; -1: not streamed
  std::string label() const { return cut < 0 ? file : file + " cut at " + std::to_string(cut); }
};

struct Report {
  uint32_t index = 0;  // of the case
  int status = -1;
  int stream = -1;
  int leaked = 0;
  double cpu_seconds = 0;
  int64_t peak_bytes = 0;
  char errors[1000] = {};
};

std::vector<Case> read_manifest(const std::filesystem::path& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    Case c;
    std::string cut, status, stream;
    std::getline(fields, c.file, '\t');
    std::getline(fields, cut, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, c.message, '\t');
    c.cut = std::stol(cut);
    c.status = std::stoi(status);
    if (std::getline(fields, stream)) c.stream = std::stoi(stream);
    cases.push_back(std::move(c));
  }
  return cases;
}

Report* g_report = nullptr;

void record_error(int level, const char* text, void*) {
  if (level != TRANSCRIBE_LOG_ERROR || text == nullptr || g_report == nullptr) return;
  const size_t used = std::strlen(g_report->errors);
  std::snprintf(g_report->errors + used, sizeof g_report->errors - used, "%s%s", used > 0 ? " | " : "", text);
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#ifdef VORSALINE_ASAN
// The live heap and its high-water mark since the last reset.
std::atomic<int64_t> g_live{0}, g_peak{0};
void on_malloc(const volatile void*, size_t size) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  g_live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
int64_t reset_peak() {
  g_peak.store(g_live.load());
  return g_live.load();
}
int64_t read_peak() { return g_peak.load(); }
#else
// The resident set's high-water mark, which the kernel resets to the current size on request.
int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return 0;
}
int64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:") * 1024;
}
int64_t read_peak() { return status_kb("VmHWM:") * 1024; }
#endif

// Begins a stream on the model, feeds it a second of a tone in 100 ms pieces and finalizes it: the
// first status that is not 0.
int stream_status(transcribe_model* model) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* session = nullptr;
  int status = transcribe_session_init(model, &sp, &session);
  if (status == 0) status = transcribe_stream_begin(session, nullptr, nullptr);
  std::vector<float> tone(1600);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  for (int piece = 0; piece < 10 && status == 0; ++piece) {
    status = transcribe_stream_feed(session, tone.data(), static_cast<int>(tone.size()), nullptr);
  }
  if (status == 0) status = transcribe_stream_finalize(session, nullptr);
  transcribe_session_free(session);
  return status;
}

// Runs in a child process: loads each case in turn and sends one report per case through the pipe.
[[noreturn]] void child_main(const std::vector<Case>& cases, const std::vector<size_t>& batch,
                             const std::map<std::string, std::vector<char>>& bases, const std::filesystem::path& dir,
                             const std::filesystem::path& scratch, int fd) {
  Report report;
  g_report = &report;
  transcribe_log_set(&record_error, nullptr);
#ifdef VORSALINE_ASAN
  __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
#endif
  for (size_t index : batch) {
    const Case& c = cases[index];
    std::string path = (dir / c.file).string();
    if (c.cut >= 0) {
      path = (scratch / ("cut" + std::to_string(index))).string();
      const std::vector<char>& bytes = bases.at(c.file);
      std::ofstream(path, std::ios::binary).write(bytes.data(), std::min<long>(c.cut, static_cast<long>(bytes.size())));
    }
    report = Report{};
    report.index = static_cast<uint32_t>(index);
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    params.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* model = nullptr;
    const int64_t before = reset_peak();
    const double started = cpu_seconds();
    report.status = transcribe_model_load_file(path.c_str(), &params, &model);
    if (model != nullptr && report.status != 0) report.status = 100;  // a failed load must leave no model
    report.cpu_seconds = cpu_seconds() - started;
    report.peak_bytes = read_peak() - before;
    // The bounds are the load's: a stream's scheduler reserves room for its largest graph, which
    // the sanitizer counts as heap although the pages are never touched.
    if (report.status == 0 && c.stream >= 0) report.stream = stream_status(model);
    transcribe_model_free(model);
#ifdef VORSALINE_ASAN
    // A leak check scans the whole process and costs far more than a load: it runs where the case
    // left the live heap larger than it found it, and after the batch's last case, which finds
    // whatever else is left.
    if (g_live.load() > before || index == batch.back()) report.leaked = __lsan_do_recoverable_leak_check();
#endif
    if (c.cut >= 0) std::filesystem::remove(path);
    if (write(fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(3);
  }
  _exit(0);
}

std::string check(const Case& c, const Report& r) {
  std::ostringstream why;
  if (r.status != c.status) why << "status " << r.status << ", expected " << c.status << "; ";
  if (r.stream != c.stream) why << "stream status " << r.stream << ", expected " << c.stream << "; ";
  if (c.message == "-" || c.message == "!") {
    if (r.errors[0] != '\0') why << "unexpected error lines; ";
  } else if (r.errors[0] == '\0') {
    why << "no error line; ";
  } else if (!c.message.empty() && std::strstr(r.errors, c.message.c_str()) == nullptr) {
    why << "no error line containing \"" << c.message << "\"; ";
  }
  if (r.leaked != 0) why << "leaked memory; ";
  if (r.cpu_seconds > kMaxCpuSeconds) why << "took " << r.cpu_seconds << " s of CPU; ";
  if (r.peak_bytes > kMaxBytes) why << "used " << (r.peak_bytes >> 20) << " MB; ";
  std::string s = why.str();
  if (!s.empty()) s += "errors: " + std::string(r.errors);
  return s;
}

struct Batch {
  std::vector<size_t> cases;
  size_t reported = 0;
  pid_t pid = -1;
  int fd = -1;
  std::chrono::steady_clock::time_point last_news;
};

// Loads every case, in batches spread over a few child processes; the failures by case label. A
// child that dies or stops reporting is blamed on the case it was loading.
std::map<std::string, std::string> run_cases(const std::vector<Case>& cases, const std::filesystem::path& dir) {
  std::map<std::string, std::vector<char>> bases;
  for (const Case& c : cases) {
    if (c.cut < 0 || bases.count(c.file)) continue;
    std::ifstream in(dir / c.file, std::ios::binary);
    bases[c.file] = std::vector<char>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  vorsaline::testing::TempDir scratch;
  const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  constexpr size_t kBatch = 48;
  std::vector<Batch> batches;
  for (size_t i = 0; i < cases.size(); i += kBatch) {
    Batch b;
    for (size_t k = i; k < std::min(cases.size(), i + kBatch); ++k) b.cases.push_back(k);
    batches.push_back(std::move(b));
  }
  std::map<std::string, std::string> failures;
  std::vector<Batch*> running;
  size_t next = 0;
  while (next < batches.size() || !running.empty()) {
    while (next < batches.size() && running.size() < parallel) {
      Batch& b = batches[next++];
      int fds[2];
      if (pipe(fds) != 0) {
        failures[cases[b.cases[0]].label()] = "pipe failed";
        continue;
      }
      b.pid = fork();
      if (b.pid == 0) {
        close(fds[0]);
        child_main(cases, b.cases, bases, dir, scratch.path(), fds[1]);
      }
      close(fds[1]);
      b.fd = fds[0];
      b.last_news = std::chrono::steady_clock::now();
      if (b.pid < 0) {
        close(b.fd);
        failures[cases[b.cases[0]].label()] = "fork failed";
      } else {
        running.push_back(&b);
      }
    }
    std::vector<pollfd> polls;
    for (Batch* b : running) polls.push_back({b->fd, POLLIN, 0});
    poll(polls.data(), polls.size(), 100);
    for (auto it = running.begin(); it != running.end();) {
      Batch& b = **it;
      bool ended = false;
      Report report;
      if (polls[static_cast<size_t>(it - running.begin())].revents != 0) {
        const ssize_t got = read(b.fd, &report, sizeof report);  // writes of one report are atomic
        if (got == static_cast<ssize_t>(sizeof report)) {
          report.errors[sizeof report.errors - 1] = '\0';
          const Case& c = cases[report.index];
          if (const std::string why = check(c, report); !why.empty()) failures[c.label()] = why;
          ++b.reported;
          b.last_news = std::chrono::steady_clock::now();
        } else {
          ended = true;
        }
      }
      const bool hung = !ended && std::chrono::steady_clock::now() - b.last_news > kHangAfter;
      if (hung) kill(b.pid, SIGKILL);
      if (!ended && !hung) {
        ++it;
        continue;
      }
      int wait_status = 0;
      waitpid(b.pid, &wait_status, 0);
      close(b.fd);
      if (b.reported < b.cases.size()) {
        const Case& c = cases[b.cases[b.reported]];
        failures[c.label()] = hung                      ? std::string("hung")
                              : WIFSIGNALED(wait_status) ? "killed by signal " + std::to_string(WTERMSIG(wait_status))
                                                         : "child exited with " + std::to_string(WEXITSTATUS(wait_status));
        failures[c.label()] += " (the rest of its batch did not run)";
      }
      it = running.erase(it);
    }
  }
  return failures;
}

TEST(HostileFiles, EveryCaseGivesItsStatusWithinBounds) {
  const auto dir = vorsaline::testing::fixture_path("engine/hostile");
  const std::vector<Case> cases = read_manifest(dir / "manifest.tsv");
  ASSERT_GT(cases.size(), 100u) << "corpus missing in " << dir;
  const auto failures = run_cases(cases, dir);
  for (const auto& [label, why] : failures) ADD_FAILURE() << label << ": " << why;
}

TEST(HostileFiles, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  vorsaline::testing::TempDir dir;
  const auto fifo = dir / "model.gguf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "folder.bin";
  std::filesystem::create_directory(folder);
  std::ofstream(dir / "manifest.tsv") << "model.gguf\t-1\t4\tnot a regular file\n"
                                      << "folder.bin\t-1\t4\tnot a regular file\n";
  const auto failures = run_cases(read_manifest(dir / "manifest.tsv"), dir.path());
  for (const auto& [label, why] : failures) ADD_FAILURE() << label << ": " << why;
}

}  // namespace
}  // namespace engine_hostile_corpus_test
