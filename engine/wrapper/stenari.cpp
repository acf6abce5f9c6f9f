/*
 * Wraps the engine's C interface in owning C++ handles, with failures returned as Error values and
 * text copied out as valid UTF-8. A Model, its Sessions and their Streams share one Model::Shared,
 * so the engine's model is freed after its last user lets go. The lock in it serialises runs and
 * the stream calls that change state, and its stream_active flag keeps a run or a second stream
 * from starting while a stream is live. Log lines take their own path, from the engine's callback
 * to the installed handler or to stderr.
 */
#include "wrapper/stenari.h"

#include <cstdio>
#include <limits>
#include <mutex>

namespace stenari {
namespace {

const char* prefix_of(ErrorKind kind) {
  // No default case, so a compiler that checks enum switches can point out a newly added kind; the
  // return below catches values outside the enum.
  switch (kind) {
    case ErrorKind::invalid_argument: return "invalid argument: ";
    case ErrorKind::not_implemented: return "not implemented by this model: ";
    case ErrorKind::file_not_found: return "model file not found: ";
    case ErrorKind::model_load: return "model load failed: ";
    case ErrorKind::out_of_memory: return "out of memory: ";
    case ErrorKind::backend: return "backend error: ";
    case ErrorKind::unsupported: return "unsupported request: ";
    case ErrorKind::struct_size: return "ABI struct-size mismatch: ";
    case ErrorKind::input_too_long: return "input too long: ";
    case ErrorKind::aborted: return "operation aborted: ";
    case ErrorKind::truncated: return "output truncated before end-of-stream: ";
    case ErrorKind::version_mismatch: return "native library version mismatch: ";
    case ErrorKind::interior_nul: return "string contains an interior NUL byte: ";
    case ErrorKind::busy: return "model busy: ";
    case ErrorKind::other: return "";
  }
  return "";
}

// The byte position of the first NUL, as the interior-NUL error.
std::optional<Error> nul_error(std::string_view text) {
  // A C string ends at its first NUL, so text with one inside would reach the engine cut short;
  // callers check with this before using c_str().
  const size_t pos = text.find('\0');
  if (pos == std::string_view::npos) return std::nullopt;
  return Error{ErrorKind::interior_nul, "nul byte found in provided data at position: " + std::to_string(pos), {}};
}

// Keeps the leading digits and dots and drops trailing dots: "0.3.1-dev" gives "0.3.1" and
// "1.2.rc1" gives "1.2". Text that starts with anything else gives an empty base.
std::string version_base(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  while (n > 0 && v[n - 1] == '.') --n;
  return std::string(v.substr(0, n));
}

// Kinds outside 0..4 read as 0, so callers don't meet a number they have no name for.
int32_t timestamp_kind_or_zero(int32_t kind) { return kind >= 0 && kind <= 4 ? kind : 0; }

std::vector<std::string> string_list(const char* const* list, int32_t n) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  // Entries are copied, and a null entry becomes an empty string, so positions in the list are
  // kept.
  for (int32_t i = 0; i < n; ++i) out.push_back(lenient_string(list[i]));
  return out;
}

// A local static is built on first use, so logging works even during the start-up of other static
// objects. The mutex guards handler_slot(), which must not be touched without it.
std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<logging::Handler>& handler_slot() {
  static std::shared_ptr<logging::Handler> h;
  return h;
}

const char* level_name(logging::Level level) {
  switch (level) {
    case logging::Level::debug: return "debug";
    case logging::Level::info: return "info";
    case logging::Level::warn: return "warn";
    case logging::Level::error: return "error";
  }
  return "info";
}

void forward(logging::Level level, std::string_view message) {
  // The handler is copied out under the lock and called after it is released: a handler may then
  // call set_handler without deadlock, and one replaced meanwhile stays alive until its call
  // returns.
  std::shared_ptr<logging::Handler> handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  // Two cases fall through to stderr: no handler was ever set, or an empty function was.
  if (handler && *handler) {
    (*handler)(level, "stenari", message);
  } else {
    // The view need not end in a NUL, so its length goes in as the precision.
    std::fprintf(stderr, "%s stenari: %.*s\n", level_name(level), static_cast<int>(message.size()), message.data());
  }
}

transcribe_backend_request request_for(Backend backend) {
  switch (backend) {
    case Backend::automatic: return TRANSCRIBE_BACKEND_AUTO;
    case Backend::cpu: return TRANSCRIBE_BACKEND_CPU;
    case Backend::cpu_with_accelerators: return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case Backend::metal: return TRANSCRIBE_BACKEND_METAL;
    case Backend::vulkan: return TRANSCRIBE_BACKEND_VULKAN;
    case Backend::cuda: return TRANSCRIBE_BACKEND_CUDA;
    case Backend::rocm: return TRANSCRIBE_BACKEND_ROCM;
  }
  return TRANSCRIBE_BACKEND_AUTO;
}

// Copies the engine's record into owned strings. The index is left at its default, since the
// record doesn't carry it; devices() fills it in.
DeviceInfo device_info_from(const transcribe_device_info& info, transcribe_device* handle) {
  DeviceInfo d;
  d.handle = handle;
  d.name = lenient_string(info.name);
  d.description = lenient_string(info.description);
  d.backend = lenient_string(info.backend);
  // An absent and an empty id both leave the optional unset.
  if (info.device_id != nullptr && *info.device_id != '\0') d.device_id = lenient_string(info.device_id);
  d.memory_total = info.memory_total;
  d.memory_free = info.memory_free;
  // Types 0 to 3 pass through and anything else becomes 4.
  d.type = info.type >= 0 && info.type <= 3 ? info.type : 4;
  return d;
}

// Copies the session's current result into values that no longer depend on engine memory. Each
// record is initialised before the engine fills it, and a record the engine refuses is skipped
// rather than failing the whole transcript.
Transcript read_transcript(const transcribe_session* s) {
  Transcript t;
  t.text = lenient_string(transcribe_full_text(s));
  t.raw_text = lenient_string(transcribe_raw_text(s));
  std::string language = lenient_string(transcribe_detected_language(s));
  // An empty language means none was reported, so the optional stays unset.
  if (!language.empty()) t.detected_language = std::move(language);
  t.timestamp_kind = timestamp_kind_or_zero(transcribe_returned_timestamp_kind(s));
  for (int i = 0, n = transcribe_n_segments(s); i < n; ++i) {
    transcribe_segment r;
    transcribe_segment_init(&r);
    if (transcribe_get_segment(s, i, &r) != TRANSCRIBE_STATUS_OK) continue;
    t.segments.push_back({r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens, lenient_string(r.text), r.speaker});
  }
  for (int i = 0, n = transcribe_n_words(s); i < n; ++i) {
    transcribe_word r;
    transcribe_word_init(&r);
    if (transcribe_get_word(s, i, &r) != TRANSCRIBE_STATUS_OK) continue;
    t.words.push_back({r.t0_ms, r.t1_ms, r.segment, r.first_token, r.n_tokens, lenient_string(r.text)});
  }
  for (int i = 0, n = transcribe_n_tokens(s); i < n; ++i) {
    transcribe_token r;
    transcribe_token_init(&r);
    if (transcribe_get_token(s, i, &r) != TRANSCRIBE_STATUS_OK) continue;
    t.tokens.push_back({r.id, r.confidence, r.t0_ms, r.t1_ms, r.segment, r.word, lenient_string(r.text)});
  }
  for (int i = 0, n = transcribe_n_speaker_segments(s); i < n; ++i) {
    transcribe_speaker_segment r;
    transcribe_speaker_segment_init(&r);
    if (transcribe_get_speaker_segment(s, i, &r) != TRANSCRIBE_STATUS_OK) continue;
    t.speaker_segments.push_back({r.t0_ms, r.t1_ms, r.speaker, r.confidence});
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  // If the engine has no timings to give, the transcript keeps its default ones.
  if (transcribe_get_timings(s, &timings) == TRANSCRIBE_STATUS_OK) {
    t.timings = {timings.load_ms, timings.frontend_ms, timings.encode_ms, timings.decode_ms};
  }
  return t;
}

}  // namespace

// Copies a C string and puts U+FFFD in place of bytes that aren't valid UTF-8, so the result is
// well formed whatever the engine returns; null gives an empty string. A bad lead byte is replaced
// alone and decoding resumes at the next byte, so a cut-off E2 82 becomes two replacement
// characters.
std::string lenient_string(const char* text) {
  if (text == nullptr) return {};
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char c = *p;
    int len = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    // C0 80 decodes to 0, below 0x80, and is refused.
    uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    // len is still 0 for a stray continuation byte or a lead byte of F8 and above.
    bool ok = len > 0;
    // Strips the length bits from the lead byte: for two bytes the mask is 0xFF >> 3 = 0x1F, so C3
    // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = ok ? c & (0xFF >> (len + 1)) : 0;
    for (int i = 1; ok && i < len; ++i) {
      // The terminating NUL isn't a continuation byte, so the loop stops there and doesn't read
      // past the end of the string.
      if ((p[i] & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (p[i] & 0x3F);
    }
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form, even when their bytes are
    // well shaped.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

std::string Error::display() const { return prefix_of(kind) + message; }

// Several statuses share a kind, so the mapping can't be reversed; from_status keeps the number in
// the message for telling them apart. Statuses without a case become other, whose prefix is empty.
ErrorKind kind_for_status(transcribe_status status) {
  switch (status) {
    case TRANSCRIBE_STATUS_INVALID_ARGUMENT:
    case TRANSCRIBE_STATUS_SAMPLE_RATE_MISMATCH: return ErrorKind::invalid_argument;
    case TRANSCRIBE_STATUS_NOT_IMPLEMENTED: return ErrorKind::not_implemented;
    case TRANSCRIBE_STATUS_FILE_NOT_FOUND: return ErrorKind::file_not_found;
    case TRANSCRIBE_STATUS_GGUF_LOAD_ERROR:
    case TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE:
    case TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT: return ErrorKind::model_load;
    case TRANSCRIBE_STATUS_OUT_OF_MEMORY: return ErrorKind::out_of_memory;
    case TRANSCRIBE_STATUS_BACKEND_ERROR: return ErrorKind::backend;
    case TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE:
    case TRANSCRIBE_STATUS_UNSUPPORTED_TASK:
    case TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS:
    case TRANSCRIBE_STATUS_PNC_UNSUPPORTED:
    case TRANSCRIBE_STATUS_ITN_UNSUPPORTED: return ErrorKind::unsupported;
    case TRANSCRIBE_STATUS_ABORTED: return ErrorKind::aborted;
    case TRANSCRIBE_STATUS_BAD_STRUCT_SIZE: return ErrorKind::struct_size;
    case TRANSCRIBE_STATUS_INPUT_TOO_LONG: return ErrorKind::input_too_long;
    case TRANSCRIBE_STATUS_OUTPUT_TRUNCATED: return ErrorKind::truncated;
    default: return ErrorKind::other;
  }
}

// Builds "context: status text (status N)", leaving out the context part when it is empty. The
// kind's prefix isn't included: display() adds it, so message can also be logged on its own. No
// partial transcript is attached here; Session::run does that where one exists.
Error Error::from_status(transcribe_status status, std::string_view context) {
  std::string message = std::string(transcribe_status_string(status)) + " (status " + std::to_string(status) + ")";
  if (!context.empty()) message = std::string(context) + ": " + message;
  return Error{kind_for_status(status), std::move(message), {}};
}

namespace version {

// Suffixes are ignored: "0.3.1-dev" matches "0.3.1", while "0.3.2" doesn't.
std::optional<Error> compare(std::string_view found, std::string_view expected) {
  if (version_base(found) == version_base(expected)) return std::nullopt;
  return Error{ErrorKind::version_mismatch,
               "loaded transcribe library is " + std::string(found) + ", but these bindings were generated for " +
                   std::string(expected) + " (base versions must match pre-1.0)",
               {}};
}

Result<void> check() {
  // Compared once per process, with the initialisation of the static made thread-safe by the
  // language; later calls answer from the stored outcome, which is copied into the result.
  static const std::optional<Error> outcome = compare(lenient_string(transcribe_version()), kExpected);
  if (outcome) return std::unexpected(*outcome);
  return {};
}

}  // namespace version

namespace logging {

// Replaces the handler for the whole process. An empty function brings back the stderr output,
// because forward tests the function as well as the pointer.
void set_handler(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(shared);
}

void log_callback(int level, const char* text, void*) {
  if (text == nullptr) return;
  Level mapped;
  switch (level) {
    case TRANSCRIBE_LOG_INFO: mapped = Level::info; break;
    case TRANSCRIBE_LOG_WARN: mapped = Level::warn; break;
    case TRANSCRIBE_LOG_ERROR: mapped = Level::error; break;
    case TRANSCRIBE_LOG_DEBUG: mapped = Level::debug; break;
    // A continuation piece carries no level of its own and isn't joined to the line before it; it
    // goes out as a separate info message.
    case TRANSCRIBE_LOG_CONT: mapped = Level::info; break;
    // Levels without a case are dropped.
    default: return;
  }
  // Trailing newlines go because a message is passed on as one line, and the stderr path adds its
  // own.
  std::string message = lenient_string(text);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  forward(mapped, message);
}

}  // namespace logging

Result<void> init() {
  // Set before the backends start, so that what they log while starting already reaches the
  // handler.
  transcribe_log_set(&logging::log_callback, nullptr);
  const transcribe_status status = transcribe_init_backends_default();
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "init_backends_default"));
  return {};
}

// Lists the devices the engine can describe; those without a handle or a readable record are left
// out.
std::vector<DeviceInfo> devices() {
  std::vector<DeviceInfo> out;
  for (int i = 0, n = transcribe_device_count(); i < n; ++i) {
    transcribe_device* handle = transcribe_device_get(i);
    if (handle == nullptr) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(handle, &info) != TRANSCRIBE_STATUS_OK) continue;
    DeviceInfo d = device_info_from(info, handle);
    // The engine's index, not the position in the list: if device 0 is skipped, the first entry
    // has index 1.
    d.index = i;
    out.push_back(std::move(d));
  }
  return out;
}

// The engine model with the state its users share. Model, Session and Stream hold it through
// shared_ptr, so the destructor runs when the last of them has gone, whichever order the caller
// drops them in.
struct Model::Shared {
  transcribe_model* handle = nullptr;
  std::mutex lock;  // serialises every call that touches the model's compute state
  bool stream_active = false;  // a stream of this model is live; guarded by lock
  explicit Shared(transcribe_model* h) : handle(h) {}
  ~Shared() { transcribe_model_free(handle); }
};

Result<Model> Model::load(const std::string& path, Backend backend, transcribe_device* device) {
  // Checked before any parameter record is passed, since a library of another version may lay
  // those records out differently.
  if (auto checked = version::check(); !checked) return std::unexpected(checked.error());
  // Without this a path with a NUL inside would open the file named by its first part.
  if (auto nul = nul_error(path)) return std::unexpected(*nul);
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = request_for(backend);
  params.device = device;
  transcribe_model* handle = nullptr;
  const transcribe_status status = transcribe_model_load_file(path.c_str(), &params, &handle);
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "load " + path));
  return adopt(handle);
}

