// The media job end to end: real ffmpeg decodes files the tests write, real yt-dlp fetches from a
// server on 127.0.0.1, a stub yt-dlp shows the exact arguments, and the transcription runs through
// a cloud interface served on 127.0.0.1 (the bundled model's runs are in media_slow_test.cpp and
// the invoke test).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/commands/media.h"
#include "src/transcript_export.h"
#include "tests/src/http/local_server.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/manager_support.h"

namespace transcription_media_job_test {
namespace {

namespace fs = std::filesystem;
namespace media = vorsaline::media;
using transcription_test::Harness;
using vorsaline::TimedSegment;
using vorsaline::settings::TranscriptionMode;
using vorsaline::testing::LocalServer;
using vorsaline::testing::ReceivedRequest;
using vorsaline::testing::Reply;

// Runs whole media jobs and checks what comes back, what was sent out and what is left on disk.
// Tests write short tones as WAV files or serve them over HTTP, hand the source to the job, and
// read the samples back from the requests a local transcription server received. The fixture ties
// this together: it points TMPDIR at its own folder, builds the harness on first need and records
// progress events. The stop flag is global to the process, so it is cleared around each test.
std::vector<float> tone(double seconds, double amplitude = 0.3) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 220 * i / 16000.0));
  return x;
}

// An ASSERT here returns from this helper but not from the calling test, which goes on with the
// failure recorded.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
  ASSERT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(path, samples));
}

// The number of samples of a WAV file sent in a transcription request.
std::size_t sent_samples(const ReceivedRequest& request) {
  // Expects a 44-byte WAV header followed by 16-bit mono samples of two bytes each: a part of
  // 64,044 bytes gives (64,044 - 44) / 2 = 32,000 samples, or 2 s.
  for (const auto& part : vorsaline::testing::parse_multipart(request))
    if (part.name == "file") return (part.data.size() - 44) / 2;
  return 0;
}

// A cloud transcription interface on 127.0.0.1: every part is answered with two speakers.
struct Api {
  // Declared before the server whose handler calls it, so it is built first and destroyed last.
  std::function<void()> on_request;
  LocalServer server{[this](const ReceivedRequest&) {
    // Most tests leave the hook empty, and calling an empty std::function would throw.
    if (on_request) on_request();
    return vorsaline::testing::json_reply(200, "OK", R"({"text":"one two","segments":[
        {"speaker":"A","start":0.5,"end":1.5,"text":"one"},
        {"speaker":"B","start":2.0,"end":3.0,"text":"two"}]})");
  }};
};

class MediaJob : public ::testing::Test {
 protected:
  // Each job's temporary folder goes into a folder of the test's own, so what it leaves is seen.
  vorsaline::testing::TempDir tmp;
  // Holds the files a test writes as sources. Like `tmp`, it is built before TMPDIR is redirected,
  // since members are built in the order they are declared.
  vorsaline::testing::TempDir dir;
  // Reads the path of `tmp`, so it has to stay below that member.
  vorsaline::testing::ScopedEnv tmpdir{{"TMPDIR", tmp.path().string()}};
  // Made by use_api(), by the test itself, or by app() when neither did so. Being declared after
  // `tmpdir`, it is destroyed while the redirection still stands.
  std::unique_ptr<Harness> harness;
  // Receives the job's progress. Model-state events go to the harness's own recorder, so the two
  // kinds do not mix.
  vorsaline::ipc::RecordingEventSink events;

