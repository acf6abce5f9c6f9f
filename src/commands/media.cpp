/*
 * Turns an audio or video file, or a web link, into a transcript with timed segments. yt-dlp
 * fetches a link into a temporary folder, ffmpeg decodes the input to a plain WAV file, and the
 * samples are transcribed part by part, cut where the sound is quiet. Segments are moved to the
 * time of the whole recording and their speakers named in the app's language, with progress sent
 * along the way. A shared CANCEL_FLAG is cleared when a job starts, set by the cancel command and
 * checked before decoding and before each part.
 */
#include "src/commands/media.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/managers/transcription/speakers.h"
#include "src/process.h"
#include "src/settings/settings_store.h"
#include "src/transcript_export.h"
#include "src/tray_i18n/tray_i18n.h"

namespace vorsaline::media {
namespace {

namespace fs = std::filesystem;
namespace wav = audio_toolkit::audio::utils;

// The end of a tool's error output is where it says what went wrong.
constexpr std::size_t kErrorTailBytes = 64 * 1024;
// Bounds only the title lookup, which the job can do without. Fetching and decoding pass no limit,
// since a long recording may take long.
constexpr auto kTitleLimit = std::chrono::seconds(60);
constexpr std::string_view kNumberPlaceholder = "{{n}}";

// The job's private folder, made fresh (mode 0700, a name nobody can guess beforehand) and removed
// with everything in it when the job ends.
class TempFolder {
 public:
  // mkdtemp replaces the six X's in place, so the name must be a writable string that ends in
  // them. The root is made absolute because the temporary directory may be given as a relative
  // path; the output name handed to ffmpeg then starts with a slash and cannot be read as an
  // option.
  static Result<TempFolder> create() {
    std::error_code ec;
    fs::path root = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    root = fs::absolute(root, ec);
    if (ec) return fail(ec.message());
    std::string name = (root / "vorsaline-media-XXXXXX").string();
    if (!::mkdtemp(name.data())) return fail(std::strerror(errno));
    return TempFolder(fs::path(name));
  }
  // Leaves the other object with an empty path, which its destructor skips. Otherwise the folder
  // would be removed while the new owner still uses it.
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec)
      log::warn(kTarget, "Could not remove the media job's temporary folder {}: {}", path_.string(), ec.message());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Runs a tool with the null device as its input; a start failure is "could not run" and the
// tool's path, an unsuccessful end the last line of its error output.
Result<std::string> run_tool(const fs::path& tool, std::vector<std::string> args,
                             std::optional<std::chrono::milliseconds> timeout) {
  ProcessRequest request;
  request.program = tool.string();
  request.args = std::move(args);
  request.timeout = timeout;
  request.output_cap = kErrorTailBytes;
  request.err_keeps_tail = true;
  log::debug(kTarget, "Running {}", request.program);
  auto outcome = run_process(request);
  if (!outcome) return fail(fmt::format("could not run {}", request.program));
  // Running out of time counts as a failure whatever the exit code says.
  if (outcome->timed_out || outcome->exit_code != 0) return fail(stderr_tail(outcome->err));
  return std::move(outcome->out);
}

// Only these two prefixes in lower case make a link; anything else is taken as a file path.
bool is_link(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

// stat follows symbolic links, so a link to a regular file is accepted, while a folder, pipe or
// device is not.
bool is_regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "Speaker N" with N an unsigned 32-bit decimal (a leading "+" allowed).
std::optional<std::uint32_t> speaker_number(std::string_view label) {
  constexpr std::string_view prefix = "Speaker ";
  if (!label.starts_with(prefix)) return std::nullopt;
  std::string_view digits = label.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // from_chars takes no "+", hence the strip above, and it reports a number too large for 32 bits.
  // The check of the end refuses trailing text: "Speaker 12" gives 12, "Speaker 12a" and "Speaker
  // 4294967296" give nothing.
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The search goes on behind each match in the source text, so inserted text is not searched again.
// The text to find must not be empty, or the search would never move on.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, start)) {
    out.append(text.substr(start, at - start));
    out.append(with);
    start = at + what.size();
  }
  out.append(text.substr(start));
  return out;
}

// The link's title as yt-dlp prints it; the link itself when it cannot tell.
std::string link_title(const fs::path& yt_dlp, const std::string& source) {
  // The user's own yt-dlp configuration is ignored, a link that names both a video and a playlist
  // means the video, and "--" ends the options before the link.
  auto printed = run_tool(yt_dlp,
                          {"--ignore-config", "--no-exec", "--no-playlist", "--skip-download", "--print", "%(title)s",
                           "--", source},
                          kTitleLimit);
  if (!printed) return source;
  // The tool may print bytes that are not UTF-8 and ends its line with a newline; both are put
  // right before the title is shown.
  std::string title(trim_unicode_space(lossy_utf8(*printed)));
  return title.empty() ? source : title;
}

// The fetched file, named "source." and the extension yt-dlp chose.
Result<fs::path> fetch_link(const fs::path& yt_dlp, const std::string& source, const fs::path& folder) {
  // Prefers a stream with sound alone and falls back to the best combined one, whose picture
  // ffmpeg drops later.
  auto fetched = run_tool(yt_dlp,
                          {"--ignore-config", "--no-exec", "--no-playlist", "--no-progress", "--no-warnings", "-f",
                           "bestaudio/best", "-o", (folder / "source.%(ext)s").string(), "--", source},
                          std::nullopt);
  if (!fetched) return fail(fetched.error());
  std::error_code ec;
  // The extension is not known beforehand, so the file is found by its stem: "source.webm"
  // matches, while an unfinished "source.webm.part" has the stem "source.webm" and does not.
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("could not read {}", folder.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().stem() == "source") return it->path();
  }
  return fail("That link carried no audio we could fetch.");
}

std::uint32_t saturated_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// These names go out in the progress events, so they are part of what the page relies on.
std::string_view stage_name(MediaStage stage) {
  switch (stage) {
    case MediaStage::fetching: return "fetching";
    case MediaStage::reading: return "reading";
    case MediaStage::transcribing: return "transcribing";
    case MediaStage::done: return "done";
  }
  return "done";
}

OrderedJson to_json(const MediaTranscript& transcript) {
  OrderedJson segments = OrderedJson::array();
  for (const auto& s : transcript.segments) segments.push_back(vorsaline::to_json(s));
  return OrderedJson{{"title", transcript.title}, {"text", transcript.text}, {"segments", std::move(segments)}};
}

// A tool that was not found is answered as null, so both keys are present either way.
OrderedJson to_json(const MediaTools& tools) {
  auto path = [](const std::optional<fs::path>& p) { return p ? OrderedJson(p->string()) : OrderedJson(nullptr); };
  return OrderedJson{{"ffmpeg", path(tools.ffmpeg)}, {"yt_dlp", path(tools.yt_dlp)}};
}

// The order is the order of preference: PATH first, then the fixed folders, then those under the
// home folder. The latter also serve a program started with a short PATH.
std::vector<fs::path> tool_search_folders() {
  std::vector<fs::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Skips empty and relative entries, which would depend on the current folder: "/a::b:/c"
      // yields /a and /c.
      if (entry.starts_with('/')) folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  folders.emplace_back("/usr/local/bin");
  folders.emplace_back("/usr/bin");
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    folders.push_back(fs::path(home) / ".local/bin");
    folders.push_back(fs::path(home) / "bin");
  }
  return folders;
}

