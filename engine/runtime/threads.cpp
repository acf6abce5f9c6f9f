#include "runtime/threads.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/session.h"

namespace transcribe {

int hardware_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

int resolve_n_threads(int n) {
  const int hw = hardware_threads();
  return n >= 1 && n < hw ? n : hw;
}

int set_backend_n_threads(ggml_backend_sched_t sched, int n) {
  const int count = n >= 1 ? n : std::min(8, hardware_threads());
  if (sched == nullptr) return count;
  using SetThreads = void (*)(ggml_backend_t, int);
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n_backends; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (reg == nullptr) continue;
    auto fn = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(backend, count);
  }
  return count;
}

bool parallel_for(int n_items, int n_threads, const std::function<bool(int)>& fn) {
  if (n_items < 1) return true;
  if (n_threads < 1) n_threads = hardware_threads();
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
  for (int w = 1; w < workers; ++w) threads.emplace_back(loop);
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
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
      session.aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    session.clear_result();
    const transcribe_status status = per_item(i, input_base + static_cast<int64_t>(i) * input_stride);
    RunResult result = session.snapshot_result(status);
    result.frontend_us = first_stage_total_us / divisor;
    result.encode_us = second_stage_total_us / divisor;
    session.batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
