#include "runtime/threads.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/session.h"
#include "runtime/backends.h"

namespace transcribe {

int hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool task_stat_state(std::string_view stat, char& state, int& cpu) {
  // "pid (comm) state ..." with the CPU it last ran on as the 39th field; comm may hold anything,
  // so the fields are counted from its closing parenthesis, the last one in the line.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  for (int i = 0; i <= 36 && fields >> field; ++i) {
    if (i == 0) {
      if (field.size() != 1) return false;
      state = field[0];
    } else if (i == 36) {
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), cpu);
      return error == std::errc{} && end == field.data() + field.size() && cpu >= 0;
    }
  }
  return false;
}

namespace {

// Every task in /proc that is running or ready to run and last ran on one of the CPUs of `allowed`,
// the calling thread left out; -1 when /proc cannot be listed.
int runnable_on(const cpu_set_t& allowed) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return -1;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int count = 0;
  std::string path, stat;
  while (const dirent* p = readdir(processes)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    path.assign("/proc/").append(p->d_name).append("/task");
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr) continue;  // gone meanwhile
    while (const dirent* t = readdir(tasks)) {
      if (t->d_name[0] < '1' || t->d_name[0] > '9' || std::atoi(t->d_name) == self) continue;
      std::ifstream in(path + "/" + t->d_name + "/stat");
      char state = 0;
      int cpu = -1;
      if (std::getline(in, stat) && task_stat_state(stat, state, cpu) && state == 'R' && cpu < CPU_SETSIZE &&
          CPU_ISSET(cpu, &allowed)) {
        ++count;
      }
    }
    closedir(tasks);
  }
  closedir(processes);
  return count;
}

// The system-wide count of /proc/loadavg: the fourth field is "running/total" at this instant,
// the caller one of them.
int runnable_anywhere() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  int running = 0;
  char slash = 0;
  if (!(in >> one >> five >> fifteen >> running >> slash) || slash != '/') return 0;
  return std::max(0, running - 1);
}

}  // namespace

int other_runnable_tasks() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) >= online) return runnable_anywhere();
  // Confined to some CPUs (taskset, a container's CPU set): what runs on the others is no load on
  // ours, so only the tasks on ours count.
  const int on_ours = runnable_on(allowed);
  return on_ours >= 0 ? on_ours : runnable_anywhere();
}

int default_n_threads() {
  const int cpus = hardware_threads();
  if (cpus >= sysconf(_SC_NPROCESSORS_ONLN)) return std::clamp(cpus - other_runnable_tasks(), 1, std::min(8, cpus));
  // Listing the tasks costs about a millisecond per few hundred of them, and a run asks once per
  // graph: the count is kept for a second.
  static std::mutex lock;
  static std::chrono::steady_clock::time_point taken;
  static int kept_cpus = 0, kept = 0;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock);
  if (kept_cpus != cpus || now - taken > std::chrono::seconds(1)) {
    kept = std::clamp(cpus - other_runnable_tasks(), 1, std::min(8, cpus));
    kept_cpus = cpus;
    taken = now;
  }
  return kept;
}

int64_t micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

int resolve_n_threads(int n) {
  const int hw = hardware_threads();
  return n >= 1 && n < hw ? n : hw;
}

int set_backend_n_threads(ggml_backend_sched_t sched, int n) {
  const int count = n >= 1 ? n : default_n_threads();
  if (sched == nullptr) return count;
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n_backends; ++i) set_n_threads(ggml_backend_sched_get_backend(sched, i), count);
  return count;
}

