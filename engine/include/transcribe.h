#pragma once
/*
 * transcribe: the native speech engine's flat C interface.
 *
 * Handles are opaque; every structured value crosses the interface in a caller-owned record whose
 * first field is its own size (`struct_size`). Obtain a record through its `_init` function, which
 * zeroes it and writes its full size and defaults. A caller built against an older, smaller record
 * passes its own size: the engine reads and writes only that many bytes and treats the rest as
 * defaults. Every function answers a `transcribe_status`; no exception ever leaves the library.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* A compute device of the tensor library's device registry. */
typedef struct transcribe_device transcribe_device;

typedef int transcribe_status;
enum {
    TRANSCRIBE_STATUS_OK = 0,
    TRANSCRIBE_STATUS_INVALID_ARGUMENT = 1,
    TRANSCRIBE_STATUS_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_STATUS_FILE_NOT_FOUND = 3,
    TRANSCRIBE_STATUS_GGUF_LOAD_ERROR = 4,
    TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_STATUS_OUT_OF_MEMORY = 7,
    TRANSCRIBE_STATUS_BACKEND_ERROR = 8,
    TRANSCRIBE_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_STATUS_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    TRANSCRIBE_STATUS_ABORTED = 13,
    TRANSCRIBE_STATUS_BAD_STRUCT_SIZE = 14,
    TRANSCRIBE_STATUS_PNC_UNSUPPORTED = 15,
    TRANSCRIBE_STATUS_ITN_UNSUPPORTED = 16,
    TRANSCRIBE_STATUS_INPUT_TOO_LONG = 17,
    TRANSCRIBE_STATUS_OUTPUT_TRUNCATED = 18
};

/* Timestamp kinds. */
enum {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_MODEL_DEFAULT = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
};

/* Tri-state controls (pnc, itn, diarize). */
enum {
    TRANSCRIBE_CONTROL_MODEL_DEFAULT = 0,
    TRANSCRIBE_CONTROL_OFF = 1,
    TRANSCRIBE_CONTROL_ON = 2
};

/* Model feature bits, tested with transcribe_model_supports. */
enum {
    TRANSCRIBE_FEATURE_INITIAL_PROMPT = 0,
    TRANSCRIBE_FEATURE_PNC = 4,
    TRANSCRIBE_FEATURE_ITN = 5,
    TRANSCRIBE_FEATURE_DIARIZATION = 6
};

/* Backend requests (transcribe_model_load_params.backend). */
typedef int32_t transcribe_backend_request;
enum {
    TRANSCRIBE_BACKEND_AUTO = 0,
    TRANSCRIBE_BACKEND_CPU = 1,
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4,
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6
};

/* Device types of transcribe_device_info.type. */
enum {
    TRANSCRIBE_DEVICE_CPU = 0,
    TRANSCRIBE_DEVICE_GPU = 1,
    TRANSCRIBE_DEVICE_IGPU = 2,
    TRANSCRIBE_DEVICE_ACCEL = 3
};

/* Extension kinds. */
enum { TRANSCRIBE_EXT_RUN = 0, TRANSCRIBE_EXT_STREAM = 1 };

/* Log levels seen by the callback: 1 info, 2 warn, 3 error, 4 debug, 5 continuation of the
 * previous line (tensor library only), 0 passed through from the tensor library. */
enum {
    TRANSCRIBE_LOG_NONE = 0,
    TRANSCRIBE_LOG_INFO = 1,
    TRANSCRIBE_LOG_WARN = 2,
    TRANSCRIBE_LOG_ERROR = 3,
    TRANSCRIBE_LOG_DEBUG = 4,
    TRANSCRIBE_LOG_CONT = 5
};

typedef struct transcribe_model_load_params { /* full and minimum size 24 */
    uint64_t struct_size;
    int32_t backend;
    int32_t reserved0;
    transcribe_device* device;
} transcribe_model_load_params;

typedef struct transcribe_session_params { /* full size 24, minimum 16 */
    uint64_t struct_size;
    int32_t n_threads;
    int32_t kv_type;
    int32_t n_ctx; /* read only when struct_size >= 20 */
    int32_t reserved0;
} transcribe_session_params;

typedef struct transcribe_run_params { /* full size 72, minimum 68 */
    uint64_t struct_size;
    int32_t task;
    int32_t timestamps;
    int32_t pnc;
    int32_t itn;
    int32_t diarize;
    int32_t reserved0;
    const char* language;
    const char* target_language;
    uint8_t keep_special_tokens;
    uint8_t reserved1[7];
    const void* ext;
    int32_t spec_tokens;
    int32_t reserved2;
} transcribe_run_params;

