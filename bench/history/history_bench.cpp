// The history at 100,000 entries: adding them, saving one more take, and listing pages. The
// history page's query (newest 50, or 50 older than a cursor) should stay well under 20 ms.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/commands/history.h"
#include "src/managers/history.h"

namespace vorsaline {
namespace {

namespace fs = std::filesystem;
constexpr int kEntries = 100'000;

// Accepts each update and reports success, so notification work adds almost nothing to the
// timings.
class NoEvents final : public HistoryEvents {
 public:
  Status emit_history_update(const HistoryUpdatePayload&) override { return {}; }
};

// Keeps the settings in memory. Benchmarks change the retention rule by assigning `value`
// directly, and get_settings returns a copy of whatever it holds at that moment.
class FixedSettings final : public HistorySettingsStore {
 public:
  HistorySettings get_settings() override { return value; }
  void write_settings(const HistorySettings& s) override { value = s; }
  HistorySettings value;
};

void write_recording(const fs::path& path) {
  // One second of 16 kHz mono 16-bit silence.
  std::string header("RIFF\x24\x7d\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\x7d\0\0", 44);
  // 32,000 zero bytes are 16,000 samples of two bytes each. The explicit length of 44 above keeps
  // the header's embedded zeros, where a plain C string would end at the first one.
  std::ofstream(path, std::ios::binary) << header << std::string(32000, '\0');
}

// Inserts straight into the table through its own connection, bypassing save_entry. Row i gets the
// timestamp first_timestamp + i and a file name built from it. The first failing step ends the
// call before COMMIT.
Status add_entries(const HistoryManager& m, int count, std::int64_t first_timestamp) {
  auto db = m.get_connection();
  if (!db) return fail(db.error());
  // Groups all the inserts into one commit; without it each row would be a transaction of its own.
  if (auto st = db->exec("BEGIN"); !st) return st;
  auto stmt = db->prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, post_process_requested, cancelled, target_app_name, "
      "target_app_bundle_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!stmt) return fail(stmt.error());
  std::string text =
      "This is a typical dictated take of a couple of sentences, long enough to look like what people say "
      "to their computer when they write an email or a note.";
  for (int i = 0; i < count; ++i) {
    std::int64_t ts = first_timestamp + i;
    // Rows 0, 3, 6 and so on carry processed text and the others null, so listings read both
    // kinds.
    std::optional<std::string> processed = i % 3 == 0 ? std::optional<std::string>(text) : std::nullopt;
    std::optional<std::string> app = std::string("Text Editor");
    // The statement is prepared once and reset before each reuse. Every 50th row is marked saved,
    // 2,000 of 100,000.
    if (!stmt->reset() || !stmt->bind(1, std::string_view(fmt::format("vorsaline-{}.wav", ts))) ||
        !stmt->bind(2, ts) || !stmt->bind(3, i % 50 == 0) || !stmt->bind(4, std::string_view(history_title(ts))) ||
        !stmt->bind(5, std::string_view(text)) || !stmt->bind(6, processed) || !stmt->bind(7, std::optional<std::string>()) ||
        !stmt->bind(8, false) || !stmt->bind(9, false) || !stmt->bind(10, app) ||
        !stmt->bind(11, std::optional<std::string>("org.gnome.TextEditor")))
      return fail(db->error_text());
    if (auto st = stmt->run(); !st) return st;
  }
  return db->exec("COMMIT");
}

// One history of kEntries rows shared by the listing benchmarks, with recordings for the newest.
struct Shared {
  Shared() {
    char tmpl[] = "/tmp/vorsaline-history-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    // Set before the manager is created, so that no age rule applies while the table is filled and
    // listed.
    settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::never;
    auto m = HistoryManager::create(root, events, settings);
    if (!m) {
      fmt::print(stderr, "cannot create the history: {}\n", m.error());
      std::exit(1);
    }
    manager.emplace(std::move(*m));
    if (auto st = add_entries(*manager, kEntries, kStart); !st) {
      fmt::print(stderr, "cannot fill the history: {}\n", st.error());
      std::exit(1);
    }
    // Covers rows 99,800 to 99,999. The names must match the file_name values add_entries stored,
    // so that the newest pages refer to recordings that exist.
    for (int i = kEntries - 200; i < kEntries; ++i)
      write_recording(manager->recordings_dir() / fmt::format("vorsaline-{}.wav", kStart + i));
  }
  ~Shared() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
  // Recent takes, so that the default age rule keeps every one of them.
  static inline const std::int64_t kStart =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      kEntries - 3600;
  fs::path root;
  NoEvents events;
  FixedSettings settings;
  // Declared last, so it is destroyed before the events and settings handed to create. It is
  // optional because create can fail and runs in the constructor's body.
  std::optional<HistoryManager> manager;
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so filling the
// table is not measured. Changes one benchmark makes remain for the next.
Shared& shared() {
  static Shared s;
  return s;
}

void BM_AddEntriesInOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/vorsaline-history-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    NoEvents events;
    FixedSettings settings;
    auto m = HistoryManager::create(root, events, settings);
    state.ResumeTiming();
    // The timed part covers opening the connection, preparing, inserting and committing; creating
    // and deleting the directory happen while the timer is paused.
    if (!m || !add_entries(*m, kEntries, Shared::kStart)) state.SkipWithError("insert failed");
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
// Fixed at two iterations, since each one fills a whole new database.
BENCHMARK(BM_AddEntriesInOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(2);

// One take saved into a full history, with the default age rule scanning it.
void BM_SaveEntryAtFullHistory(benchmark::State& state) {
  auto& s = shared();
  // The oldest row is about 103,600 seconds old, roughly 29 hours, far inside three months, so the
  // rule finds nothing expired.
  s.settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::months3;
  for (auto _ : state) {
    auto e = s.manager->save_entry("vorsaline-new.wav", "A new take.", false, std::nullopt, std::nullopt, false,
                                   std::nullopt);
    if (!e) state.SkipWithError(e.error().c_str());
  }
  // Puts back the rule the listing benchmarks expect from the shared history.
  s.settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::never;
}
BENCHMARK(BM_SaveEntryAtFullHistory)->Unit(benchmark::kMillisecond);

void BM_ListNewestPage(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    auto page = commands::get_history_entries(*s.manager, std::nullopt, 50);
    // A short page would look fast, so anything but 50 rows counts as a failure.
    if (!page || page->entries.size() != 50) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListNewestPage)->Unit(benchmark::kMillisecond);

void BM_ListOlderPageByCursor(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    // The cursor is 50,000, halfway through the rows, so the page comes from deep in the table
    // instead of its newest end.
    auto page = commands::get_history_entries(*s.manager, std::int64_t{kEntries / 2}, 50);
    if (!page || page->entries.size() != 50) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListOlderPageByCursor)->Unit(benchmark::kMillisecond);

void BM_ListEverything(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    // Neither cursor nor limit is given. Only success is checked, because the row count depends on
    // the saves made before.
    auto page = commands::get_history_entries(*s.manager, std::nullopt, std::nullopt);
    if (!page) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListEverything)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorsaline

BENCHMARK_MAIN();