  // 610 s of tone with one quiet second from 597 s, written once for the tests that need two parts
  // (before any test points TMPDIR elsewhere).
  static inline std::unique_ptr<vorsaline::testing::TempDir> shared_;
  // The long file is written once for the suite because it holds 610 × 16,000 = 9,760,000 samples.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<vorsaline::testing::TempDir>();
    auto samples = tone(610);
    // The silence covers samples 9,552,000 to 9,568,000, shortly before the ten-minute mark at
    // 9,600,000, where the job looks for a place to cut.
    std::fill(samples.begin() + 597 * 16000, samples.begin() + 598 * 16000, 0.0f);
    write_wav(*shared_ / "long.wav", samples);
  }
  static void TearDownTestSuite() { shared_.reset(); }
  static fs::path two_part_wav() { return *shared_ / "long.wav"; }

  // The flag outlives a test, so a stop raised in one would end the first job of the next.
  // Clearing it here also means a test that wants an early stop must raise it in its own body.
  void SetUp() override { media::CANCEL_FLAG = false; }
  void TearDown() override { media::CANCEL_FLAG = false; }

  // Transcribed through the cloud interface of `api`, speaker labels in German.
  void use_api(Api& api) {
    // An empty id list leaves the models folder empty, so a job that succeeds here cannot have
    // used a local model.
    harness = std::make_unique<Harness>(std::vector<std::string>{});
    // The address of `api` is copied into the settings, so `api` has to live until the last job
    // that uses this harness has ended.
    harness->settings->change([&](auto& s) {
      s.transcription_mode = TranscriptionMode::api;
      s.transcription_provider_id = "local";
      s.transcription_providers = {{"local", "Local API", api.server.url("/v1"), true, false, "whisper-1", {}}};
      s.app_language = "de";
    });
  }

  // Without `tool_folders` the job searches its usual places; a given list replaces them, which
  // lets a test hide a tool that is installed.
  media::MediaApp app(std::optional<std::vector<fs::path>> tool_folders = std::nullopt) {
    if (!harness) harness = std::make_unique<Harness>(std::vector<std::string>{});
    // The settings are read through a shared pointer at each call, so later changes to the harness
    // settings reach the job. The recorder is passed by address and belongs to the fixture.
    return {[s = harness->settings] { return s->get(); }, harness->manager, &events, std::move(tool_folders)};
  }

  // "stage done/total title" of every progress event.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : events.events()) {
      // Any other kind of event in this recorder fails the test that asks for the progress.
      EXPECT_EQ(e.name, "media-transcription-progress");
      const auto& p = e.payload;
      out.push_back(fmt::format("{} {}/{} {}", p.at("stage").get<std::string>(), p.at("done").get<std::uint32_t>(),
                                p.at("total").get<std::uint32_t>(), p.at("title").get<std::string>()));
    }
    return out;
  }

  // The jobs' folders still there (the harness and the stubs keep theirs beside them).
  std::vector<fs::path> left_in_tmp() {
    std::vector<fs::path> out;
    // Filters by the prefix of the job's folder names, because the harness and the stubs also
    // create folders under TMPDIR.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("vorsaline-media-")) out.push_back(e.path());
    return out;
  }
};