// Takes ownership: Shared frees the handle, so the caller must not free it afterwards.
Model Model::adopt(transcribe_model* handle) { return Model(std::make_shared<Shared>(handle)); }

Capabilities Model::capabilities() const {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  const transcribe_status status = transcribe_model_get_capabilities(shared_->handle, &caps);
  if (status != TRANSCRIBE_STATUS_OK) {
    // Callers get the empty defaults; say why, since nothing else will.
    forward(logging::Level::warn, Error::from_status(status, "capabilities").message);
  }
  Capabilities c;
  c.sample_rate = caps.sample_rate;
  // The language lists are copied, so the result can outlive the model.
  c.languages = string_list(caps.languages, caps.n_languages);
  c.timestamps = timestamp_kind_or_zero(caps.timestamps);
  c.lang_detect = caps.lang_detect != 0;
  c.translate = caps.translate != 0;
  c.streaming = caps.streaming != 0;
  c.reserved_flag = caps.reserved_flag != 0;
  c.max_audio_ms = caps.max_audio_ms;
  c.translation_targets = string_list(caps.translation_targets, caps.n_translation_targets);
  return c;
}

// Opens an engine session on this model, passing the three settings through unchanged. The Session
// receives a reference to Shared, so it keeps the model loaded even after the Model object is
// gone.
Result<Session> Model::create_session(int32_t n_threads, int32_t kv_type, int32_t n_ctx) const {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = n_threads;
  params.kv_type = kv_type;
  params.n_ctx = n_ctx;
  transcribe_session* handle = nullptr;
  const transcribe_status status = transcribe_session_init(shared_->handle, &params, &handle);
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "session init"));
  return Session(shared_, handle);
}