// Returns the first match in folder order. The file must be regular, so a folder named like the
// tool is passed over, and an execute bit for anyone is enough.
std::optional<fs::path> find_tool(std::string_view name, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    fs::path candidate = folder / name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view name) { return find_tool(name, tool_search_folders()); }

MediaTools find_media_tools() {
  const auto folders = tool_search_folders();
  return {find_tool("ffmpeg", folders), find_tool("yt-dlp", folders)};
}

// Each event carries the text and segments it is given as a whole, not just what is new, so a
// listener can replace what it shows. Without an event sink nothing is sent.
void emit_progress(const MediaApp& app, MediaStage stage, std::uint32_t done, std::uint32_t total,
                   std::string_view title, std::string_view text, const std::vector<TimedSegment>& segments) {
  if (!app.events) return;
  Json list = Json::array();
  for (const auto& s : segments) list.push_back(Json::parse(vorsaline::to_json(s).dump()));
  Json payload{{"stage", stage_name(stage)}, {"done", done},     {"total", total},
               {"title", title},             {"text", text},     {"segments", std::move(list)}};
  ipc::emit_typed(*app.events, "MediaTranscriptionProgress", payload);
}

// Walks back from the end to the last line that is not blank: "a\nboom\n\n" gives "boom". Output
// with nothing but blanks gives "no output".
std::string stderr_tail(std::string_view output) {
  const std::string text = lossy_utf8(output);
  std::string_view rest(text);
  while (true) {
    const auto newline = rest.rfind('\n');
    const std::string_view line =
        trim_unicode_space(newline == std::string_view::npos ? rest : rest.substr(newline + 1));
    if (!line.empty()) return std::string(line);
    if (newline == std::string_view::npos) return "no output";
    rest = rest.substr(0, newline);
  }
}

