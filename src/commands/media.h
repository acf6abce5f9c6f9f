#pragma once
// One media job: an audio or video file, or a web link, becomes a transcript with times and
// speakers. A link is fetched with yt-dlp, every source is decoded by ffmpeg into a 16 kHz mono
// WAV file in a private temporary folder, and the samples are transcribed in parts of about ten
// minutes, cut where it is quietest, with a progress event before each part. The front end's
// commands run one job (`transcribe_media`); the media queue runs one per queued file through
// `transcribe_source`, on a worker of its own.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/managers/transcription.h"
#include "src/settings/app_settings.h"
#include "src/take_transcript.h"

namespace vorsaline::media {

inline constexpr std::string_view kTarget = "keffa_app_lib::commands::media";

// The one stop flag of the single job and the media queue: set to stop, cleared when a job starts.
// A job reads it only before decoding and before each part; a running tool is never interrupted.
inline std::atomic<bool> CANCEL_FLAG{false};

struct MediaTranscript {
  std::string title;
  std::string text;
  std::vector<TimedSegment> segments;  // empty when the model reports no times
};
OrderedJson to_json(const MediaTranscript& transcript);

enum class MediaStage { fetching, reading, transcribing, done };
std::string_view stage_name(MediaStage stage);

// Which of the two programs this computer has.
struct MediaTools {
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> yt_dlp;
};
OrderedJson to_json(const MediaTools& tools);

// What a job takes from the running program.
struct MediaApp {
  // The stored settings (interface language, transcription mode, selected model); empty: the
  // process's settings store.
  std::function<settings::AppSettings()> get_settings;
  std::shared_ptr<managers::TranscriptionManager> transcription;  // required
  ipc::EventSink* events = nullptr;  // none: no progress events
  // Where ffmpeg and yt-dlp are looked for; none: tool_search_folders() at each job.
  std::optional<std::vector<std::filesystem::path>> tool_folders;
};

// Runs one job on the calling thread (it blocks for as long as the media takes). Its temporary
// folder is gone when it returns, whatever the outcome. A failure is the message for the user.
Result<MediaTranscript> transcribe_source(const MediaApp& app, std::string_view source);

// The absolute entries of PATH in order (a relative one such as "." would run whatever lies in
// the current folder), then /usr/local/bin, /usr/bin, and with an absolute HOME its .local/bin
// and bin.
std::vector<std::filesystem::path> tool_search_folders();
// The first folder holding a regular file of that name (links followed) with an execute bit.
std::optional<std::filesystem::path> find_tool(std::string_view name,
                                               const std::vector<std::filesystem::path>& folders);
std::optional<std::filesystem::path> find_tool(std::string_view name);
MediaTools find_media_tools();

// Emits `media-transcription-progress`.
void emit_progress(const MediaApp& app, MediaStage stage, std::uint32_t done, std::uint32_t total,
                   std::string_view title, std::string_view text, const std::vector<TimedSegment>& segments);

// The last non-empty line of a tool's error output, trimmed; "no output" when there is none.
std::string stderr_tail(std::string_view output);

// Parts: nominally 600 s, never shorter than 300 s unless the audio ends; the cut is searched 5 s
// either side of the nominal end, in windows of 120 ms tried every 481 samples.
inline constexpr std::uint64_t kPartSamples = 9'600'000;
inline constexpr std::uint64_t kMinPartSamples = 4'800'000;
inline constexpr std::uint64_t kCutSearchSamples = 80'000;
inline constexpr std::size_t kQuietWindow = 1'920;
inline constexpr std::size_t kWindowStep = 481;

// The number of nominal parts of that many frames.
std::uint32_t plan_parts(std::uint64_t frames);
// The middle of the window with the smallest sum of absolute values; of equal sums the window
// nearer the middle of the samples wins, then the earlier one. None for fewer than 1,921 samples.
std::optional<std::size_t> quietest_point(std::span<const float> samples);
// Reads `count` samples from frame `start` on.
using RangeReader = std::function<Result<std::vector<float>>(std::uint64_t start, std::uint64_t count)>;
// Where the part that begins at `start` ends.
std::uint64_t part_end(std::uint64_t start, std::uint64_t frames, const RangeReader& read);

// Loads the selected model unless one is loaded or loading, or the transcription runs on a
// service; the load's failure is the job's.
Status model_ready(managers::TranscriptionManager& manager, const settings::AppSettings& settings);

// Interface language key to the label of a speaker, "{{n}}" standing for the number.
const std::map<std::string, std::string, std::less<>>& speaker_label();
// The label template of an interface language setting: its normalized tag, else its language,
// else English.
std::string speaker_template(std::string_view app_language);
// "Speaker N" becomes the template with N; other labels (known speakers' names) stay as they are.
std::vector<TimedSegment> localize_speakers(std::string_view speaker_template, std::vector<TimedSegment> segments);
// Speaker turns when any segment has a speaker, else the parts' texts joined with spaces.
std::string compose_text(const std::vector<std::string>& part_texts, const std::vector<TimedSegment>& segments);

// `transcribe_media`, `cancel_media_transcription` and `get_media_tools`.
Status register_media_commands(ipc::Dispatcher& dispatcher, MediaApp app);

}  // namespace vorsaline::media