typedef struct transcribe_stream_params { /* full size 24, minimum 16 */
    uint64_t struct_size;
    const void* ext;
    int32_t stable_mode;  /* read only when struct_size >= 20 */
    int32_t agree_window; /* read only when struct_size >= 24 */
} transcribe_stream_params;

typedef struct transcribe_capabilities { /* full size 56, minimum 31 */
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char* const* languages;
    int32_t timestamps;
    uint8_t lang_detect;
    uint8_t translate;
    uint8_t streaming;
    uint8_t reserved_flag;
    int64_t max_audio_ms;
    int32_t n_translation_targets;
    int32_t reserved0;
    const char* const* translation_targets;
} transcribe_capabilities;

typedef struct transcribe_timings { /* full and minimum size 24 */
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encode_ms;
    float decode_ms;
} transcribe_timings;

typedef struct transcribe_stream_update { /* full size 48, minimum 40 */
    uint64_t struct_size;
    uint8_t text_changed;
    uint8_t is_final;
    uint8_t reserved0[2];
    int32_t revision;
    int64_t audio_ms;
    int64_t committed_ms;
    int64_t lag_ms;
    uint8_t stable_changed; /* written only when struct_size >= 41 */
    uint8_t tail_changed;   /* written only when struct_size >= 42 */
    uint8_t reserved1[6];
} transcribe_stream_update;

typedef struct transcribe_stream_text { /* full and minimum size 64 */
    uint64_t struct_size;
    const char* text;
    uint64_t text_len;
    const char* stable;
    uint64_t stable_len;
    const char* tail;
    uint64_t tail_len;
    uint64_t stable_prefix_len;
} transcribe_stream_text;

typedef struct transcribe_segment { /* full size 56, minimum 48 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char* text;
    int32_t speaker;
    int32_t reserved0;
} transcribe_segment;

typedef struct transcribe_word { /* full and minimum size 48 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved0; /* always 0 */
    const char* text;
} transcribe_word;

typedef struct transcribe_token { /* full and minimum size 48 */
    uint64_t struct_size;
    int32_t id;
    float confidence;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;
    const char* text;
} transcribe_token;

typedef struct transcribe_speaker_segment { /* full and minimum size 32 */
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker;
    float confidence;
} transcribe_speaker_segment;

typedef struct transcribe_device_info { /* full size 64, minimum 32 */
    uint64_t struct_size;
    const char* name;
    const char* description;
    const char* backend;
    const char* device_id;
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type;
    int32_t reserved0;
} transcribe_device_info;

/* Common head of every extension record; the tag is four ASCII characters in memory order. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t tag;
} transcribe_ext_header;

/* Whisper run extension (kind 0, tag "WHRN"), read by the Whisper family's run. */
enum {
    TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0, /* the prompt conditions the first window */
    TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1   /* the prompt precedes every window's history */
};

typedef struct transcribe_whisper_run_ext { /* full and minimum size 80 */
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    const char* initial_prompt;   /* UTF-8; NULL, empty or white space only: none */
    const int32_t* prompt_tokens; /* used instead of initial_prompt when non-NULL with a count */
    int64_t n_prompt_tokens;
    int32_t prompt_condition;
    uint8_t condition_on_prev_tokens;
    uint8_t reserved1[3];
    int32_t max_prompt_tokens; /* below 1: max_target_positions / 2 - 1 */
    float temperature;
    float temperature_increment; /* 0 or less: no fallback */
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed; /* 0: drawn from the system's random device */
    float max_initial_timestamp; /* seconds; negative or not finite: no limit */
} transcribe_whisper_run_ext;

/* What the Whisper run did with one 30 s window. */
typedef struct transcribe_whisper_chunk_trace { /* full size 48 */
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    uint8_t skipped;
    uint8_t reserved0[3];
    int32_t temperature_index;
} transcribe_whisper_chunk_trace;

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

/* Sortformer run extension (kind 0, tag "SFST"): the chunked diarization's latency preset, 0 the
 * model file's stream settings, 1 "very_high_latency", 2 "high_latency", 3 "low_latency". */
typedef struct transcribe_sortformer_stream_ext { /* full and minimum size 24 */
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t preset;
    uint32_t reserved1;
} transcribe_sortformer_stream_ext;

void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext);

/* Realtime Voxtral stream extension (kind 1, tag "VRST"): the delay in tokens (-1 the model's
 * default, else 1..15 or 30) and the least new audio between two passes in ms (-1 for 1000). */