// Divides rounding up, so two and a half parts count as 3, and does it without an addition that
// could overflow. This is a plan from full-length parts: quiet cuts move the ends, so the real
// number may differ.
std::uint32_t plan_parts(std::uint64_t frames) {
  return saturated_u32(frames / kPartSamples + (frames % kPartSamples != 0 ? 1 : 0));
}

// Slides a window over the samples, sums the absolute values in it and returns the middle of the
// window with the least sum. Equal sums go to the window nearest the middle. With 10 silent
// samples, a window of 4 and a step of 1, offsets 0 to 6 tie, 3 wins, and the result is 5. Nothing
// is returned when the samples are no longer than one window.
std::optional<std::size_t> quietest_point(std::span<const float> samples) {
  if (samples.size() <= kQuietWindow) return std::nullopt;
  const std::size_t middle = (samples.size() - kQuietWindow) / 2;
  // The offsets are unsigned, so the smaller is taken from the larger; a negative difference would
  // wrap round to a huge one.
  auto distance = [middle](std::size_t offset) { return offset > middle ? offset - middle : middle - offset; };
  std::size_t best = 0;
  double best_sum = std::numeric_limits<double>::infinity();
  for (std::size_t offset = 0; offset + kQuietWindow <= samples.size(); offset += kWindowStep) {
    // In doubles the sum of 16-bit values over a window is exact, so equal sums are truly equal.
    double sum = 0;
    for (float x : samples.subspan(offset, kQuietWindow)) sum += std::abs(static_cast<double>(x));
    if (sum < best_sum || (sum == best_sum && distance(offset) < distance(best))) {
      best = offset;
      best_sum = sum;
    }
  }
  return best + kQuietWindow / 2;
}

// Looks for a quiet cut on both sides of the full part length. With made-up sizes of 100 for a
// part and 10 for the search, start 0 and 250 frames, it reads 90 to 110; a quiet point at 4 gives
// the cut 94, where the next part begins. A remainder that fits into one part is taken whole.
std::uint64_t part_end(std::uint64_t start, std::uint64_t frames, const RangeReader& read) {
  if (start + kPartSamples >= frames) return frames;
  const std::uint64_t nominal = start + kPartSamples;
  const std::uint64_t from = nominal > kCutSearchSamples ? nominal - kCutSearchSamples : 0;
  const std::uint64_t to = std::min(nominal + kCutSearchSamples, frames);
  std::uint64_t cut = nominal;
  // A failed read is no error here: the cut stays at the full part length.
  if (auto samples = read(from, to - from); samples)
    if (auto point = quietest_point(*samples)) cut = from + *point;
  // Keeps the part from getting too short and from passing the end. clamp needs its bounds in
  // order; since start + kPartSamples lies below frames here, that holds as long as
  // kMinPartSamples is not larger than kPartSamples.
  return std::clamp(cut, start + kMinPartSamples, frames);
}

// Success does not mean that the model is in memory: another load may still be under way. In api
// mode no local model is needed, so none is loaded.
Status model_ready(managers::TranscriptionManager& manager, const settings::AppSettings& settings) {
  if (settings.transcription_mode == settings::TranscriptionMode::api) return {};
  if (manager.is_model_loaded() || manager.is_loading()) return {};
  // A load that began meanwhile holds the flag; the transcription waits for it.
  auto loading = manager.begin_loading();
  if (!loading) return {};
  return manager.load_model(*loading, settings.selected_model);
}

// Each label needs the placeholder, or localize_speakers would leave the segments as they are. The
// "en" entry must stay, since speaker_template falls back on it with at(), which throws for a
// missing key.
const std::map<std::string, std::string, std::less<>>& speaker_label() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ar", "المتحدث {{n}}"},   {"bg", "Говорител {{n}}"}, {"ca", "Parlant {{n}}"},     {"cs", "Mluvčí {{n}}"},
      {"da", "Taler {{n}}"},      {"de", "Sprecher {{n}}"},  {"en", "Speaker {{n}}"},     {"es", "Hablante {{n}}"},
      {"fr", "Intervenant {{n}}"}, {"he", "דובר {{n}}"},     {"hi", "वक्ता {{n}}"},        {"id", "Pembicara {{n}}"},
      {"it", "Parlante {{n}}"},   {"ja", "話者{{n}}"},       {"ko", "화자 {{n}}"},         {"ne", "वक्ता {{n}}"},
      {"nl", "Spreker {{n}}"},    {"pl", "Mówca {{n}}"},     {"pt", "Orador {{n}}"},      {"ru", "Спикер {{n}}"},
      {"sv", "Talare {{n}}"},     {"tr", "Konuşmacı {{n}}"}, {"uk", "Спікер {{n}}"},      {"vi", "Người nói {{n}}"},
      {"zh", "说话人{{n}}"},      {"zh-TW", "說話者{{n}}"},
  };
  return table;
}

