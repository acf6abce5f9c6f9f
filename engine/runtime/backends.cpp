/*
 * Chooses the ggml backends a model computes on, loads the CPU backend they fall back to, and
 * places graphs on them for a session. select_backends fills a BackendSet that owns its backends:
 * the primary, accelerators, and a CPU backend at the end of the list. A session's scheduler is
 * built from that list on first use and kept, with the session's own CPU backend put in place of
 * the shared one. Each graph is checked for unsupported operations before the scheduler allocates
 * it. Teardown goes through wrappers that log exceptions and do not pass them on.
 */
#include "runtime/backends.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <stdexcept>

#include "core/log.h"
#include "core/session.h"
#include "runtime/threads.h"
#include "runtime/env.h"

namespace transcribe {
namespace {

// A null s matches nothing, so a registry without a name falls through to the generic kind.
bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

const char* device_name_or(ggml_backend_dev_t device, const char* fallback) {
  const char* name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
  return name != nullptr ? name : fallback;
}

// A Metal device without simdgroup matrix multiply (older than Apple GPU family 7). This build has
// no Metal backend to ask, so only the test switch can make a device fail.
bool lacks_simdgroup_mm(ggml_backend_dev_t device) {
  return env_matches_name("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name_or(device, "?"));
}

// 1 and 4 both mean the CPU and differ only in whether accelerators are added. 0 has no kind of
// its own and gives unknown, as do values out of range.
BackendKind kind_for_request(int request) {
  switch (request) {
    case 1:
    case 4: return BackendKind::cpu;
    case 2: return BackendKind::metal;
    case 3: return BackendKind::vulkan;
    case 5: return BackendKind::cuda;
    case 6: return BackendKind::rocm;
    default: return BackendKind::unknown;
  }
}

bool valid_request(int request) { return request >= 0 && request <= 6; }


// BackendSet's destructor frees through this, and an exception leaving a destructor would end the
// program. The failure is therefore logged and dropped.
template <typename F>
void contained_teardown(const char* fn_name, F&& free_fn) {
  try {
    free_fn();
    // The injected fault comes after the real free, so a test run exercises the handler without
    // leaking the resource.
    if (env_string("TRANSCRIBE_TEST_TEARDOWN_THROW")) {
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    log(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
  } catch (...) {
    log(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", fn_name);
  }
}

// The common tail: accelerators, then a CPU backend last.
int finish_with_cpu(const char* tag, BackendSet& out) {
  // The scheduler requires a CPU backend at the end of its list, so accelerators have to be added
  // first. If the CPU fails, what is already in out stays there for reset() to free.
  add_accel_backends(out.backends, tag);
  ggml_backend_t cpu = init_cpu_backend();
  if (cpu == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  out.backends.push_back(cpu);
  return 0;
}

}  // namespace

// Looks beside the running program, found through /proc/self/exe, for CPU modules and asks each
// for its score. A failed lookup gives an empty list, which sends load_cpu_backend() to ggml's own
// search.
std::vector<CpuBackendModule> cpu_backend_modules() {
  std::vector<CpuBackendModule> out;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  // With ec passed, a folder that cannot be opened gives an empty range instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(program.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("libggml-cpu-") || !name.ends_with(".so")) continue;
    // The score function is built for every CPU; the rest of the module may not run on this one.
    void* module = dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) continue;
    using Score = int (*)();
    const auto score = reinterpret_cast<Score>(dlsym(module, "ggml_backend_score"));
    // A module without the score function is listed with 0, which load_cpu_backend() never picks.
    // The score must be taken before dlclose, which may unmap the code.
    out.push_back({entry.path(), score != nullptr ? score() : 0});
    dlclose(module);
  }
  // Directory order is unspecified; sorting by path makes the choice between equal scores
  // repeatable.
  std::sort(out.begin(), out.end(), [](const CpuBackendModule& a, const CpuBackendModule& b) { return a.path < b.path; });
  return out;
}

// Runs once per process, and concurrent callers wait until the backend is registered. A CPU
// backend that is already registered, for example one linked into the program, is kept.
void load_cpu_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ggml_backend_reg_by_name("CPU") != nullptr) return;
    const CpuBackendModule* best = nullptr;
    const std::vector<CpuBackendModule> modules = cpu_backend_modules();
    for (const CpuBackendModule& m : modules) {
      // Strictly greater, so the first path wins a tie: scores 0, 3, 3 select the second module.
      // best points into modules, which must outlive the load below.
      if (m.score > 0 && (best == nullptr || m.score > best->score)) best = &m;
    }
    // A best module that fails to load is not fatal; the general search follows, as it does when
    // no score was positive.
    if (best != nullptr && ggml_backend_load(best->path.c_str()) != nullptr) return;
    ggml_backend_load_all();  // ggml's own search: its configured folder, the program's, the current one
  });
}

