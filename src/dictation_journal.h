#pragma once
// The dictation journal: the take being dictated is kept on disk while it happens, so nothing said
// is lost when the microphone drops out, the user quits, the process dies or the power goes. Per
// take a WAV file that a writer thread keeps valid (header sizes refreshed every 500 ms, data
// synced every few refreshes) and a small JSON sidecar that is only ever replaced whole.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/runtime.h"

namespace vorsaline::dictation_journal {

inline constexpr std::string_view kTarget = "keffa_app_lib::dictation_journal";
inline constexpr std::string_view kFolderName = "dictation-journal";
inline constexpr std::string_view kWriterThreadName = "vorsaline-journal";

inline constexpr std::uint32_t kSampleRate = 16000;
// The header sizes are rewritten when a chunk arrives this long after the last rewrite.
inline constexpr std::chrono::milliseconds kHeaderRefresh{500};
// The WAV data is synced to the disk on every this many header rewrites.
inline constexpr unsigned kSyncEveryRefreshes = 4;

// How far a dictation got before it was interrupted.
enum class Stage { recording, transcribing, finishing };
std::string_view stage_name(Stage stage);
std::optional<Stage> parse_stage(std::string_view name);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_id(std::string_view id);

// "{started_at}-{suffix:04}", the suffix the sub-second nanoseconds of elapsed modulo 10000 (0 when
// elapsed is unknown or negative).
std::string make_entry_id(std::int64_t started_at, std::optional<std::chrono::nanoseconds> elapsed);

// One float sample as the journal stores it: clamped to -1..1, × 32767, truncated; NaN as 0.
std::int16_t to_pcm16(float sample);

struct Sidecar {
  std::string id;
  std::int64_t started_at = 0;
  Stage stage = Stage::recording;
  std::optional<std::string> text;

  // Strict: required fields, no field twice, whole integers only; an object in any order with
  // unknown fields ignored, or the four values as an array.
  static Result<Sidecar> parse(std::string_view json);
  static Result<Sidecar> read(const std::filesystem::path& path);
  // Pretty-printed with two spaces, no newline after the closing brace.
  std::string serialize() const;
  // Writes "{id}.json.part" (0600), syncs it, renames it onto final_path and syncs the folder. A
  // failed write leaves no part file.
  static Status write(const std::filesystem::path& final_path, const Sidecar& sidecar);
};

struct RecoveredDictation {
  std::string id;
  std::int64_t started_at = 0;
  Stage stage = Stage::recording;
  std::optional<std::string> text;
  std::optional<std::uint64_t> duration_ms;
  bool has_audio = false;
  // Why the sidecar could not be used (missing, unreadable, damaged, too large), for an entry
  // listed by its audio alone: its id is the WAV file's name, its start the id's seconds (or the
  // file's time) and its stage "recording". The page sees it as `damaged`.
  std::optional<std::string> damage;

  OrderedJson to_json() const;
};

// The length of the audio a WAV file holds, in ms; none when the file or its header cannot be
// read or its sample rate is 0. Data the header claims beyond the file's end is not counted.
std::optional<std::uint64_t> wav_duration_ms(const std::filesystem::path& wav);

struct Samples {
  std::vector<float> samples;
};
struct Finish {};
using WriterMessage = std::variant<Samples, Finish>;
using WriterChannel = Channel<WriterMessage>;

// The writer of one entry: the sending end and the thread, present until joined.
struct JournalWriter {
  std::shared_ptr<WriterChannel> sender;
  std::optional<std::thread> thread;
  std::string id;

  // Sends Finish, waits for the thread, drops the sending end.
  static void finish(JournalWriter& writer);
};

// The writer thread's body: owns wav_fd (already created) and writes every chunk to it; ends on
// Finish or a closed channel with the final sizes in the header. open_error, when set, is why the
// file could not be created: the thread logs it and ends. Header refreshes count from opened_at.
void journal_writer_thread(std::shared_ptr<WriterChannel> receiver, std::filesystem::path wav, int wav_fd,
                           std::optional<std::string> open_error, const Clock& clock, Clock::Monotonic opened_at);

class Journal {
 public:
  // Creates "dictation-journal" in the app data folder (0700), removes the part files of sidecar
  // writes that never finished, and remembers the entries the last run left behind.
  static Result<std::shared_ptr<Journal>> open(const std::filesystem::path& app_data_dir,
                                               const Clock& clock = system_clock());
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the entry of a take; action_began is when the transcribe action began handling the press.
  void begin(Clock::Monotonic action_began);
  // Capture thread: copies the chunk to the writer; dropped when no entry is open.
  void append_samples(std::span<const float> samples);
  // Completes the WAV (joins the writer) and records "transcribing"; the entry stays current.
  void flush_current();
  void set_stage(const std::string& id, Stage stage, std::optional<std::string> text);
  // Closes the current entry and deletes both of its files.
  void finish_current();
  // Takes the current entry out, keeps its files and offers it back in this run.
  std::optional<std::string> take_current();
  // The id of the entry being recorded, if any.
  std::optional<std::string> current_id() const;

  static std::vector<RecoveredDictation> scan_dir(const std::filesystem::path& dir);
  std::vector<RecoveredDictation> list_interrupted();
  Result<std::filesystem::path> find_interrupted(std::string_view id);
  Status discard(std::string_view id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct CurrentEntry {
    JournalWriter writer;
    std::string id;
  };
  Journal(std::filesystem::path dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  std::filesystem::path wav_path(std::string_view id) const;
  std::filesystem::path sidecar_path(std::string_view id) const;
  // Deletes the entry's audio, its sidecar and a part file a sidecar write left.
  void remove_entry(std::string_view id) const;
  Status check_known(std::string_view id);

  std::filesystem::path dir_;
  const Clock& clock_;
  mutable std::mutex current_mutex_;
  std::optional<CurrentEntry> current_;
  std::mutex known_mutex_;
  std::vector<std::string> known_ids_;
};

}  // namespace vorsaline::dictation_journal