// The exact cut is left open within the quiet second, and the expected times of the second part
// are worked out from the samples really sent.
TEST_F(MediaJob, TwoPartsAreCutInAPauseAndTheirTimesAndSpeakersFollow) {
  Api api;
  use_api(api);
  // The first part ends inside the quiet second.
  auto transcript = media::transcribe_source(app(), two_part_wav().string());
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(progress(), (std::vector<std::string>{"reading 0/0 long.wav", "transcribing 0/2 long.wav",
                                                  "transcribing 1/2 long.wav", "done 2/2 long.wav"}));
  const auto requests = api.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::size_t first = sent_samples(requests[0]);
  EXPECT_GT(first, 597u * 16000);
  EXPECT_LT(first, 598u * 16000);
  // Together the parts make up the whole recording, so nothing is lost or sent twice at the cut.
  EXPECT_EQ(first + sent_samples(requests[1]), 610u * 16000);

  // Samples to milliseconds, fraction dropped: a cut at sample 9,560,000 would give 597,500.
  const std::uint64_t offset = first * 1000 / 16000;
  // The server answers both parts alike, with times counted from the part's own start. The second
  // pair must therefore be moved by the offset, while A and B become the same numbered labels in
  // both parts.
  const std::vector<TimedSegment> want = {{500, 1500, "one", "Sprecher 1"},
                                          {2000, 3000, "two", "Sprecher 2"},
                                          {offset + 500, offset + 1500, "one", "Sprecher 1"},
                                          {offset + 2000, offset + 3000, "two", "Sprecher 2"}};
  EXPECT_EQ(transcript->segments, want);
  EXPECT_EQ(transcript->text, "Sprecher 1: one\n\nSprecher 2: two\n\nSprecher 1: one\n\nSprecher 2: two");
  // The second part's progress already carries the first part's words and times.
  const auto second = events.events()[2].payload;
  // Event 2 is "transcribing 1/2", sent once the first answer is in and before the second part is
  // done.
  EXPECT_EQ(second.at("text"), "Sprecher 1: one\n\nSprecher 2: two");
  EXPECT_EQ(second.at("segments").size(), 2u);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(MediaJob, AStopDuringAPartEndsTheJobWithThePartsDone) {
  Api api;
  // Raised while the first part's request is being answered. The reply still goes out, so that
  // part counts as done and the stop takes effect before the second.
  api.on_request = [] { media::CANCEL_FLAG = true; };
  use_api(api);

  auto transcript = media::transcribe_source(app(), two_part_wav().string());
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(progress(),
            (std::vector<std::string>{"reading 0/0 long.wav", "transcribing 0/2 long.wav", "done 1/2 long.wav"}));
  EXPECT_EQ(api.server.request_count(), 1u);
  // A stop after a finished part is a success with partial text, unlike a stop before decoding,
  // which is an error.
  EXPECT_EQ(transcript->text, "Sprecher 1: one\n\nSprecher 2: two");
  EXPECT_EQ(transcript->segments.size(), 2u);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(MediaJob, AStopBeforeDecodingFails) {
  write_wav(dir / "a.wav", tone(1));
  // Set after SetUp has cleared the flag. The job must not reset it on entry, or this stop would
  // be lost.
  media::CANCEL_FLAG = true;
  auto transcript = media::transcribe_source(app(), (dir / "a.wav").string());
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error(), "Stopped.");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(left_in_tmp().empty());
}

// ffmpeg has a "concat:" protocol, so this file name passed on unchanged would be taken for a list
// of inputs.
TEST_F(MediaJob, ANameThatLooksLikeAProtocolIsReadAsThatFile) {
  Api api;
  use_api(api);
  write_wav(dir / "concat:x.wav", tone(2));
  const auto here = fs::current_path();
  // The source must be relative for the test to mean anything: an absolute path would start with a
  // slash and hide the prefix.
  fs::current_path(dir.path());
  auto transcript = media::transcribe_source(app(), "concat:x.wav");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in this folder.
  fs::current_path(here);
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->title, "concat:x.wav");
  ASSERT_EQ(api.server.request_count(), 1u);
  EXPECT_EQ(sent_samples(api.server.requests()[0]), 32000u);
}