// Each call makes a new backend that the caller must free. Null covers both a refusal by ggml and
// an exception.
ggml_backend_t init_cpu_backend() {
  load_cpu_backend();
  try {
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  } catch (...) {
    return nullptr;
  }
}

// Finds the file the CPU backend was loaded from by asking dladdr which library holds one of its
// functions. The answer is fixed at the first call, so the CPU backend must be registered by then.
// It is empty when the code lies in a file of another name, such as the program itself.
const std::string& cpu_backend_variant() {
  static const std::string variant = [] {
    ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
    void* inside = reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features") : nullptr;
    Dl_info info{};
    if (inside == nullptr || dladdr(inside, &info) == 0 || info.dli_fname == nullptr) return std::string();
    const std::string name = std::filesystem::path(info.dli_fname).filename().string();
    const std::string prefix = "libggml-cpu-", suffix = ".so";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::string();
    // "libggml-cpu-haswell.so" has 22 characters; less 12 for the prefix and 3 for the suffix, the
    // 7 of "haswell" remain.
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  }();
  return variant;
}

BackendSet::~BackendSet() { reset(); }

// Leaves the set empty and ready to be filled again; request keeps its value. Every backend in the
// list is freed once, so none may be listed twice.
void BackendSet::reset() {
  // The primary joins the list last in some paths; free it here if a failure came first.
  if (primary != nullptr && std::find(backends.begin(), backends.end(), primary) == backends.end()) {
    safe_backend_free(primary);
  }
  for (ggml_backend_t backend : backends) safe_backend_free(backend);
  backends.clear();
  primary = nullptr;
  primary_kind = BackendKind::unknown;
}

// The generic gpu kind and sycl count as well: only unknown, cpu and accel are excluded.
bool gpu_backend_kind(BackendKind kind) {
  return kind != BackendKind::unknown && kind != BackendKind::cpu && kind != BackendKind::accel;
}

const char* backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::cpu: return "cpu";
    case BackendKind::metal: return "metal";
    case BackendKind::vulkan: return "vulkan";
    case BackendKind::cuda: return "cuda";
    case BackendKind::rocm: return "rocm";
    case BackendKind::sycl: return "sycl";
    case BackendKind::accel: return "accel";
    case BackendKind::gpu: return "gpu";
    default: return "unknown";
  }
}

// The device type decides first, and the registry name only tells GPUs apart. Names are matched by
// prefix, so a suffix such as the number in "CUDA0" does no harm. A GPU with an unfamiliar or null
// name is plain gpu.
BackendKind backend_kind_from_device_name(enum ggml_backend_dev_type type, const char* registry_name) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendKind::cpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendKind::accel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (starts_with(registry_name, "MTL") || starts_with(registry_name, "Metal")) return BackendKind::metal;
      if (starts_with(registry_name, "Vulkan")) return BackendKind::vulkan;
      if (starts_with(registry_name, "CUDA")) return BackendKind::cuda;
      if (starts_with(registry_name, "ROCm")) return BackendKind::rocm;
      if (starts_with(registry_name, "SYCL")) return BackendKind::sycl;
      return BackendKind::gpu;
    default: return BackendKind::unknown;
  }
}

BackendKind device_backend_kind(ggml_backend_dev_t device) {
  if (device == nullptr) return BackendKind::unknown;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  return backend_kind_from_device_name(ggml_backend_dev_type(device), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// Two passes put discrete GPUs ahead of integrated ones and keep registry order within each group.
// Types {CPU, IGPU, GPU, ACCEL} give {2, 1}.
std::vector<int> list_gpu_device_indices(const std::vector<enum ggml_backend_dev_type>& types) {
  std::vector<int> out;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == GGML_BACKEND_DEVICE_TYPE_GPU) out.push_back(static_cast<int>(i));
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == GGML_BACKEND_DEVICE_TYPE_IGPU) out.push_back(static_cast<int>(i));
  return out;
}

