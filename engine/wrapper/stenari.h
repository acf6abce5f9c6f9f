#pragma once
// stenari: the owned, typed layer through which the rest of the program uses the speech engine.
// Handles free themselves, statuses become one error type with readable messages, records become
// plain values, and the engine's log lines go to the program's logger. A model runs one thing at a
// time: every engine call that touches its compute state is serialised by the model's lock.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe.h"

namespace stenari {

struct Segment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0;
  std::string text;
  int32_t speaker = 0;
};

struct Word {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t segment = 0, first_token = 0, n_tokens = 0;
  std::string text;
};

struct Token {
  int32_t id = 0;
  float confidence = 0.0f;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t segment = 0, word = 0;
  std::string text;
};

struct SpeakerSegment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t speaker = 0;
  float confidence = 0.0f;
};

struct Timings {
  float load_ms = 0, frontend_ms = 0, encode_ms = 0, decode_ms = 0;
};

struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> detected_language;  // absent when the engine gave none
  int32_t timestamp_kind = 0;                    // 0..4
  std::vector<Segment> segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  std::vector<SpeakerSegment> speaker_segments;
  Timings timings;
};

struct Capabilities {
  int32_t sample_rate = 0;
  std::vector<std::string> languages;
  int32_t timestamps = 0;  // 0..4
  bool lang_detect = false, translate = false, streaming = false, reserved_flag = false;
  int64_t max_audio_ms = 0;
  std::vector<std::string> translation_targets;
};

struct DeviceInfo {
  std::optional<int> index;  // registry position when enumerated
  transcribe_device* handle = nullptr;
  std::string name, description, backend;
  std::optional<std::string> device_id;
  uint64_t memory_total = 0, memory_free = 0;
  int32_t type = 0;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator, 4 unknown
};

enum class Backend { automatic, cpu, cpu_with_accelerators, metal, vulkan, cuda, rocm };

// Options of a Whisper run; each one set overrides the family's default.
struct WhisperOptions {
  std::optional<std::string> initial_prompt;
  std::optional<std::vector<int32_t>> prompt_tokens;
  std::optional<int32_t> prompt_condition;  // TRANSCRIBE_WHISPER_PROMPT_*
  std::optional<bool> condition_on_prev_tokens;
  std::optional<int32_t> max_prompt_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_increment;
  std::optional<float> compression_ratio_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> no_speech_threshold;
  std::optional<uint32_t> seed;
  std::optional<float> max_initial_timestamp;
};

struct RunParams {
  int32_t task = 0;  // 0 transcribe, 1 translate
  int32_t timestamps = TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT;
  int32_t pnc = 0, itn = 0, diarize = 0;  // 0 model default, 1 off, 2 on
  bool keep_special_tokens = false;
  int32_t spec_tokens = -1;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::optional<WhisperOptions> whisper;  // the run extension of Whisper models
};

enum class ErrorKind {
  invalid_argument,
  not_implemented,
  file_not_found,
  model_load,
  out_of_memory,
  backend,
  unsupported,
  struct_size,
  input_too_long,
  aborted,
  truncated,
  version_mismatch,
  interior_nul,
  busy,
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  std::optional<Transcript> partial;  // aborted and truncated runs carry what was produced

  // The kind's prefix followed by the message.
  std::string display() const;
  // The error for an engine status: "{context}: {text} (status {code})".
  static Error from_status(transcribe_status status, std::string_view context);
};

template <typename T>
using Result = std::expected<T, Error>;

ErrorKind kind_for_status(transcribe_status status);

namespace version {
inline constexpr const char* kExpected = "0.2.3";
// The version-mismatch error when the base versions of `found` and `expected` differ.
std::optional<Error> compare(std::string_view found, std::string_view expected);
// Checks the engine's version once per process; later calls give the same answer.
Result<void> check();
}  // namespace version

namespace logging {
enum class Level { debug, info, warn, error };
using Handler = std::function<void(Level level, std::string_view target, std::string_view message)>;
// Where engine lines go (the program installs its logger here); without one they go to stderr.
void set_handler(Handler handler);
// The engine log sink installed by init().
void log_callback(int level, const char* text, void* user_data);
}  // namespace logging

// Installs the log sink and performs the engine's one-time set-up.
Result<void> init();
std::vector<DeviceInfo> devices();

// What a stream feed or finalize reports.
struct StreamUpdate {
  bool text_changed = false, is_final = false;
  int32_t revision = 0;
  int64_t audio_ms = 0, committed_ms = 0, lag_ms = 0;
  bool stable_changed = false, tail_changed = false;
};

// The stream's current text: the stable prefix only grows, the tail may still change.
struct StreamText {
  std::string text, stable, tail;
  uint64_t stable_prefix_len = 0;
};

// Invalid UTF-8 replaced by U+FFFD; NULL gives "".
std::string lenient_string(const char* text);

class Session;
class Stream;

class Model {
 public:
  static Result<Model> load(const std::string& path, Backend backend = Backend::automatic,
                            transcribe_device* device = nullptr);
  // Takes ownership of a handle loaded elsewhere.
  static Model adopt(transcribe_model* handle);

  Capabilities capabilities() const;
  Result<Session> create_session(int32_t n_threads = 0, int32_t kv_type = 0, int32_t n_ctx = 0) const;
  Result<DeviceInfo> device_info() const;
  std::string architecture() const;
  std::string variant() const;
  std::string backend() const;
  bool supports(int bit) const;
  transcribe_model* handle() const;

 private:
  struct Shared;
  explicit Model(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  friend class Session;
  friend class Stream;
};

class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Refused with the busy error while a stream of the same model is live.
  Result<Transcript> run(std::span<const float> samples, const RunParams& params = {});
  transcribe_session* handle() const { return handle_.get(); }

 private:
  Session(std::shared_ptr<Model::Shared> model, transcribe_session* handle);
  std::shared_ptr<Model::Shared> model_;
  std::shared_ptr<transcribe_session> handle_;  // shared with the session's streams
  friend class Model;
  friend class Stream;
};

// A stream on a session; one live stream per model. Dropping a live stream resets it, which lets
// runs and other streams of the model proceed.
class Stream {
 public:
  static Result<Stream> begin(Session& session, const RunParams& params = {});
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  Result<StreamUpdate> feed(std::span<const float> samples);
  // Reads the session's stream text; the caller owns the session, so no lock is taken.
  StreamText text() const;
  Result<StreamUpdate> finalize();
  void reset();
  bool active() const { return active_; }

 private:
  Stream(std::shared_ptr<Model::Shared> model, std::shared_ptr<transcribe_session> session)
      : model_(std::move(model)), session_(std::move(session)) {}
  void release();
  std::shared_ptr<Model::Shared> model_;
  std::shared_ptr<transcribe_session> session_;
  bool active_ = false;
};

}  // namespace stenari
