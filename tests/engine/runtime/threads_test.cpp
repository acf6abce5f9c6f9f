// Thread counts, the work-sharing loop and the batch helpers.
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/session.h"
#include "ggml-alloc.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "tests/engine/support/toy_family.h"
#include "tests/support/fixtures.h"
#include "tests/support/process_threads.h"

namespace engine_runtime_threads_test {
namespace {

using vorsaline::testing::process_threads;

TEST(Threads, ResolveAndBackendCounts) {
  const int hw = transcribe::hardware_threads();
  EXPECT_EQ(transcribe::resolve_n_threads(0), hw);
  EXPECT_EQ(transcribe::resolve_n_threads(-4), hw);
  EXPECT_EQ(transcribe::resolve_n_threads(hw + 5), hw);
  if (hw > 3) {
    EXPECT_EQ(transcribe::resolve_n_threads(3), 3);
  }
  const int by_default = transcribe::set_backend_n_threads(nullptr, 0);
  EXPECT_GE(by_default, 1);
  EXPECT_LE(by_default, std::min(8, hw));
  EXPECT_EQ(transcribe::set_backend_n_threads(nullptr, 3), 3);

  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 16, false, false);
  EXPECT_EQ(transcribe::set_backend_n_threads(sched, 2), 2);
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

// The counts follow the CPUs the process may use, and the default leaves out those that something
// else keeps busy.
TEST(Threads, CountsFollowTheAffinityMaskAndTheLoad) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) >= 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++taken;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(transcribe::hardware_threads(), 2);
    EXPECT_EQ(transcribe::resolve_n_threads(8), 2);
    const int by_default = transcribe::default_n_threads();
    EXPECT_GE(by_default, 1);
    EXPECT_LE(by_default, 2);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  EXPECT_GE(transcribe::other_runnable_tasks(), 1);  // the spinner is always ready to run
  stop = true;
  spinner.join();
}

// Confined to one CPU, a thread spinning on it is load there: the default is one thread, and the
// count came from the tasks on that CPU, not from the whole machine's.
TEST(Threads, AConfinedProcessCountsTheTasksOnItsOwnCpus) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU: the process cannot be confined to fewer";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  // The spinner shares the CPU with this thread, so it is seen there as running or ready.
  EXPECT_GE(transcribe::other_runnable_tasks(), 1);
  EXPECT_EQ(transcribe::default_n_threads(), 1);
  stop = true;
  spinner.join();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(Threads, TaskStatLines) {
  // 34 fields between the state and the CPU, which is the 39th.
  std::string between;
  for (int i = 1; i <= 35; ++i) between += " " + std::to_string(i);
  struct Case {
    std::string line;
    bool ok;
    char state;
    int cpu;
  };
  const std::vector<Case> cases = {
      {"41 (bash) R" + between + " 7 0 0", true, 'R', 7},
      {"42 (a) b (c) S" + between + " 11 0", true, 'S', 11},  // a name with parentheses and spaces
      {"43 ((x)) R" + between + " 0", true, 'R', 0},
      {"44 (short) R 1 2 3", false, 0, 0},  // cut before the CPU
      {"45 (bad) RR" + between + " 3", false, 0, 0},  // a state of two letters
      {"46 (bad) R" + between + " x3", false, 0, 0},  // a CPU that is no number
      {"47 no name R" + between + " 3", false, 0, 0},
  };
  for (const Case& c : cases) {
    char state = 0;
    int cpu = -1;
    ASSERT_EQ(transcribe::task_stat_state(c.line, state, cpu), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(state, c.state) << c.line;
    EXPECT_EQ(cpu, c.cpu) << c.line;
  }
}

TEST(Threads, ParallelForCoversEveryItemOnBoundedThreads) {
  for (const int n_items : {0, 1, 5, 100}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n_items));
    std::mutex m;
    std::set<std::thread::id> threads;
    EXPECT_TRUE(transcribe::parallel_for(n_items, 16, [&](int i) {
      hits[static_cast<size_t>(i)].fetch_add(1);
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      return true;
    }));
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_LE(static_cast<int>(threads.size()), std::max(1, std::min(16, n_items)));
    if (n_items == 1) {
      EXPECT_EQ(*threads.begin(), std::this_thread::get_id());
    }
  }
  std::atomic<int> calls{0};
  EXPECT_FALSE(transcribe::parallel_for(10, 3, [&](int i) {
    calls.fetch_add(1);
    return i != 7;
  }));
  EXPECT_EQ(calls.load(), 10);
}