typedef struct transcribe_voxtral_realtime_stream_ext { /* full and minimum size 24 */
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t delay_tokens;
    int32_t interval_ms;
} transcribe_voxtral_realtime_stream_ext;

/* Streaming Moonshine stream extension (kind 1, tag "MSST"): how much committed audio, in ms, passes
 * between two decodes; -1 the default 240, 0 or more as given (0: after every committed frame). */
typedef struct transcribe_moonshine_stream_ext { /* full and minimum size 24 */
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    int32_t update_interval_ms;
    uint32_t reserved1;
} transcribe_moonshine_stream_ext;

/* Version and status texts. */
const char* transcribe_version(void);
const char* transcribe_status_string(transcribe_status status);

/* Logging: one process-wide sink; a NULL callback installs a silent sink. Until a sink is
 * installed, messages go to standard error. */
typedef void (*transcribe_log_callback)(int level, const char* message, void* user_data);
void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* Record initialisers: NULL does nothing. */
void transcribe_model_load_params_init(transcribe_model_load_params* p);
void transcribe_session_params_init(transcribe_session_params* p);
void transcribe_run_params_init(transcribe_run_params* p);
void transcribe_stream_params_init(transcribe_stream_params* p);
void transcribe_capabilities_init(transcribe_capabilities* p);
void transcribe_timings_init(transcribe_timings* p);
void transcribe_stream_update_init(transcribe_stream_update* p);
void transcribe_stream_text_init(transcribe_stream_text* p);
void transcribe_segment_init(transcribe_segment* p);
void transcribe_word_init(transcribe_word* p);
void transcribe_token_init(transcribe_token* p);
void transcribe_speaker_segment_init(transcribe_speaker_segment* p);
void transcribe_device_info_init(transcribe_device_info* p);

/* Validates an extension record by its head: 0 for NULL or a good record, 14 for a short one, 1 for
 * another tag. */
transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_tag, uint64_t min_size);

/* Library set-up and devices. */
transcribe_status transcribe_init_backends_default(void);
int transcribe_device_count(void);
transcribe_device* transcribe_device_get(int index);
transcribe_status transcribe_device_get_info(transcribe_device* device, transcribe_device_info* info);

/* Models. */
transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                             transcribe_model** out);
void transcribe_model_free(transcribe_model* model);
const char* transcribe_model_arch_string(const transcribe_model* model);
const char* transcribe_model_variant_string(const transcribe_model* model);
const char* transcribe_model_backend(const transcribe_model* model);
transcribe_status transcribe_model_get_capabilities(const transcribe_model* model, transcribe_capabilities* caps);
int transcribe_model_supports(const transcribe_model* model, int bit);
transcribe_device* transcribe_model_device(const transcribe_model* model);

/* Sessions and runs. */
transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);
void transcribe_session_free(transcribe_session* session);
transcribe_status transcribe_run(transcribe_session* session, const float* samples, int n_samples,
                                 const transcribe_run_params* params);

/* Results of the last run; texts stay valid until the next run, stream operation or free. */
const char* transcribe_full_text(const transcribe_session* session);
const char* transcribe_raw_text(const transcribe_session* session);
const char* transcribe_detected_language(const transcribe_session* session);
int transcribe_returned_timestamp_kind(const transcribe_session* session);
int transcribe_n_segments(const transcribe_session* session);
int transcribe_n_words(const transcribe_session* session);
int transcribe_n_tokens(const transcribe_session* session);
int transcribe_n_speaker_segments(const transcribe_session* session);
transcribe_status transcribe_get_segment(const transcribe_session* session, int index, transcribe_segment* out);
transcribe_status transcribe_get_word(const transcribe_session* session, int index, transcribe_word* out);
transcribe_status transcribe_get_token(const transcribe_session* session, int index, transcribe_token* out);
transcribe_status transcribe_get_speaker_segment(const transcribe_session* session, int index,
                                                 transcribe_speaker_segment* out);
transcribe_status transcribe_get_timings(const transcribe_session* session, transcribe_timings* out);

/* Streaming: begin, feed as audio arrives, finalize once (or reset to abandon). After every
 * successful feed and at finalize the text splits into a stable prefix, which only grows, and a
 * tentative tail. A NULL update is allowed. After finalize the session's result is the stream's. */
transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run,
                                          const transcribe_stream_params* stream);
transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples, int n_samples,
                                         transcribe_stream_update* update);
transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void transcribe_stream_reset(transcribe_session* session);
/* Texts stay valid until the next stream operation, run or free. */
transcribe_status transcribe_stream_get_text(const transcribe_session* session, transcribe_stream_text* out);

#ifdef __cplusplus
}
#endif
