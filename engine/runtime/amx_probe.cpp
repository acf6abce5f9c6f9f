/*
 * Decides whether weights may live in AMX buffers by letting a forked child risk the first
 * product. The child multiplies a small quantized matrix and reports through its exit code, while
 * the parent polls for its end and reads a signal, a timeout or a non-zero code as a refusal. The
 * verdict is then kept for the life of the process.
 */
#include "runtime/amx_probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/log.h"
#include "ggml-alloc.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/threads.h"

namespace transcribe {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3;
// Longest wait for the child, after which it is killed and AMX refused.
constexpr auto kPatience = std::chrono::seconds(10);

// A 64 x 256 Q8_0 weight in AMX times 64 columns of activations, on the CPU backend's threads: 0
// when it computed, another code when something could not be set up.
int multiply_in_amx(ggml_backend_buffer_type_t amx) {
  // Nothing is freed on any path here, because child() ends the process as soon as this returns.
  ggml_backend_t cpu = init_cpu_backend();
  if (cpu == nullptr) return 3;
  set_n_threads(cpu, kThreads);
  // The last field is no_alloc: both contexts hold only tensor headers, and the data goes into the
  // backend buffers allocated below.
  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* weights = ggml_init(params);
  ggml_context* work = ggml_init(params);
  if (weights == nullptr || work == nullptr) return 3;
  ggml_tensor* w = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, 256, 64);
  ggml_tensor* x = ggml_new_tensor_2d(work, GGML_TYPE_F32, 256, 64);
  ggml_tensor* y = ggml_mul_mat(work, w, x);
  ggml_cgraph* graph = ggml_new_graph(work);
  ggml_build_forward_expand(graph, y);
  // Only the weight goes into the AMX buffer; the activations and the result use the CPU backend's
  // default one.
  ggml_backend_buffer_t w_buffer = ggml_backend_alloc_ctx_tensors_from_buft(weights, amx);
  ggml_backend_buffer_t work_buffer = ggml_backend_alloc_ctx_tensors(work, cpu);
  if (w_buffer == nullptr || work_buffer == nullptr) return 3;
  std::vector<float> values(256 * 64, 0.5f);
  // Q8_0 stores 32 values in 34 bytes, so a row of 256 takes 272 bytes and the 64 rows 17408.
  std::vector<uint8_t> quantized(ggml_row_size(GGML_TYPE_Q8_0, 256) * 64);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), quantized.data(), 0, 64, 256, nullptr);
  ggml_backend_tensor_set(w, quantized.data(), 0, quantized.size());
  ggml_backend_tensor_set(x, values.data(), 0, values.size() * sizeof(float));
  for (int round = 0; round < kRounds; ++round) {
    if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) return 4;
  }
  return 0;
}

[[noreturn]] void child(ggml_backend_buffer_type_t amx, bool fault) {
  // A fault must end the child as the system ends it, not run a handler inherited from the parent.
  for (int sig : {SIGILL, SIGSEGV, SIGBUS, SIGFPE}) signal(sig, SIG_DFL);
  if (fault) raise(SIGILL);
  // _exit skips the exit handlers and static destructors copied from the parent, which must not
  // run a second time here.
  _exit(multiply_in_amx(amx));
}

}  // namespace

bool probe_amx_tiles(ggml_backend_buffer_type_t amx) {
  const bool fault = env_flag("TRANSCRIBE_TEST_AMX_PROBE_FAULT");
  // fork copies only the calling thread, which is why the child sets up a CPU backend and threads
  // of its own.
  const pid_t pid = fork();
  if (pid < 0) {
    log(TRANSCRIBE_LOG_WARN, "AMX: cannot start the check");
    return false;
  }
  if (pid == 0) child(amx, fault);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int status = 0;
  for (;;) {
    // WNOHANG keeps the parent from blocking, so the deadline below can take effect.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      log(TRANSCRIBE_LOG_WARN, "AMX: the check's end was not seen");
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A lock held by another thread at the fork stays locked in the child, which may then hang.
      // After the kill, the blocking waitpid reaps it so that no zombie remains.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      log(TRANSCRIBE_LOG_WARN, "AMX: the check did not end in time");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFSIGNALED(status)) {
    log(TRANSCRIBE_LOG_WARN, "AMX: the check ended with signal %d: this machine loses the tile state",
        WTERMSIG(status));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log(TRANSCRIBE_LOG_WARN, "AMX: the check could not run its product (code %d)",
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  return true;
}

bool amx_tiles_work(ggml_backend_buffer_type_t amx) {
  // The first call's buffer type decides for the whole process and later arguments are ignored.
  // Threads that arrive during the check wait for its result.
  static const bool works = [amx] {
    const bool ok = probe_amx_tiles(amx);
    if (!ok) log(TRANSCRIBE_LOG_WARN, "AMX: not used; weights go to the other buffer types");
    return ok;
  }();
  return works;
}

}  // namespace transcribe
