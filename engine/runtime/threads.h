#pragma once
// Thread counts for the CPU backend and the host-side work, a small work-sharing loop, and the
// shared pieces of the families' batched runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// Microseconds since `start` on the steady clock.
int64_t micros_since(std::chrono::steady_clock::time_point start);

// The CPUs this process may run on (its affinity mask), at least 1.
int hardware_threads();
// Tasks that are running or ready to run at this instant, the caller left out: of the whole
// system when the process may use every CPU, else those that last ran on one of its CPUs.
int other_runnable_tasks();
// The thread count where the caller leaves it to the engine: the CPUs of hardware_threads() that
// nothing else is running on, at least 1 and at most 8. Work split over more threads than there
// are free CPUs waits, at every step's barrier, for the thread the system has put aside.
int default_n_threads();
// The state letter and the CPU last run on of a line of /proc/<pid>/task/<tid>/stat; false when
// the line is not one.
bool task_stat_state(std::string_view stat, char& state, int& cpu);
// n when 1 <= n < the hardware thread count, else the hardware thread count.
int resolve_n_threads(int n);
// Sets the thread count of every backend of the scheduler that has "ggml_backend_set_n_threads";
// a count below 1 becomes default_n_threads(). Answers the count used.
int set_backend_n_threads(ggml_backend_sched_t sched, int n);
// Sets one backend's thread count through its "ggml_backend_set_n_threads", when it has one.
// Inside a ThreadPoolScope a CPU backend also gets one thread pool for all its graphs.
void set_n_threads(ggml_backend_t backend, int n);
// The worker pools of the CPU backends a call computed on, one per backend.
class ThreadPools {
 public:
  ThreadPools() = default;
  ~ThreadPools() { clear(); }
  ThreadPools(const ThreadPools&) = delete;
  ThreadPools& operator=(const ThreadPools&) = delete;
  // Detaches each pool from its backend and ends its workers.
  void clear();

  struct Kept {
    ggml_backend_t backend;
    ggml_threadpool_t pool;
    int n_threads;
    void (*attach)(ggml_backend_t, ggml_threadpool_t);
    void (*free)(ggml_threadpool_t);
  };
  std::vector<Kept> kept;
};
// While one lives on this thread (one per call of the interface that computes), each CPU backend
// computes all its graphs on one pool of workers rather than starting and joining them per graph.
// The pools end with the outermost scope, unless that scope keeps them in `keep`: a session's
// runs and stream feeds share its pools until `keep.clear()`. Starting eight workers per feed cost
// a third of a chunk; per run, on a machine with two busy cores, a fresh pool's first graph waited
// for its new workers for several times a short take's work (kept, it does not).
class ThreadPoolScope {
 public:
  ThreadPoolScope() : ThreadPoolScope(nullptr) {}
  explicit ThreadPoolScope(ThreadPools* keep);
  ~ThreadPoolScope();
  ThreadPoolScope(const ThreadPoolScope&) = delete;
  ThreadPoolScope& operator=(const ThreadPoolScope&) = delete;
};
// Frees the pool of a backend that was freed inside a scope.
void release_thread_pool(ggml_backend_t backend);
// Helper threads that stay up for the whole of one piece of host work (a decode's matrix-vector
// products), so that each of its many small loops costs a wake-up rather than starting threads.
class HostWorkers {
 public:
  // n_threads - 1 helpers (below 1, default_n_threads()); fewer when the system has no more.
  explicit HostWorkers(int n_threads);
  ~HostWorkers();
  HostWorkers(const HostWorkers&) = delete;
  HostWorkers& operator=(const HostWorkers&) = delete;
  // The helpers and the caller.
  int n_threads() const { return static_cast<int>(helpers_.size()) + 1; }
  // Runs fn(i) once for each i in [0, n_items) on the helpers and the caller; returns when all are done.
  void run(int n_items, const std::function<void(int)>& fn);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* fn_ = nullptr;
  int n_items_ = 0;
  std::atomic<int> next_{0};
  size_t busy_ = 0;  // helpers not yet done with the current run
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

// Runs fn(i) for i in [0, n_items) on up to n_threads threads (the caller's included; below 1,
// default_n_threads()); true when every call answered true.
bool parallel_for(int n_items, int n_threads, const std::function<bool(int)>& fn);

// Packs per-utterance features (channel-major, T_i values per channel) into n x channels x t_max.
void pack_batch_features(std::vector<float>& out, const std::vector<const float*>& features,
                         const std::vector<int>& lengths, int channels, int t_max);
// n x T padding masks: additive (0 / -1e30) and multiplicative (1 / 0).
void upload_batch_attn_bias(ggml_tensor* tensor, const std::vector<int>& lengths, int t, int n);
void upload_batch_valid_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int t, int n);

// Decodes each utterance into the session's result through `per_item` and snapshots it into the
// session's batch results. The totals are split evenly over the utterances. 0 or 13.
transcribe_status collect_batch_results(transcribe_session& session, int n, const float* input_base,
                                        int64_t input_stride, int64_t second_stage_total_us,
                                        int64_t first_stage_total_us,
                                        const std::function<transcribe_status(int, const float*)>& per_item);

// A batch that could not run as one: each utterance by `single` in turn (the abort check first; 13
// ends the batch), its snapshot appended to the batch results; an utterance without samples gets
// an empty result with status 1. 0 or 13.
transcribe_status run_one_by_one(transcribe_session& session, const float* const* samples, const int* n_samples, int n,
                                 const std::function<transcribe_status(const float*, int)>& single);

// The step graph of the batched decoders: inputs one token, position and cache row per utterance
// and an F16 n_kv x utterances additive mask; output the arg-max token per utterance.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;       // I32 [n]
  ggml_tensor* positions = nullptr;    // I32 [n]
  ggml_tensor* kv_rows = nullptr;      // I64 [n]
  ggml_tensor* mask = nullptr;         // F16 [n_kv, n]
  ggml_tensor* next_tokens = nullptr;  // I32 [n]
  ggml_cgraph* graph = nullptr;
};

// Builds the step graph for a key window of n_kv positions; false on failure.
using StepBuilder = std::function<bool(int n_kv, EncDecStepIO& io)>;

// Greedy decoding of n utterances that share one prompt, one step graph for all of them. Inactive
// utterances get no tokens. `outputs` receives each utterance's tokens without the end token.
// 0, 1 (bad arguments, or a prompt longer than the cache), 7 (a step graph could not be built or
// allocated), 8 (a step could not be computed) or 13.
transcribe_status batched_greedy_decode(transcribe_session& session, ggml_backend_sched_t sched,
                                        const StepBuilder& build, const int32_t* prompt, int prompt_len,
                                        int initial_window, int max_new_tokens, int cache_capacity, int32_t eot, int n,
                                        const std::vector<bool>& active, std::vector<std::vector<int32_t>>& outputs,
                                        int* out_steps, std::vector<bool>* out_truncated);

}  // namespace transcribe