namespace {

// Without a pool of its own, ggml's CPU backend starts and joins its worker threads for every
// graph: a millisecond or more on this kind of machine, which is more than the whole work of a
// decoder step's graph. Inside a call, each CPU backend keeps one pool for all its graphs instead.
// A call runs on one thread, and the calls on other threads use other backends: the pools of the
// call open on this thread, in the set its outermost scope chose.
thread_local int pool_scope_depth = 0;
thread_local ThreadPools* active_pools = nullptr;
thread_local ThreadPools call_pools;

void ensure_thread_pool(ggml_backend_t backend, ggml_backend_reg_t reg, int n) {
  if (pool_scope_depth == 0) return;
  std::vector<ThreadPools::Kept>& kept = active_pools->kept;
  auto it = std::find_if(kept.begin(), kept.end(), [&](const ThreadPools::Kept& k) { return k.backend == backend; });
  // Attached since it was made: no other session computes on this backend.
  if (it != kept.end() && it->n_threads >= n) return;
  using New = ggml_threadpool_t (*)(ggml_threadpool_params*);
  auto make = reinterpret_cast<New>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
  auto free = reinterpret_cast<void (*)(ggml_threadpool_t)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  auto attach = reinterpret_cast<void (*)(ggml_backend_t, ggml_threadpool_t)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
  if (make == nullptr || free == nullptr || attach == nullptr) return;  // a backend with no pools of its own
  // The default count follows the load from graph to graph: a pool for the most it may ask, so
  // that it is not made again each time.
  const int size = std::max(n, std::min(8, hardware_threads()));
  ggml_threadpool_params params = ggml_threadpool_params_default(size);
  // Between graphs the workers sleep rather than spin: waking them costs microseconds, while
  // spinning through the host's work between a run's graphs took more than twice the run's CPU
  // time on a busy machine.
  params.poll = 0;
  ggml_threadpool_t pool = make(&params);
  if (pool == nullptr) return;  // the backend goes on starting threads per graph
  attach(backend, pool);
  if (it != kept.end()) {
    it->free(it->pool);
    *it = {backend, pool, size, attach, free};
  } else {
    kept.push_back({backend, pool, size, attach, free});
  }
}

}  // namespace

void ThreadPools::clear() {
  for (Kept& k : kept) {
    k.attach(k.backend, nullptr);  // the backend goes back to starting threads per graph
    k.free(k.pool);
  }
  kept.clear();
}

ThreadPoolScope::ThreadPoolScope(ThreadPools* keep) {
  if (pool_scope_depth++ == 0) active_pools = keep != nullptr ? keep : &call_pools;
}

ThreadPoolScope::~ThreadPoolScope() {
  if (--pool_scope_depth > 0) return;
  call_pools.clear();
  active_pools = nullptr;
}

void set_n_threads(ggml_backend_t backend, int n) {
  using SetThreads = void (*)(ggml_backend_t, int);
  ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  if (reg == nullptr) return;
  auto fn = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (fn == nullptr) return;
  fn(backend, n);
  ensure_thread_pool(backend, reg, n);
}

void release_thread_pool(ggml_backend_t backend) {
  if (active_pools == nullptr) return;
  std::vector<ThreadPools::Kept>& kept = active_pools->kept;
  auto it = std::find_if(kept.begin(), kept.end(), [&](const ThreadPools::Kept& k) { return k.backend == backend; });
  if (it == kept.end()) return;
  it->free(it->pool);  // the backend itself is gone
  kept.erase(it);
}

HostWorkers::HostWorkers(int n_threads) {
  if (n_threads < 1) n_threads = default_n_threads();
  helpers_.reserve(static_cast<size_t>(n_threads - 1));
  for (int w = 1; w < n_threads; ++w) {
    try {
      helpers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running and the caller share the items
    }
  }
}

HostWorkers::~HostWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void HostWorkers::serve() {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)>* fn = nullptr;
    int n = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      fn = fn_;
      n = n_items_;
    }
    for (int i = next_.fetch_add(1); i < n; i = next_.fetch_add(1)) (*fn)(i);
    const std::lock_guard lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

void HostWorkers::run(int n_items, const std::function<void(int)>& fn) {
  if (helpers_.empty() || n_items < 2) {
    for (int i = 0; i < n_items; ++i) fn(i);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    fn_ = &fn;
    n_items_ = n_items;
    next_.store(0);
    busy_ = helpers_.size();
    ++generation_;
  }
  wake_.notify_all();
  for (int i = next_.fetch_add(1); i < n_items; i = next_.fetch_add(1)) fn(i);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
}

bool parallel_for(int n_items, int n_threads, const std::function<bool(int)>& fn) {
  if (n_items < 1) return true;
  if (n_threads < 1) n_threads = default_n_threads();
  const int workers = std::min(n_threads, n_items);
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto loop = [&] {
    for (int i = next.fetch_add(1); i < n_items; i = next.fetch_add(1)) {
      if (!fn(i)) ok.store(false);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running and the caller share the items
    }
  }
  loop();
  for (auto& t : threads) t.join();
  return ok.load();
}