// Describes the device the model was placed on. The index keeps its default here; the handle is
// what identifies the device against the list from devices().
Result<DeviceInfo> Model::device_info() const {
  transcribe_device* device = transcribe_model_device(shared_->handle);
  if (device == nullptr) return std::unexpected(Error{ErrorKind::backend, "model has no resolved device", {}});
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  const transcribe_status status = transcribe_device_get_info(device, &info);
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "device_get_info"));
  return device_info_from(info, device);
}

std::string Model::architecture() const { return lenient_string(transcribe_model_arch_string(shared_->handle)); }
std::string Model::variant() const { return lenient_string(transcribe_model_variant_string(shared_->handle)); }
std::string Model::backend() const { return lenient_string(transcribe_model_backend(shared_->handle)); }
// Compares with 1, so any other answer from the engine counts as unsupported.
bool Model::supports(int bit) const { return transcribe_model_supports(shared_->handle, bit) == 1; }
// Borrowed: valid as long as a Model, Session or Stream still holds the shared state.
transcribe_model* Model::handle() const { return shared_->handle; }

// Takes over the engine session, which transcribe_session_free releases along with the last holder
// of handle_; a Stream is given the same handle.
Session::Session(std::shared_ptr<Model::Shared> model, transcribe_session* handle)
    : model_(std::move(model)), handle_(handle, &transcribe_session_free) {}