TEST_F(MediaJob, SourcesThatAreNoMediaFileFail) {
  // Opening a FIFO that has no writer blocks, so the job has to refuse it by its type without
  // reading it.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  std::ofstream(dir / "notes.txt") << "not a recording\n";
  // A WAV file with a header and no samples passes the file check and fails only after decoding.
  write_wav(dir / "empty.wav", {});
  // The upper-case scheme shows that such a source is treated as a path here, not as a link.
  struct Case {
    std::string source;
    std::string error;
  } cases[] = {
      {"   \t", "There is nothing to transcribe yet."},
      {(dir / "missing.wav").string(), "There is no file at " + (dir / "missing.wav").string() + "."},
      {dir.path().string(), "There is no file at " + dir.path().string() + "."},
      {(dir / "pipe.wav").string(), "There is no file at " + (dir / "pipe.wav").string() + "."},
      {"HTTP://example.invalid/a.mp3", "There is no file at HTTP://example.invalid/a.mp3."},
      {(dir / "empty.wav").string(), "There is no sound in that."},
  };
  for (const auto& c : cases) {
    auto transcript = media::transcribe_source(app(), c.source);
    ASSERT_FALSE(transcript) << c.source;
    EXPECT_EQ(transcript.error(), c.error);
  }
  // ffmpeg's own last line.
  auto text = media::transcribe_source(app(), (dir / "notes.txt").string());
  ASSERT_FALSE(text);
  // Only the end is compared, as ffmpeg may put the input's name before the message.
  EXPECT_TRUE(text.error().ends_with("Invalid data found when processing input")) << text.error();
  // Five of the six cases fail before the first event. The empty and the unreadable file reach
  // "reading" and stop there.
  EXPECT_EQ(progress(), (std::vector<std::string>{"reading 0/0 empty.wav", "reading 0/0 notes.txt"}));
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(MediaJob, AModelThatCannotLoadEndsTheJobWithItsMessage) {
  harness = std::make_unique<Harness>(std::vector<std::string>{});
  harness->settings->change([](auto& s) { s.selected_model = "no-such-model"; });
  write_wav(dir / "a.wav", tone(1));
  std::string load_error;
  {
    // The expected message is taken from the manager itself, so its wording is not fixed here. The
    // inner block releases the guard before the job starts, because the job does not load while
    // another load is under way.
    auto guard = harness->manager->begin_loading();
    ASSERT_TRUE(guard);
    auto direct = harness->manager->load_model(*guard, "no-such-model");
    ASSERT_FALSE(direct);
    load_error = direct.error();
  }

  auto transcript = media::transcribe_source(app(), (dir / "a.wav").string());
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error(), load_error);
  // The load fails after "reading" and before any "transcribing" event.
  EXPECT_EQ(progress(), std::vector<std::string>{"reading 0/0 a.wav"});
}

TEST_F(MediaJob, MissingToolsAreNamedBeforeTheyAreNeeded) {
  write_wav(dir / "a.wav", tone(1));
  // The folder is never created, so the search finds no tool even on a machine that has both.
  auto file = media::transcribe_source(app(std::vector<fs::path>{dir / "empty"}), (dir / "a.wav").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "ffmpeg is what reads an audio or video file, and it is not installed.");
  // The missing tool is reported before any network use; ".invalid" is a reserved ending that does
  // not resolve.
  auto link = media::transcribe_source(app(std::vector<fs::path>{dir / "empty"}), "https://example.invalid/talk");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "yt-dlp is what fetches a link, and it is not installed.");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(left_in_tmp().empty());
}

// A WAV file served on 127.0.0.1, as a direct media link.
struct MediaServer {
  // The first member, so `MediaServer served{bytes}` fills it and the server below takes its
  // default. The handler reads it through `this`, so the object has to stay where it was built.
  std::string wav;
  LocalServer server{[this](const ReceivedRequest& request) {
    Reply reply;
    if (request.target != "/talk.wav") {
      reply.status = 404;
      reply.reason = "Not Found";
      return reply;
    }
    // The audio type lets yt-dlp take the address for a media file rather than a web page.
    reply.headers = {{"Content-Type", "audio/x-wav"}};
    reply.body = wav;
    return reply;
  }};
};

TEST_F(MediaJob, ALinkIsFetchedByYtDlpAndTitledByIt) {
  Api api;
  use_api(api);
  write_wav(dir / "talk.wav", tone(3));
  MediaServer served{*vorsaline::read_file(dir / "talk.wav")};
  const std::string link = served.server.url("/talk.wav");

  auto transcript = media::transcribe_source(app(), link);
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->title, "talk");
  // The link stands in as the title until yt-dlp has answered, hence two "fetching" events; from
  // then on the fetched title is used.
  EXPECT_EQ(progress(), (std::vector<std::string>{"fetching 0/0 " + link, "fetching 0/0 talk", "reading 0/0 talk",
                                                  "transcribing 0/1 talk", "done 1/1 talk"}));
  ASSERT_EQ(api.server.request_count(), 1u);
  // 3 s × 16,000 samples.
  EXPECT_EQ(sent_samples(api.server.requests()[0]), 48000u);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(MediaJob, WithYtDlpButNoFfmpegTheLinkIsFetchedFirst) {
  write_wav(dir / "talk.wav", tone(1));
  MediaServer served{*vorsaline::read_file(dir / "talk.wav")};
  fs::create_directories(dir / "tools");
  // Linking the one tool into a folder of its own offers yt-dlp without the ffmpeg that may sit
  // beside it in /usr/bin.
  fs::create_symlink("/usr/bin/yt-dlp", dir / "tools" / "yt-dlp");

  auto transcript = media::transcribe_source(app(std::vector<fs::path>{dir / "tools"}), served.server.url("/talk.wav"));
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error(), "ffmpeg is what reads an audio or video file, and it is not installed.");
  // A lower bound, since yt-dlp may send more than one request per run.
  EXPECT_GE(served.server.request_count(), 2u) << "the title and the fetch";
  // Both are "fetching" events; the missing ffmpeg ends the job before "reading".
  EXPECT_EQ(progress().size(), 2u);
  EXPECT_TRUE(left_in_tmp().empty());
}