void pack_batch_features(std::vector<float>& out, const std::vector<const float*>& features,
                         const std::vector<int>& lengths, int channels, int t_max) {
  const int n = static_cast<int>(std::min(features.size(), lengths.size()));
  out.assign(static_cast<size_t>(std::max(0, n)) * static_cast<size_t>(std::max(0, channels)) *
                 static_cast<size_t>(std::max(0, t_max)),
             0.0f);
  if (n <= 0 || channels <= 0 || t_max <= 0) return;
  for (int i = 0; i < n; ++i) {
    const int len = std::clamp(lengths[static_cast<size_t>(i)], 0, t_max);
    const float* src = features[static_cast<size_t>(i)];
    if (len == 0 || src == nullptr) continue;
    for (int c = 0; c < channels; ++c) {
      std::copy_n(src + static_cast<size_t>(c) * static_cast<size_t>(lengths[static_cast<size_t>(i)]), len,
                  out.begin() + (static_cast<ptrdiff_t>(i) * channels + c) * t_max);
    }
  }
}

namespace {

void upload_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int t, int n, float inside, float outside) {
  if (tensor == nullptr || t <= 0 || n <= 0) return;
  std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(t));
  for (int i = 0; i < n; ++i) {
    const int len = static_cast<size_t>(i) < lengths.size() ? lengths[static_cast<size_t>(i)] : 0;
    for (int j = 0; j < t; ++j) mask[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(j)] = j < len ? inside : outside;
  }
  ggml_backend_tensor_set(tensor, mask.data(), 0, std::min(ggml_nbytes(tensor), mask.size() * sizeof(float)));
}

}  // namespace

void upload_batch_attn_bias(ggml_tensor* tensor, const std::vector<int>& lengths, int t, int n) {
  upload_mask(tensor, lengths, t, n, 0.0f, -1e30f);
}

void upload_batch_valid_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int t, int n) {
  upload_mask(tensor, lengths, t, n, 1.0f, 0.0f);
}