// Tries the full locale first, then the language alone, then English, so "zh-TW" gets its own
// label and not that of "zh". The full name is compared in lower case on both sides.
std::string speaker_template(std::string_view app_language) {
  const auto& table = speaker_label();
  const auto [normalized, language] =
      tray_i18n::normalize_locale(app_language.empty() ? std::nullopt : std::optional<std::string_view>(app_language));
  const std::string wanted = ascii_lower(normalized);
  for (const auto& [key, label] : table)
    if (ascii_lower(key) == wanted) return label;
  if (auto it = table.find(language); it != table.end()) return it->second;
  return table.at("en");
}

// Turns "Speaker 2" into "Sprecher 2" for the template "Sprecher {{n}}"; labels of another form
// stay as they are.
std::vector<TimedSegment> localize_speakers(std::string_view speaker_template, std::vector<TimedSegment> segments) {
  const std::string_view label = trim_unicode_space(speaker_template);
  // Without a place for the number all speakers would get the same name, so the segments are
  // returned unchanged.
  if (label.find(kNumberPlaceholder) == std::string_view::npos) return segments;
  for (auto& segment : segments) {
    if (!segment.speaker) continue;
    if (auto n = speaker_number(*segment.speaker))
      segment.speaker = replace_all(label, kNumberPlaceholder, std::to_string(*n));
  }
  return segments;
}