// Many runs back to back on the same helpers: each covers its items once, on at most n threads,
// the next never starts before the last is done, and the helpers end with the object.
TEST(Threads, HostWorkersRunEveryItemOnceRunAfterRun) {
  const int before = process_threads();
  {
    transcribe::HostWorkers workers(4);
    EXPECT_EQ(workers.n_threads(), 4);
    EXPECT_EQ(process_threads(), before + 3);
    std::vector<std::atomic<int>> hits(64);
    std::atomic<int> running{0}, most{0};
    for (int run = 0; run < 2000; ++run) {
      const int n_items = 1 + run % 64;
      workers.run(n_items, [&](int i) {
        const int now = running.fetch_add(1) + 1;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        hits[static_cast<size_t>(i)].fetch_add(1);
        running.fetch_sub(1);
      });
      for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(hits[static_cast<size_t>(i)].exchange(0), i < n_items ? 1 : 0) << "run " << run << " item " << i;
      }
    }
    EXPECT_LE(most.load(), 4);
    workers.run(0, [&](int) { ADD_FAILURE() << "no items, no calls"; });
  }
  EXPECT_EQ(process_threads(), before);
  transcribe::HostWorkers alone(1);
  std::set<std::thread::id> threads;
  alone.run(5, [&](int) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A product on the CPU backend: one small graph.
struct SmallGraph {
  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* y = nullptr;
  SmallGraph() {
    ggml_init_params p{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(p);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 8);
    y = ggml_mul_mat(ctx, a, b);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    const std::vector<float> ones(64 * 64, 1.0f);
    ggml_backend_tensor_set(a, ones.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, ones.data(), 0, ggml_nbytes(b));
  }
  ~SmallGraph() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    transcribe::safe_backend_free(cpu);
  }
  // Computes with n threads; the first result, 64 when it computed.
  float compute(int n) {
    transcribe::set_n_threads(cpu, n);
    if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) return -1;
    float first = 0;
    ggml_backend_tensor_get(y, &first, 0, sizeof first);
    return first;
  }
};

TEST(Threads, AScopeKeepsOnePoolForItsGraphsAndNoWorkerOutlivesIt) {
  SmallGraph g;
  const int before = process_threads();
  const int pool = std::max(4, std::min(8, transcribe::hardware_threads()));
  {
    const transcribe::ThreadPoolScope call;
    {
      const transcribe::ThreadPoolScope nested;
      EXPECT_EQ(g.compute(4), 64.0f);
      EXPECT_EQ(g.compute(2), 64.0f);
      EXPECT_EQ(process_threads(before + pool - 1), before + pool - 1);  // the same workers for both graphs
    }
    EXPECT_EQ(process_threads(before + pool - 1), before + pool - 1);  // the outer scope keeps them
    EXPECT_EQ(g.compute(pool + 2), 64.0f);         // more than the pool holds: a larger one
    EXPECT_EQ(process_threads(before + pool + 1), before + pool + 1);
  }
  EXPECT_EQ(process_threads(before), before);
  // Outside a scope ggml starts and joins its workers for the graph: none are left either.
  EXPECT_EQ(g.compute(4), 64.0f);
  EXPECT_EQ(process_threads(before), before);
  {
    // A backend freed inside the scope takes its pool with it.
    const transcribe::ThreadPoolScope call;
    SmallGraph other;
    EXPECT_EQ(other.compute(3), 64.0f);
  }
  EXPECT_EQ(process_threads(before), before);
}