namespace {

// The engine's run record (and the Whisper extension it points at) for a run's settings.
std::optional<Error> build_run_record(const RunParams& params, transcribe_run_params& p,
                                      transcribe_whisper_run_ext& whisper) {
  // The records filled here borrow from params: strings, prompt tokens and the extension are
  // passed as pointers. params and whisper must therefore stay in place and unchanged through the
  // engine call that reads p.
  if (params.language) {
    if (auto nul = nul_error(*params.language)) return nul;
  }
  if (params.target_language) {
    if (auto nul = nul_error(*params.target_language)) return nul;
  }
  transcribe_run_params_init(&p);
  p.task = params.task;
  p.timestamps = params.timestamps;
  p.pnc = params.pnc;
  p.itn = params.itn;
  p.diarize = params.diarize;
  p.keep_special_tokens = params.keep_special_tokens ? 1 : 0;
  p.spec_tokens = params.spec_tokens;
  // Null tells the engine that no language was given, which an empty string wouldn't express.
  p.language = params.language ? params.language->c_str() : nullptr;
  p.target_language = params.target_language ? params.target_language->c_str() : nullptr;
  if (params.whisper) {
    const WhisperOptions& o = *params.whisper;
    if (o.initial_prompt) {
      if (auto nul = nul_error(*o.initial_prompt)) return nul;
    }
    // whisper is initialised only on this path; without Whisper options it stays untouched and
    // p.ext isn't pointed at it.
    transcribe_whisper_run_ext_init(&whisper);
    if (o.initial_prompt) whisper.initial_prompt = o.initial_prompt->c_str();
    if (o.prompt_tokens) {
      whisper.prompt_tokens = o.prompt_tokens->data();
      whisper.n_prompt_tokens = static_cast<int64_t>(o.prompt_tokens->size());
    }
    // After the init the record holds the engine's defaults, so value_or on the field itself
    // leaves an unset option at its default.
    whisper.prompt_condition = o.prompt_condition.value_or(whisper.prompt_condition);
    if (o.condition_on_prev_tokens) whisper.condition_on_prev_tokens = *o.condition_on_prev_tokens ? 1 : 0;
    whisper.max_prompt_tokens = o.max_prompt_tokens.value_or(whisper.max_prompt_tokens);
    whisper.temperature = o.temperature.value_or(whisper.temperature);
    whisper.temperature_increment = o.temperature_increment.value_or(whisper.temperature_increment);
    whisper.compression_ratio_threshold = o.compression_ratio_threshold.value_or(whisper.compression_ratio_threshold);
    whisper.logprob_threshold = o.logprob_threshold.value_or(whisper.logprob_threshold);
    whisper.no_speech_threshold = o.no_speech_threshold.value_or(whisper.no_speech_threshold);
    whisper.seed = o.seed.value_or(whisper.seed);
    whisper.max_initial_timestamp = o.max_initial_timestamp.value_or(whisper.max_initial_timestamp);
    p.ext = &whisper;
  }
  return std::nullopt;
}

// The engine counts samples in an int, so more than 2147483647 must be refused before the callers'
// casts narrow the size.
std::optional<Error> length_error(size_t n_samples) {
  if (n_samples <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return Error{ErrorKind::invalid_argument,
               "sample count " + std::to_string(n_samples) + " exceeds the engine's limit of " +
                   std::to_string(std::numeric_limits<int32_t>::max()),
               {}};
}

StreamUpdate update_from(const transcribe_stream_update& u) {
  // Filled by position: the order here has to follow the fields of StreamUpdate, and a swap
  // between fields of the same type would compile unnoticed.
  return {u.text_changed != 0, u.is_final != 0, u.revision,      u.audio_ms,
          u.committed_ms,      u.lag_ms,        u.stable_changed != 0, u.tail_changed != 0};
}

}  // namespace

// Transcribes a whole buffer in one blocking call. Settings and length are checked before the lock
// is taken, so a bad request fails without waiting for another run. A run in progress elsewhere on
// the model makes this one wait, whereas a live stream makes it fail with busy, as the stream may
// stay open for any length of time.
Result<Transcript> Session::run(std::span<const float> samples, const RunParams& params) {
  transcribe_run_params p;
  transcribe_whisper_run_ext whisper;
  if (auto error = build_run_record(params, p, whisper)) return std::unexpected(*error);
  if (auto error = length_error(samples.size())) return std::unexpected(*error);
  transcribe_status status;
  {
    std::lock_guard lock(model_->lock);
    // Tested under the same lock that covers the run, so no stream can begin between the test and
    // the call; the flag belongs to the model, so a stream on another session counts too.
    if (model_->stream_active) {
      return std::unexpected(
          Error{ErrorKind::busy, "a stream is active on this model; finish or drop it before run()", {}});
    }
    status = transcribe_run(handle(), samples.data(), static_cast<int>(samples.size()), &p);
  }
  // Both statuses can leave usable text behind, so what the session holds travels inside the error
  // as partial.
  if (status == TRANSCRIBE_STATUS_ABORTED || status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
    Error e = Error::from_status(status, "run");
    e.partial = read_transcript(handle());
    return std::unexpected(std::move(e));
  }
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "run"));
  return read_transcript(handle());
}