// Text by speaker turns wins if the segments give one. Otherwise the parts are trimmed and joined
// with one space, and blank ones are skipped: "a ", "" and " b" give "a b".
std::string compose_text(const std::vector<std::string>& part_texts, const std::vector<TimedSegment>& segments) {
  if (auto turns = transcript_export::speaker_turn_text(segments)) return *turns;
  std::string text;
  for (const auto& part : part_texts) {
    const std::string_view trimmed = trim_unicode_space(part);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  return text;
}

// A stop noticed before decoding is an error, but one noticed between parts returns what was
// transcribed so far. The temporary folder goes with its owner on each way out.
Result<MediaTranscript> transcribe_source(const MediaApp& app, std::string_view raw_source) {
  const std::string source(trim_unicode_space(raw_source));
  if (source.empty()) return fail("There is nothing to transcribe yet.");
  // Read once, so the whole job keeps to one model and one label language even if the settings
  // change meanwhile.
  const settings::AppSettings settings = app.get_settings ? app.get_settings() : settings::get_settings();
  const std::string label = speaker_template(settings.app_language);
  auto folder = TempFolder::create();
  if (!folder) return fail(folder.error());
  const auto folders = app.tool_folders ? *app.tool_folders : tool_search_folders();

  fs::path input;
  std::string title;
  if (is_link(source)) {
    auto yt_dlp = find_tool("yt-dlp", folders);
    if (!yt_dlp) return fail("yt-dlp is what fetches a link, and it is not installed.");
    // Sent with the link as the title first, because the lookup of the real title can take up to a
    // minute.
    emit_progress(app, MediaStage::fetching, 0, 0, source, "", {});
    title = link_title(*yt_dlp, source);
    emit_progress(app, MediaStage::fetching, 0, 0, title, "", {});
    auto fetched = fetch_link(*yt_dlp, source, folder->path());
    if (!fetched) return fail(fetched.error());
    input = std::move(*fetched);
  } else {
    // Only a regular file: ffmpeg would wait for ever on a pipe or a device.
    if (!is_regular_file(source)) return fail(fmt::format("There is no file at {}.", source));
    std::error_code ec;
    input = fs::absolute(source, ec);
    if (ec) return fail(fmt::format("There is no file at {}.", source));
    const fs::path name = fs::path(source).filename();
    title = name.empty() || name == "." || name == ".." ? source : lossy_utf8(name.string());
  }

  if (CANCEL_FLAG.load()) return fail("Stopped.");
  auto ffmpeg = find_tool("ffmpeg", folders);
  if (!ffmpeg) return fail("ffmpeg is what reads an audio or video file, and it is not installed.");
  emit_progress(app, MediaStage::reading, 0, 0, title, "", {});
  // The arguments below drop the picture and ask for one channel at 16000 samples a second; the
  // conversion to milliseconds further down counts on that rate.
  const fs::path audio = folder->path() / "audio.wav";
  // "file:" and the protocol list keep a name such as "concat:…" or "subfile,…" a file name.
  if (auto decoded = run_tool(*ffmpeg,
                              {"-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file", "-i",
                               "file:" + input.string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-f",
                               "wav", audio.string()},
                              std::nullopt);
      !decoded)
    return fail(decoded.error());

  auto frames = wav::wav_frame_count(audio);
  if (!frames) return fail(fmt::format("could not open {}", audio.string()));
  if (*frames == 0) return fail("There is no sound in that.");

  // Only now, after the input has proved readable and not empty, so that a bad file does not cost
  // a model load.
  if (auto ready = model_ready(*app.transcription, settings); !ready) return fail(ready.error());

  const std::uint32_t total = plan_parts(*frames);
  const RangeReader read = [&audio](std::uint64_t start, std::uint64_t count) {
    return wav::read_wav_range(audio, start, count);
  };
  std::vector<std::string> part_texts;
  std::vector<TimedSegment> segments;
  std::uint32_t done = 0;
  for (std::uint64_t start = 0; start < *frames;) {
    if (CANCEL_FLAG.load()) {
      log::info(kTarget, "Media transcription stopped after {} of {} parts", done, total);
      break;
    }
    // A translated copy for the event. The collected segments keep their "Speaker N" labels, which
    // localize_speakers needs to recognize them at the end.
    auto localized = localize_speakers(label, segments);
    emit_progress(app, MediaStage::transcribing, done, total, title, compose_text(part_texts, localized), localized);
    const std::uint64_t cut = part_end(start, *frames, read);
    auto samples = read(start, cut - start);
    if (!samples) return fail(samples.error());
    // An unload right after each transcription (a setting) or the idle unload would leave the
    // next part without a model.
    if (done > 0)
      if (auto ready = model_ready(*app.transcription, settings); !ready) return fail(ready.error());
    auto transcript = app.transcription->transcribe_detailed(std::move(*samples), {});
    if (!transcript) return fail(transcript.error());
    // Each part numbers its own speakers; the clips a roster keeps of new voices serve no later
    // request here, so the part's samples are not kept for them.
    managers::SpeakerRoster roster;
    managers::label_speakers(roster, transcript->segments, {});
    // The transcript's times count from the start of the part. For a part starting at sample
    // 480000 the offset is 30000 ms, so a segment at 1200 ms moves to 31200 ms.
    const std::uint64_t offset_ms = start * 1000 / 16000;
    for (auto& segment : transcript->segments) {
      segment.start_ms += offset_ms;
      segment.end_ms += offset_ms;
      segments.push_back(std::move(segment));
    }
    part_texts.push_back(std::move(transcript->text));
    ++done;
    // The next part starts exactly at the cut, so no sample is skipped or transcribed twice.
    start = cut;
  }

  MediaTranscript result;
  result.title = std::move(title);
  result.segments = localize_speakers(label, std::move(segments));
  // Composed from the translated segments, so that the names in the text and in the segments
  // agree.
  result.text = compose_text(part_texts, result.segments);
  emit_progress(app, MediaStage::done, done, total, result.title, result.text, result.segments);
  return result;
}

Status register_media_commands(ipc::Dispatcher& dispatcher, MediaApp app) {
  auto shared = std::make_shared<const MediaApp>(std::move(app));
  if (auto st = dispatcher.register_body("transcribe_media", {"string"}, "MediaTranscript",
                                         [shared](const ipc::CommandContext& ctx) -> Result<Json> {
                                           // Clears a cancel that came while no job was running,
                                           // which would otherwise stop this one at its first
                                           // check.
                                           CANCEL_FLAG.store(false);
                                           auto transcript = transcribe_source(*shared, ctx.get<std::string>("source"));
                                           if (!transcript) {
                                             log::info(kTarget, "Media transcription failed: {}", transcript.error());
                                             return fail(transcript.error());
                                           }
                                           return Json::parse(to_json(*transcript).dump());
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body("cancel_media_transcription", {}, "none",
                                         [](const ipc::CommandContext&) -> Result<Json> {
                                           // Only sets the flag and answers at once; the job
                                           // notices it at its next check and gives its own
                                           // answer.
                                           CANCEL_FLAG.store(true);
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  // Searches at each call, so a tool installed while the program runs is found.
  return dispatcher.register_body("get_media_tools", {}, "MediaTools", [](const ipc::CommandContext&) -> Result<Json> {
    return Json::parse(to_json(find_media_tools()).dump());
  });
}

}  // namespace vorsaline::media
