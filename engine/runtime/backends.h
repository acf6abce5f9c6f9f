#pragma once
// Turns a backend request (and an optional device) into the backends a model's graphs run on: one
// primary that holds the weights, accelerator backends, and always a CPU backend last. Creation and
// teardown are guarded so that no exception from the tensor library escapes.
#include <filesystem>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

enum class BackendKind : int { unknown = 0, cpu, metal, vulkan, cuda, rocm, sycl, accel, gpu };

struct BackendSet {
  int request = 0;
  ggml_backend_t primary = nullptr;
  BackendKind primary_kind = BackendKind::unknown;
  std::vector<ggml_backend_t> backends;  // owned; the primary among them

  BackendSet() = default;
  BackendSet(const BackendSet&) = delete;
  BackendSet& operator=(const BackendSet&) = delete;
  ~BackendSet();
  // Frees every backend and empties the set.
  void reset();
};

// A build of ggml's CPU backend beside the running program, with the score its own test of this CPU
// gives it (0: it cannot run here).
struct CpuBackendModule {
  std::filesystem::path path;
  int score = 0;
};
std::vector<CpuBackendModule> cpu_backend_modules();

// Loads, once, the CPU backend module that suits this CPU best: of the ggml-cpu modules beside the
// running program, the one whose own test of the CPU scores highest. Nothing happens when a CPU
// backend is registered already (linked in, or loaded by the caller).
void load_cpu_backend();
// A CPU backend by device type (the module loaded first), outside the fault-injection guard of
// init_device_guarded; null when none can be made.
ggml_backend_t init_cpu_backend();
// The CPU backend's variant ("icelake"), named after the module it came from; empty when the
// backend is linked into the program.
const std::string& cpu_backend_variant();

const char* backend_kind_name(BackendKind kind);
// Whether a primary backend of this kind takes the encoder-decoder families' GPU paths (fixed-shape
// step graphs, batched decoding): every kind but unknown, the CPU and the accelerators.
bool gpu_backend_kind(BackendKind kind);
BackendKind backend_kind_from_device_name(enum ggml_backend_dev_type type, const char* registry_name);
BackendKind device_backend_kind(ggml_backend_dev_t device);
std::vector<int> list_gpu_device_indices(const std::vector<enum ggml_backend_dev_type>& types);
bool device_is_registered(ggml_backend_dev_t device);

ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* tag);
ggml_backend_t pick_auto_device(BackendKind wanted, const char* tag, BackendKind& out_kind);
void add_accel_backends(std::vector<ggml_backend_t>& backends, const char* tag);
int select_backends(int request, ggml_backend_dev_t device, const char* tag, BackendSet& out);

// The status of a graph computation that did not succeed: out of memory when its buffers could
// not be allocated, aborted when ggml's abort callback stopped it, a backend error otherwise.
transcribe_status compute_status(ggml_status status);

// Copies a tensor's whole payload from host memory into its backend memory.
void set_tensor(ggml_tensor* tensor, const void* data);

// Whether a tensor lies in host memory: for weights, that the CPU computes with them, so the CPU's
// own kernels may take the nodes that read them.
bool on_host(const ggml_tensor* tensor);

// Computes the graph on the session's scheduler: true when it succeeded; ggml's status in `code`.
bool compute_graph(transcribe_session& session, ggml_cgraph* graph, int& code);

// Whether some backend of the scheduler can compute every node of the graph; the scheduler aborts
// the process on a node none of them supports, so a graph is checked before it is allocated. The
// first such node is logged under the tag.
bool graph_supported(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag);

// Frees the session's compute context and makes a metadata-only one of `mib` MiB: 0, or 4 when it
// cannot be had.
transcribe_status reset_compute_context(transcribe_session& session, size_t mib);
// The session's scheduler (made over the backends when it has none), reset, with the graph
// allocated, for the families that word their allocation failures themselves: 0; 4 when the
// scheduler cannot be made ("<tag> run: ggml_backend_sched_new failed") or no backend computes a
// node; when the graph cannot be allocated, 7 with `oom_message` logged, or 4 without one.
transcribe_status alloc_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph, int nodes,
                              const char* tag, const char* oom_message);

// The steps every encoder run takes before its graph computes, each logging "<tag> run: ... — out
// of memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms)."
// when it fails. A fresh metadata-only compute context of `bytes` for the session: 0 or 7.
transcribe_status new_run_context(transcribe_session& session, size_t bytes, const char* tag);
// The session's scheduler (made over the backends when it has none: `nodes` graph nodes, no
// parallel copies, operations offloaded), reset, with the graph allocated: 0, 7, or 8 when no
// backend can compute one of the graph's nodes.
transcribe_status alloc_run_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                  int nodes, const char* tag);

// The same for the encoder-decoder families, whose graph failures are model errors: the scheduler
// made when the session has none ("<where>: ggml_backend_sched_new failed" and 4), 4 when no
// backend computes one of the graph's nodes, 7 when the graph cannot be allocated (with
// `alloc_message` logged when given).
transcribe_status sched_alloc_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                    int nodes, const char* where, const char* alloc_message);

// A scheduler of `nodes` graph nodes (no parallel copies, operations offloaded) for one session
// over the model's backends, its CPU backend replaced by the session's own, made on first use. A
// CPU backend keeps its thread count, worker pool and work buffer in itself: sessions of one model
// computing on the model's at once took each other's pools (one waited for ever on a pool another
// had paused) and grew the work buffer under each other's graphs. Null when either cannot be made.
ggml_backend_sched_t new_session_sched(transcribe_session& session, const BackendSet& backends, int nodes);

void safe_backend_free(ggml_backend_t backend);
void safe_backend_buffer_free(ggml_backend_buffer_t buffer);
void safe_backend_sched_free(ggml_backend_sched_t sched);

}  // namespace transcribe