// A scope that keeps its pools leaves them for the next one that keeps them, which adds none; a
// call's own scope in between makes and ends a pool of its own; clear() ends the kept workers.
TEST(Threads, KeptPoolsOutliveTheirScopeUntilCleared) {
  SmallGraph g;
  const int before = process_threads();
  const int workers = std::max(3, std::min(8, transcribe::hardware_threads())) - 1;
  transcribe::ThreadPools keep;
  for (int feed = 0; feed < 3; ++feed) {
    const transcribe::ThreadPoolScope call(&keep);
    EXPECT_EQ(g.compute(3), 64.0f);
    EXPECT_EQ(process_threads(before + workers), before + workers) << feed;
  }
  {
    const transcribe::ThreadPoolScope call;
    EXPECT_EQ(g.compute(3), 64.0f);
    EXPECT_EQ(process_threads(before + 2 * workers), before + 2 * workers);
  }
  EXPECT_EQ(process_threads(before + workers), before + workers);
  {
    const transcribe::ThreadPoolScope call(&keep);
    EXPECT_EQ(g.compute(3), 64.0f);  // on the kept pool again
  }
  keep.clear();
  EXPECT_EQ(process_threads(before), before);
}

// A session's runs share its pool: the second run adds no worker, and they go with the session.
TEST(Threads, ASessionKeepsItsRunsWorkersUntilItIsFreed) {
  transcribe_model* model = nullptr;
  ASSERT_EQ(engine_test::load_toy(vorsaline::testing::fixture_path("engine/toy.gguf").string(), &model), 0);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 4;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0);
  const std::vector<float> samples = engine_test::frames_for({1, 0, 2});
  const int before = process_threads();
  const int workers = std::max(4, std::min(8, transcribe::hardware_threads())) - 1;
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(transcribe_run(session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
    EXPECT_STREQ(transcribe_full_text(session), "hello world");
    EXPECT_EQ(process_threads(before + workers), before + workers) << "after run " << run;
  }
  transcribe_session_free(session);
  EXPECT_EQ(process_threads(before), before);
  transcribe_model_free(model);
}

TEST(Batch, PackingAndMasks) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};                      // 2 channels x 3 frames
  const std::vector<float> b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};         // 2 channels x 5 frames
  std::vector<float> out;
  transcribe::pack_batch_features(out, {a.data(), b.data()}, {3, 5}, 2, 5);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  transcribe::pack_batch_features(out, {}, {}, 2, 5);
  EXPECT_TRUE(out.empty());

  ggml_backend_t cpu = transcribe::init_cpu_backend();
  ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* bias = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
  ggml_tensor* valid = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  transcribe::upload_batch_attn_bias(bias, {2, 4}, 4, 2);
  transcribe::upload_batch_valid_mask(valid, {2, 4}, 4, 2);
  transcribe::upload_batch_valid_mask(nullptr, {2, 4}, 4, 2);
  std::vector<float> got(8);
  ggml_backend_tensor_get(bias, got.data(), 0, 32);
  EXPECT_EQ(got, (std::vector<float>{0, 0, -1e30f, -1e30f, 0, 0, 0, 0}));
  ggml_backend_tensor_get(valid, got.data(), 0, 32);
  EXPECT_EQ(got, (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1}));
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST(Batch, CollectResultsSnapshotsEachUtteranceAndStopsOnAbort) {
  engine_test::ToySession s;
  const std::vector<float> input = {10, 11, 20, 21, 30, 31};
  std::vector<float> seen;
  auto per_item = [&](int i, const float* in) {
    seen.push_back(in[0]);
    s.text = "utterance " + std::to_string(i);
    s.decode_us = 5 * i;
    s.result_valid = true;
    return i == 1 ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
  };
  ASSERT_EQ(transcribe::collect_batch_results(s, 3, input.data(), 2, 900, 300, per_item), 0);
  EXPECT_EQ(seen, (std::vector<float>{10, 20, 30}));
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[1].text, "utterance 1");
  EXPECT_EQ(s.batch_results[1].status, 18);
  EXPECT_EQ(s.batch_results[2].frontend_us, 100);
  EXPECT_EQ(s.batch_results[2].encode_us, 300);
  EXPECT_EQ(s.batch_results[2].decode_us, 10);

  static int polls = 0;
  polls = 0;
  s.batch_results.clear();
  s.abort_callback = [](void*) { return ++polls > 1 ? 1 : 0; };
  EXPECT_EQ(transcribe::collect_batch_results(s, 3, input.data(), 2, 0, 0, per_item), 13);
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(s.batch_results.size(), 1u);
}

}  // namespace
}  // namespace engine_runtime_threads_test
