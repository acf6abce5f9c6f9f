// A take on a busy machine against the same take on a quiet one: the bundled model on its held-out
// sample, the Parakeet 0.6B-shaped file and Whisper base (random weights) on 5 s of tones. "Busy"
// is two other processes that each keep a core spinning. Runs alternate quiet and busy, one after
// the other, so both see the same machine; each row prints the median of each and their ratio.
//
//   engine_load_bench [--threads 0,8,4] [--rounds 5] [--models bundled,parakeet,whisper]
//
// Thread count 0 is the session's default.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/engine_whisper/model_file.h"
#include "bench/parakeet/model_file.h"
#include "transcribe.h"

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// 16-bit mono PCM of a RIFF file as floats; empty when the file is not one.
std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      std::vector<float> pcm(std::min<size_t>(size, bytes.size() - at - 8) / 2);
      for (size_t i = 0; i < pcm.size(); ++i) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        pcm[i] = static_cast<float>(v) / 32768.0f;
      }
      return pcm;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

[[noreturn]] void spin() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
  if (getppid() == 1) std::_Exit(0);  // it was gone before the line above
  volatile uint64_t spins = 0;
  for (;;) spins = spins + 1;
}

// Two processes that spin while the machine is to be busy and are stopped while it is to be
// quiet. They are started once, before any take, as fresh programs: forking during the runs
// would mark every page of the benchmark copy-on-write, and each page a take then writes would
// fault, a cost that no other program on the machine puts on it.
class BusyCores {
 public:
  BusyCores() {
    char name[] = "engine_load_bench", flag[] = "--spin";
    char* args[] = {name, flag, nullptr};
    for (pid_t& pid : pids_) {
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) pid = -1;
      if (pid > 0) kill(pid, SIGSTOP);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) {
      if (pid > 0) kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_) {
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  bool started() const { return pids_[0] > 0 && pids_[1] > 0; }

  void busy(bool on) {
    for (pid_t pid : pids_) kill(pid, on ? SIGCONT : SIGSTOP);
    usleep(50000);  // let them take their cores, or give them back
  }

 private:
  pid_t pids_[2] = {-1, -1};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Model {
  std::string name, path;
  std::vector<float> pcm;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--spin") == 0) spin();
  std::vector<int> threads = {0};
  int rounds = 5;
  std::vector<std::string> wanted = {"bundled", "parakeet", "whisper"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--threads") {
      threads.clear();
      for (const auto& t : split(value)) threads.push_back(std::stoi(t));
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::stoi(value));
    } else if (flag == "--models") {
      wanted = split(value);
    }
  }
  transcribe_log_set(nullptr, nullptr);
  std::vector<Model> models;
  for (const std::string& name : wanted) {
    if (name == "bundled") {
      models.push_back({name, std::string(VORSALINE_SOURCE_DIR) + "/resources/models/vorsaline-small-en.gguf",
                        read_wav(std::string(VORSALINE_SOURCE_DIR) + "/resources/samples/heldout-001.wav")});
    } else if (name == "parakeet") {
      const auto path = parakeet_bench::model_path(GGML_TYPE_Q8_0);
      if (!std::filesystem::exists(path)) parakeet_bench::write_model(path, GGML_TYPE_Q8_0);
      models.push_back({name, path.string(), whisper_bench::tones(5.0)});
    } else if (name == "whisper") {
      const whisper_bench::Geometry& base = whisper_bench::kGeometries[1];
      if (!whisper_bench::ensure_model(base)) {
        std::fprintf(stderr, "could not write the Whisper base file\n");
        return 1;
      }
      models.push_back({name, whisper_bench::model_path(base).string() + ".gguf", whisper_bench::tones(5.0)});
    }
  }
  BusyCores cores;
  if (!cores.started()) {
    std::fprintf(stderr, "could not start the processes that keep two cores busy\n");
    return 1;
  }
  std::printf("%-9s %7s %10s %10s %8s\n", "model", "threads", "quiet_ms", "busy_ms", "ratio");
  for (const Model& m : models) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(m.path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
      std::fprintf(stderr, "%s: load failed\n", m.path.c_str());
      return 1;
    }
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    ext.seed = 1;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (m.name == "whisper") rp.ext = &ext;
    for (int n : threads) {
      transcribe_session_params sp;
      transcribe_session_params_init(&sp);
      sp.n_threads = n;
      transcribe_session* session = nullptr;
      transcribe_session_init(model, &sp, &session);
      auto run = [&] {
        const auto start = std::chrono::steady_clock::now();
        transcribe_run(session, m.pcm.data(), static_cast<int>(m.pcm.size()), &rp);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      };
      run();  // warm-up
      std::vector<double> quiet, busy;
      for (int r = 0; r < rounds; ++r) {
        quiet.push_back(run());
        cores.busy(true);
        busy.push_back(run());
        cores.busy(false);
      }
      const double q = median(quiet), b = median(busy);
      std::printf("%-9s %7d %10.1f %10.1f %8.2f\n", m.name.c_str(), n, q, b, q > 0 ? b / q : 0.0);
      std::fflush(stdout);
      transcribe_session_free(session);
    }
    transcribe_model_free(model);
  }
  return 0;
}