// Compares addresses without reading through the handle, so select_backends calls it before asking
// the device anything.
bool device_is_registered(ggml_backend_dev_t device) {
  if (device == nullptr) return false;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i)
    if (ggml_backend_dev_get(i) == device) return true;
  return false;
}

// Turns an exception from a device's start-up into null, so that one bad driver does not stop the
// search. An ordinary failure also gives null but is not logged here.
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* tag) {
  const char* name = device_name_or(device, "?");
  try {
    if (env_matches_name("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return ggml_backend_dev_init(device, nullptr);
  } catch (const std::exception& e) {
    log(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name, e.what());
  } catch (...) {
    log(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
  }
  return nullptr;
}

// Tries GPUs in preference order and returns the first that starts, owned by the caller. wanted =
// gpu accepts any kind; another value accepts only that kind. out_kind is written only on success.
ggml_backend_t pick_auto_device(BackendKind wanted, const char* tag, BackendKind& out_kind) {
  std::vector<enum ggml_backend_dev_type> types;
  const size_t n = ggml_backend_dev_count();
  // One entry for each device, CPUs included, so a position in types is also the device's registry
  // index.
  for (size_t i = 0; i < n; ++i) types.push_back(ggml_backend_dev_type(ggml_backend_dev_get(i)));
  for (int index : list_gpu_device_indices(types)) {
    ggml_backend_dev_t device = ggml_backend_dev_get(static_cast<size_t>(index));
    const BackendKind kind = device_backend_kind(device);
    if (wanted != BackendKind::gpu && kind != wanted) continue;
    ggml_backend_t backend = init_device_guarded(device, tag);
    if (backend == nullptr) continue;
    const char* name = device_name_or(device, "?");
    if (kind == BackendKind::metal && lacks_simdgroup_mm(device)) {
      // An automatic choice moves on to the next device and must free this backend first. A caller
      // who asked for Metal by name keeps the device and gets the warning.
      if (wanted == BackendKind::gpu) {
        log(TRANSCRIBE_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", tag, name);
        safe_backend_free(backend);
        continue;
      }
      log(TRANSCRIBE_LOG_WARN,
          "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be incorrect and very slow",
          tag, name);
    }
    log(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", tag, backend_kind_name(kind), name);
    out_kind = kind;
    return backend;
  }
  return nullptr;
}

// Accelerators are optional: one that fails to start is left out and the selection goes on.
void add_accel_backends(std::vector<ggml_backend_t>& backends, const char* tag) {
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t backend = init_device_guarded(device, tag);
    if (backend == nullptr) continue;
    log(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", tag, device_name_or(device, "?"));
    backends.push_back(backend);
  }
}

// A given device is checked against the request and used alone as the primary; without one, the
// request picks. On an error out may be partly filled, and its destructor or the next reset()
// frees that.
int select_backends(int request, ggml_backend_dev_t device, const char* tag, BackendSet& out) {
  out.reset();
  // An invalid request is recorded as 0 here but still refused below, on both paths.
  out.request = valid_request(request) ? request : 0;

  if (device != nullptr) {
    if (!valid_request(request)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", tag, request);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (!device_is_registered(device)) {
      log(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", tag);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const char* name = device_name_or(device, "?");
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      log(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag, name);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const BackendKind kind = device_backend_kind(device);
    // Request 0 takes the device whatever its kind. SYCL and generic GPU devices pass only that
    // way, since no request number maps to them.
    if (request != 0 && kind_for_request(request) != kind) {
      log(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", tag,
          backend_kind_name(kind), backend_kind_name(kind_for_request(request)));
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = init_device_guarded(device, tag);
    if (backend == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", tag, name);
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    log(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", tag, backend_kind_name(kind), name);
    out.primary = backend;
    out.primary_kind = kind;
    if (kind == BackendKind::cpu) {
      // Here the chosen device is itself the CPU backend at the end of the list, so no second one
      // is made.
      if (request == 4) add_accel_backends(out.backends, tag);
      out.backends.push_back(backend);
      return 0;
    }
    if (kind == BackendKind::metal && lacks_simdgroup_mm(device)) {
      log(TRANSCRIBE_LOG_WARN,
          "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be incorrect and very slow",
          tag, name);
    }
    out.backends.push_back(backend);
    return finish_with_cpu(tag, out);
  }

  switch (request) {
    case 0: {
      BackendKind kind = BackendKind::unknown;
      // No usable GPU is not an error for request 0: primary stays null and the CPU takes its
      // place below.
      if (ggml_backend_t gpu = pick_auto_device(BackendKind::gpu, tag, kind)) {
        out.primary = gpu;
        out.primary_kind = kind;
        out.backends.push_back(gpu);
      }
      add_accel_backends(out.backends, tag);
      ggml_backend_t cpu = init_cpu_backend();
      if (cpu == nullptr) {
        log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      if (out.primary == nullptr) {
        out.primary = cpu;
        out.primary_kind = BackendKind::cpu;
      }
      out.backends.push_back(cpu);
      return 0;
    }
    case 1:
    case 4: {
      ggml_backend_t cpu = init_cpu_backend();
      if (cpu == nullptr) {
        log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      log(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", tag, request == 1 ? "strict" : "with accel");
      out.primary = cpu;
      out.primary_kind = BackendKind::cpu;
      // The accelerators go into the list ahead of the CPU even though the CPU is the primary, so
      // the primary is not always backends[0].
      if (request == 4) add_accel_backends(out.backends, tag);
      out.backends.push_back(cpu);
      return 0;
    }
    case 2:
    case 3:
    case 5:
    case 6: {
      const BackendKind wanted = kind_for_request(request);
      BackendKind kind = BackendKind::unknown;
      ggml_backend_t gpu = pick_auto_device(wanted, tag, kind);
      // An explicit GPU request does not fall back to the CPU; it fails when no device of that
      // kind starts.
      if (gpu == nullptr) {
        log(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", tag, backend_kind_name(wanted));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      out.primary = gpu;
      out.primary_kind = kind;
      out.backends.push_back(gpu);
      return finish_with_cpu(tag, out);
    }
    default:
      log(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", tag, request);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
}

transcribe_status compute_status(ggml_status status) {
  switch (status) {
    case GGML_STATUS_SUCCESS: return TRANSCRIBE_STATUS_OK;
    case GGML_STATUS_ALLOC_FAILED: return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    case GGML_STATUS_ABORTED: return TRANSCRIBE_STATUS_ABORTED;
    case GGML_STATUS_FAILED: return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  // Reached only for a value outside the four named ones.
  return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

// data must hold ggml_nbytes(tensor) bytes, and the tensor must already have a buffer.
void set_tensor(ggml_tensor* tensor, const void* data) { ggml_backend_tensor_set(tensor, data, 0, ggml_nbytes(tensor)); }

// True when the CPU can read the tensor's data pointer directly; a tensor not yet allocated gives
// false.
bool on_host(const ggml_tensor* tensor) {
  return tensor != nullptr && tensor->buffer != nullptr && ggml_backend_buffer_is_host(tensor->buffer);
}

// code receives the raw ggml status even on success; compute_status() maps such a status to the
// public one.
bool compute_graph(transcribe_session& session, ggml_cgraph* graph, int& code) {
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, graph);
  code = static_cast<int>(status);
  return status == GGML_STATUS_SUCCESS;
}

// Asks for each node whether at least one of the scheduler's backends can compute it. The
// allocators below call it before handing the graph over, so an impossible operation becomes a
// logged error that names the node and its types.
bool graph_supported(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag) {
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0, n = ggml_graph_n_nodes(graph); i < n; ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    bool supported = false;
    for (int b = 0; b < n_backends && !supported; ++b) {
      supported = ggml_backend_supports_op(ggml_backend_sched_get_backend(sched, b), node);
    }
    if (!supported) {
      log(TRANSCRIBE_LOG_ERROR, "%s: no backend can compute %s \"%s\" (%s from %s, %s)", tag, ggml_op_desc(node),
          node->name, ggml_type_name(node->type), node->src[0] != nullptr ? ggml_type_name(node->src[0]->type) : "-",
          node->src[1] != nullptr ? ggml_type_name(node->src[1]->type) : "-");
      return false;
    }
  }
  return true;
}

void safe_backend_free(ggml_backend_t backend) {
  if (backend == nullptr) return;
  contained_teardown("ggml_backend_free", [&] { ggml_backend_free(backend); });
  // The threads go after the backend that computes on them, and also when the free threw, because
  // the exception stops in contained_teardown.
  release_thread_pool(backend);
}

void safe_backend_buffer_free(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr) return;
  contained_teardown("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

// The scheduler refers to its backends, so it has to be freed before they are.
void safe_backend_sched_free(ggml_backend_sched_t sched) {
  if (sched == nullptr) return;
  contained_teardown("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

namespace {

constexpr const char* kSplitAdvice =
    "out of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).";

}  // namespace

// Works on a copy of the list, so the shared set keeps its own CPU backend while the session
// computes on a separate one. That one is created at first need, stored in the session and reused.
ggml_backend_sched_t new_session_sched(transcribe_session& s, const BackendSet& backends, int nodes) {
  std::vector<ggml_backend_t> list = backends.backends;
  for (ggml_backend_t& backend : list) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr || ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
    if (s.cpu_backend == nullptr) s.cpu_backend = init_cpu_backend();
    if (s.cpu_backend == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "session: failed to initialize CPU backend");
      return nullptr;
    }
    backend = s.cpu_backend;
  }
  if (list.empty()) return nullptr;
  // Earlier backends have priority in the scheduler. The null takes each backend's default buffer
  // type, false turns parallel copies off, and true lets operations be offloaded.
  return ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), nodes, false, true);
}

// Frees the previous context, so tensors and graphs built in it must no longer be used.
transcribe_status reset_compute_context(transcribe_session& s, size_t mib) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  // The shift turns MiB into bytes: 16 becomes 16777216. With no_alloc set, this room is for
  // tensor and graph headers only.
  ggml_init_params p{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx != nullptr ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// nodes counts only when the scheduler is created, so the first call's value must also cover the
// later graphs of the session. A null oom_message changes the result as well: a failed allocation
// then gives the load error, unlogged.
transcribe_status alloc_graph(transcribe_session& s, const BackendSet& backends, ggml_cgraph* graph, int nodes,
                              const char* tag, const char* oom_message) {
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, backends, nodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s run: ggml_backend_sched_new failed", tag);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  const std::string where = std::string(tag) + " run";
  if (!graph_supported(s.sched, graph, where.c_str())) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Drops the previous graph's allocation, which the scheduler needs before it takes a new graph.
  // Results of the earlier graph must have been read by now.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    if (oom_message == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    log(TRANSCRIBE_LOG_ERROR, "%s", oom_message);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Like reset_compute_context, but sized in bytes, and a failure is reported as out of memory with
// the advice to split the audio.
transcribe_status new_run_context(transcribe_session& s, size_t bytes, const char* tag) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params ip{bytes, nullptr, true};
  s.compute_ctx = ggml_init(ip);
  if (s.compute_ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s run: compute context allocation failed \xE2\x80\x94 %s", tag, kSplitAdvice);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Takes the same steps as alloc_graph with other results: an unsupported node is a backend error,
// and a missing scheduler or failed allocation is out of memory.
transcribe_status alloc_run_graph(transcribe_session& s, const BackendSet& backends, ggml_cgraph* graph, int nodes,
                                  const char* tag) {
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, backends, nodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s run: scheduler allocation failed \xE2\x80\x94 %s", tag, kSplitAdvice);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  const std::string where = std::string(tag) + " run";
  if (!graph_supported(s.sched, graph, where.c_str())) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    log(TRANSCRIBE_LOG_ERROR, "%s run: encoder graph allocation failed \xE2\x80\x94 %s", tag, kSplitAdvice);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Here where goes into the log as given, with no " run" added. A failed allocation is out of
// memory with or without alloc_message, which only decides whether a line is logged.
transcribe_status sched_alloc_graph(transcribe_session& s, const BackendSet& backends, ggml_cgraph* graph,
                                    int nodes, const char* where, const char* alloc_message) {
  if (s.sched == nullptr) {
    s.sched = new_session_sched(s, backends, nodes);
    if (s.sched == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_sched_new failed", where);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  if (!graph_supported(s.sched, graph, where)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) {
    if (alloc_message != nullptr) log(TRANSCRIBE_LOG_ERROR, "%s", alloc_message);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