transcribe_status collect_batch_results(transcribe_session& session, int n, const float* input_base,
                                        int64_t input_stride, int64_t second_stage_total_us,
                                        int64_t first_stage_total_us,
                                        const std::function<transcribe_status(int, const float*)>& per_item) {
  const int64_t divisor = n < 1 ? 1 : n;
  for (int i = 0; i < n; ++i) {
    if (abort_requested(session)) return TRANSCRIBE_STATUS_ABORTED;
    session.clear_result();
    const transcribe_status status = per_item(i, input_base + static_cast<int64_t>(i) * input_stride);
    RunResult result = session.snapshot_result(status);
    result.frontend_us = first_stage_total_us / divisor;
    result.encode_us = second_stage_total_us / divisor;
    session.batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_one_by_one(transcribe_session& session, const float* const* samples, const int* n_samples, int n,
                                 const std::function<transcribe_status(const float*, int)>& single) {
  for (int i = 0; i < n; ++i) {
    if (abort_requested(session)) return TRANSCRIBE_STATUS_ABORTED;
    if (samples[i] == nullptr || n_samples[i] <= 0) {
      RunResult empty;
      empty.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      session.batch_results.push_back(std::move(empty));
      continue;
    }
    session.clear_result();
    const transcribe_status status = single(samples[i], n_samples[i]);
    session.batch_results.push_back(session.snapshot_result(status));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe

namespace transcribe {
namespace {

struct DecodeState {
  ggml_backend_sched_t sched;
  const StepBuilder& build;
  int n;
  int n_kv;
  EncDecStepIO io;
  std::vector<ggml_fp16_t> mask;
  std::vector<int32_t> tokens, positions, next;
  std::vector<int64_t> rows;
  int steps = 0;

  bool build_graph(int window) {
    io = EncDecStepIO{};
    if (!build(window, io) || io.graph == nullptr || io.next_tokens == nullptr) return false;
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_alloc_graph(sched, io.graph);
  }

  void reset_mask(int open_until) {
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY), open = ggml_fp32_to_fp16(0.0f);
    mask.assign(static_cast<size_t>(n) * static_cast<size_t>(n_kv), closed);
    for (int u = 0; u < n; ++u)
      for (int p = 0; p < open_until && p < n_kv; ++p) mask[static_cast<size_t>(u) * static_cast<size_t>(n_kv) + static_cast<size_t>(p)] = open;
  }

  // 0, or 7 when the grown window's graph cannot be built.
  transcribe_status open_window(int p, int capacity) {
    if (p < n_kv) return TRANSCRIBE_STATUS_OK;
    int grown = n_kv;
    while (grown <= p && grown < capacity) grown = std::min(grown * 2, capacity);
    if (grown == n_kv) return TRANSCRIBE_STATUS_OK;
    n_kv = grown;
    reset_mask(p);
    if (!build_graph(n_kv)) {
      log(TRANSCRIBE_LOG_ERROR,
          "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or the "
          "batch size.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_STATUS_OK;
  }

  static void upload(ggml_tensor* t, const void* data, size_t bytes) {
    // A builder may leave an input out of its graph; the scheduler then gives it no memory.
    if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, std::min(bytes, ggml_nbytes(t)));
  }

  transcribe_status step(int p) {
    for (int u = 0; u < n; ++u) {
      positions[static_cast<size_t>(u)] = p;
      rows[static_cast<size_t>(u)] = p;
      if (p < n_kv) mask[static_cast<size_t>(u) * static_cast<size_t>(n_kv) + static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    }
    upload(io.tokens, tokens.data(), tokens.size() * sizeof(int32_t));
    upload(io.positions, positions.data(), positions.size() * sizeof(int32_t));
    upload(io.kv_rows, rows.data(), rows.size() * sizeof(int64_t));
    upload(io.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (transcribe_status s = compute_status(ggml_backend_sched_graph_compute(sched, io.graph))) return s;
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
    ++steps;
    return TRANSCRIBE_STATUS_OK;
  }
};

}  // namespace

transcribe_status batched_greedy_decode(transcribe_session& session, ggml_backend_sched_t sched,
                                        const StepBuilder& build, const int32_t* prompt, int prompt_len,
                                        int initial_window, int max_new_tokens, int cache_capacity, int32_t eot, int n,
                                        const std::vector<bool>& active, std::vector<std::vector<int32_t>>& outputs,
                                        int* out_steps, std::vector<bool>* out_truncated) {
  outputs.assign(static_cast<size_t>(std::max(n, 0)), {});
  if (n < 1 || sched == nullptr || prompt == nullptr || prompt_len < 1 || initial_window < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (prompt_len > cache_capacity) {
    // Every prompt position needs a cache row.
    log(TRANSCRIBE_LOG_ERROR, "batched decode: prompt of %d tokens exceeds the cache capacity %d", prompt_len, cache_capacity);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const auto un = static_cast<size_t>(n);
  DecodeState st{sched, build, n, std::min(initial_window, cache_capacity), {}, {}, std::vector<int32_t>(un),
                 std::vector<int32_t>(un), std::vector<int32_t>(un), std::vector<int64_t>(un)};
  std::vector<int32_t> last(un, eot);
  std::vector<bool> done(un), ended(un, false);
  for (size_t u = 0; u < un; ++u) done[u] = u >= active.size() || !active[u];

  auto finish = [&](transcribe_status status) {
    if (out_steps != nullptr) *out_steps = st.steps;
    if (out_truncated != nullptr) {
      out_truncated->assign(un, false);
      for (size_t u = 0; u < un; ++u) (*out_truncated)[u] = u < active.size() && active[u] && !ended[u];
    }
    return status;
  };
  auto take = [&] {
    for (size_t u = 0; u < un; ++u) {
      if (done[u]) continue;
      last[u] = st.next[u];
      if (last[u] == eot) {
        done[u] = true;
        ended[u] = true;
      } else {
        outputs[u].push_back(last[u]);
      }
    }
  };

  if (!st.build_graph(st.n_kv)) return finish(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  st.reset_mask(0);
  for (int p = 0; p < prompt_len; ++p) {
    if (abort_requested(session)) return finish(TRANSCRIBE_STATUS_ABORTED);
    if (transcribe_status s = st.open_window(p, cache_capacity)) return finish(s);
    std::fill(st.tokens.begin(), st.tokens.end(), prompt[p]);
    if (transcribe_status s = st.step(p)) return finish(s);
  }
  take();
  if (max_new_tokens >= 2) {
    const int last_p = prompt_len + max_new_tokens - 2;
    for (int p = prompt_len; p <= last_p; ++p) {
      if (abort_requested(session)) return finish(TRANSCRIBE_STATUS_ABORTED);
      if (std::all_of(done.begin(), done.end(), [](bool d) { return d; }) || p >= cache_capacity) break;
      if (transcribe_status s = st.open_window(p, cache_capacity)) return finish(s);
      for (size_t u = 0; u < un; ++u) st.tokens[u] = done[u] ? eot : last[u];
      if (transcribe_status s = st.step(p)) return finish(s);
      take();
    }
  }
  return finish(TRANSCRIBE_STATUS_OK);
}

}  // namespace transcribe