// A yt-dlp of the test's own: it writes each call's arguments (and for the fetch the temporary
// folder's mode) to a log, then answers as the case says.
struct StubYtDlp {
  // Closes the record of one call in the log. It has to differ from any argument, or a call would
  // be split in two.
  static constexpr std::string_view kEnd = "@@end@@";
  fs::path folder;
  fs::path log;

  // Each argument is logged on a line of its own. A call without `-o` is the title call: it ends
  // its record, runs `title_step` and exits 0 unless that step exits first. Otherwise the script
  // takes the folder from the `-o` value, logs its mode as an extra line and runs `fetch_step`,
  // which can use `$dir`.
  StubYtDlp(const fs::path& dir, const std::string& title_step, const std::string& fetch_step)
      : folder(dir / "stub"), log(dir / "calls.log") {
    fs::create_directories(folder);
    const std::string to_log = " >> '" + log.string() + "'\n";
    std::ofstream(folder / "yt-dlp") << "#!/bin/sh\n"
                                     << "printf '%s\\n' \"$@\"" << to_log
                                     << "out=''; prev=''\n"
                                     << "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                                     << "if [ -z \"$out\" ]; then echo " << kEnd << to_log << title_step
                                     << "\nexit 0\nfi\n"
                                     << "dir=$(dirname \"$out\")\n"
                                     << "stat -c '%a' \"$dir\"" << to_log << "echo " << kEnd << to_log << fetch_step
                                     << "\n";
    // Without an execute bit the search would pass over the stub and take the next yt-dlp it
    // finds.
    fs::permissions(folder / "yt-dlp", fs::perms::owner_all);
  }

  // The calls, each its arguments.
  std::vector<std::vector<std::string>> calls() const {
    // Starts with one open record, and each end marker opens another. Two calls therefore leave
    // three records, the last one empty, which is dropped at the end.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line == kEnd) out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }
};

TEST_F(MediaJob, TheStubSeesTheExactArgumentsAndItsAnswersDecide) {
  write_wav(dir / "fixture.wav", tone(1));
  // `$dir` stays unexpanded here; the stub's shell fills it in with the job's folder when the
  // fetch runs.
  const std::string copy = "cp '" + (dir / "fixture.wav").string() + "' \"$dir/source.wav\"";
  // The `?` and `&` show that the link arrives as one argument, not cut or run by a shell.
  const std::string link = "https://example.invalid/watch?v=1&list=2";
  struct Case {
    std::string name, title_step, fetch_step;
    std::optional<std::string> title;  // none: the job fails with `error`
    std::string error;
  };
  // A failed or blank title falls back to the link and the job goes on. A failed fetch ends it
  // with the last non-empty error line, and neither a `.part` file nor a file of another name
  // counts as fetched.
  const Case cases[] = {
      {"titled", "echo '  A Stub Title  '", copy, "A Stub Title", ""},
      {"no title", "echo 'ERROR: nothing' >&2; exit 1", copy, link, ""},
      {"blank title", "echo '   '", copy, link, ""},
      {"fetch fails", "echo t", "echo 'noise' >&2; echo 'ERROR: Unsupported URL: x' >&2; echo >&2; exit 2", std::nullopt,
       "ERROR: Unsupported URL: x"},
      {"fetch fails quietly", "echo t", "exit 1", std::nullopt, "no output"},
      {"nothing fetched", "echo t", "touch \"$dir/other.wav\" \"$dir/source.wav.part\"", std::nullopt,
       "That link carried no audio we could fetch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    // Builds a new harness for each case, because the previous one points at a server that ended
    // with its round.
    use_api(api);
    // The recorder is shared by the cases, so it is emptied for the event count below to cover one
    // job.
    events.take();
    vorsaline::testing::TempDir scratch;
    StubYtDlp stub(scratch.path(), c.title_step, c.fetch_step);
    // The stub's folder comes first, so its yt-dlp wins over an installed one; /usr/bin is there
    // for ffmpeg.
    auto transcript = media::transcribe_source(app(std::vector<fs::path>{stub.folder, "/usr/bin"}), link);
    if (c.title) {
      ASSERT_TRUE(transcript) << transcript.error();
      EXPECT_EQ(transcript->title, *c.title);
      EXPECT_EQ(api.server.request_count(), 1u);
    } else {
      ASSERT_FALSE(transcript);
      EXPECT_EQ(transcript.error(), c.error);
      EXPECT_EQ(progress().size(), 2u) << "only the fetching events";
    }
    const auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The `--` ends the options, so a link that starts with a dash could not be read as one.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--ignore-config", "--no-exec", "--no-playlist", "--skip-download",
                                                  "--print", "%(title)s", "--", link}));
    // Eleven arguments and the folder's mode, which the stub logs as a twelfth line.
    ASSERT_EQ(calls[1].size(), 12u);
    const fs::path output = calls[1][8];
    EXPECT_EQ(std::vector<std::string>(calls[1].begin(), calls[1].begin() + 8),
              (std::vector<std::string>{"--ignore-config", "--no-exec", "--no-playlist", "--no-progress",
                                        "--no-warnings", "-f", "bestaudio/best", "-o"}));
    // yt-dlp replaces `%(ext)s` with the real extension, which is why the stub's copy is called
    // source.wav.
    EXPECT_EQ(output.filename(), "source.%(ext)s");
    // The job's folder lies directly in TMPDIR, which is what lets left_in_tmp() find it without
    // descending.
    EXPECT_EQ(output.parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(output.parent_path().filename().string().starts_with("vorsaline-media-"));
    EXPECT_EQ(calls[1][9], "--");
    EXPECT_EQ(calls[1][10], link);
    EXPECT_EQ(calls[1][11], "700") << "the folder is private";
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

TEST_F(MediaJob, ModelReadyLoadsOnceAndNeverBesideAnotherLoad) {
  harness = std::make_unique<Harness>(std::vector<std::string>{"parakeet-a"});
  auto settings = harness->settings->get();
  {
    // Holding this guard makes the manager look busy with another load until the block ends.
    auto other = harness->manager->begin_loading();
    ASSERT_TRUE(other);
    EXPECT_TRUE(media::model_ready(*harness->manager, settings));
    EXPECT_FALSE(harness->manager->is_model_loaded()) << "the load under way is left to finish";
  }
  ASSERT_TRUE(media::model_ready(*harness->manager, settings));
  EXPECT_EQ(harness->manager->get_current_model(), "parakeet-a");
  // Every load adds events, so an unchanged count proves that the second call loaded nothing.
  const auto loads = harness->event_types().size();
  ASSERT_TRUE(media::model_ready(*harness->manager, settings));
  EXPECT_EQ(harness->event_types().size(), loads) << "a loaded model is not loaded again";

  ASSERT_TRUE(harness->manager->unload_model());
  // Changes the local copy passed to model_ready(); the harness's own settings keep their mode.
  settings.transcription_mode = TranscriptionMode::api;
  ASSERT_TRUE(media::model_ready(*harness->manager, settings));
  EXPECT_FALSE(harness->manager->is_model_loaded()) << "a service needs no model";
}

}  // namespace
}  // namespace transcription_media_job_test