// Starts a stream on the session and marks the model as taken. The lock is held to the end, so
// testing the flag, starting the engine's stream and setting the flag are one step for other
// threads.
Result<Stream> Stream::begin(Session& session, const RunParams& params) {
  transcribe_run_params p;
  transcribe_whisper_run_ext whisper;
  if (auto error = build_run_record(params, p, whisper)) return std::unexpected(*error);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  // The handle exists only once the stream began: dropping a refused one must not reset a stream
  // that is live on the same session.
  std::lock_guard lock(session.model_->lock);
  if (session.model_->stream_active) {
    return std::unexpected(Error{ErrorKind::busy, "a stream is already active on this model", {}});
  }
  const transcribe_status status = transcribe_stream_begin(session.handle(), &p, &sp);
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "stream begin"));
  // Set after the engine has accepted the stream; a refusal returns earlier and leaves the model
  // free for others.
  session.model_->stream_active = true;
  Stream stream(session.model_, session.handle_);
  // Records that this object owns the model's flag and must clear it when the stream ends.
  stream.active_ = true;
  return stream;
}

// A moved-from handle keeps the model, so its calls answer the engine's refusal of a NULL session.
Stream::Stream(Stream&& other) noexcept
    : model_(other.model_), session_(std::move(other.session_)), active_(other.active_) {
  // Ownership of the flag moves along, so using or dropping the old object can't mark the model
  // free while the new one is streaming.
  other.active_ = false;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is ended first; otherwise its flag would stay set with no object left
    // to clear it.
    release();
    // Copied, not moved, because the moved-from stream still needs a lock to take in its calls.
    model_ = other.model_;
    session_ = std::move(other.session_);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

Stream::~Stream() { release(); }

void Stream::release() {
  // A moved-from stream has nothing to end. The early return also matters in begin, whose local
  // stream is moved into the result and destroyed while the lock is still held: locking the mutex
  // again there would deadlock.
  if (session_ == nullptr) return;
  std::lock_guard lock(model_->lock);
  transcribe_stream_reset(session_.get());
  // After finalize or reset this object no longer owns the flag, and clearing it then could unmark
  // a stream begun since.
  if (active_) model_->stream_active = false;
  active_ = false;
}

// Hands the next piece of audio to the engine and returns what changed. An error doesn't end the
// stream: the model stays marked as taken until finalize, reset or destruction.
Result<StreamUpdate> Stream::feed(std::span<const float> samples) {
  if (auto error = length_error(samples.size())) return std::unexpected(*error);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  transcribe_status status;
  {
    std::lock_guard lock(model_->lock);
    status = transcribe_stream_feed(session_.get(), samples.data(), static_cast<int>(samples.size()), &u);
  }
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "stream feed"));
  return update_from(u);
}

// Copies the current text and its stable and tail parts, so the result stays valid after later
// feeds.
StreamText Stream::text() const {
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  transcribe_stream_get_text(session_.get(), &t);
  return {lenient_string(t.text), lenient_string(t.stable), lenient_string(t.tail), t.stable_prefix_len};
}

// Ends the input and returns the last update. The session handle is kept, so text() can still be
// asked for the final text afterwards.
Result<StreamUpdate> Stream::finalize() {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  transcribe_status status;
  {
    std::lock_guard lock(model_->lock);
    status = transcribe_stream_finalize(session_.get(), &u);
    // Cleared whatever the status, so that a failed finalize doesn't leave the model busy, and
    // inside the lock, since run and begin read the flag under it.
    if (active_) model_->stream_active = false;
  }
  active_ = false;
  if (status != TRANSCRIBE_STATUS_OK) return std::unexpected(Error::from_status(status, "stream finalize"));
  return update_from(u);
}

// Abandons the stream and frees the model for other work, as release does, but the object keeps
// its session handle.
void Stream::reset() {
  std::lock_guard lock(model_->lock);
  transcribe_stream_reset(session_.get());
  if (active_) model_->stream_active = false;
  active_ = false;
}

}  // namespace stenari
