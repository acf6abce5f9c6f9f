// The program itself in headless mode: listings, the WAV checks and their messages, the local path
// with the bundled model, the API path against a server on 127.0.0.1, exit codes,
// and what it leaves on disk (logs only). Each run gets its own home and XDG folders.
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "src/base/json_util.h"
#include "src/process.h"
#include "tests/src/http/local_server.h"
#include "tests/support/fixtures.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace src_app_headless_run_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::TempDir;

constexpr const char* kModel = "vorsaline-small-en";

struct Home {
  TempDir dir;
  fs::path data() const { return dir / "data" / "com.tollmere.vorsaline"; }
  fs::path logs() const { return dir / "state" / "com.tollmere.vorsaline" / "logs"; }
  void install_model() const {
    fs::create_directories(data() / "models");
    fs::copy_file(vorsaline::testing::build_dir() / "resources" / "models" / (std::string(kModel) + ".gguf"),
                  data() / "models" / (std::string(kModel) + ".gguf"));
  }
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

fs::path program() { return vorsaline::testing::build_dir() / "bin" / "vorsaline"; }

Outcome run(const Home& home, std::vector<std::string> args, std::vector<std::string> env = {},
            const fs::path& binary = program()) {
  std::vector<std::string> argv = {"-i", "HOME=" + home.dir.path().string(),
                                   "XDG_DATA_HOME=" + (home.dir / "data").string(),
                                   "XDG_STATE_HOME=" + (home.dir / "state").string(),
                                   "XDG_CONFIG_HOME=" + (home.dir / "config").string(),
                                   "XDG_CACHE_HOME=" + (home.dir / "cache").string(), "HF_HOME=" + (home.dir / "hf").string()};
  // The sanitizers' options of the test environment reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(binary.string());
  argv.insert(argv.end(), args.begin(), args.end());
  vorsaline::ProcessRequest request;
  request.program = "/usr/bin/env";
  request.args = argv;
  request.timeout = std::chrono::seconds(120);
  auto done = vorsaline::run_process(request);
  if (!done || !done->exit_code) return {};
  return {*done->exit_code, done->out, done->err};
}

// The lines of standard error that are not log lines.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("[")) out.push_back(line);
  return out;
}

// A sine wave, or silence after one sample of `first` when that is given.
void write_wav(const fs::path& path, int rate, int channels, int subtype, double seconds = 1.0,
               std::optional<short> first = std::nullopt) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> samples(static_cast<std::size_t>(rate * seconds) * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = first ? short{0} : static_cast<short>(8000 * std::sin(0.05 * static_cast<double>(i)));
  if (first && !samples.empty()) samples[0] = *first;
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// `--list-models --json` lists the file `id` of the models folder as a custom model that is there.
void expect_listed_as_custom(const Home& home, const std::string& id) {
  auto listed = run(home, {"--list-models", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  bool found = false;
  for (const auto& m : *doc) {
    if (m["id"] != id) continue;
    found = true;
    EXPECT_EQ(m["is_custom"], true);
    EXPECT_EQ(m["is_downloaded"], true);
  }
  EXPECT_TRUE(found) << listed.out;
}

// Writes a model with the reference tool of `family` (tools/<family>/reference.py) from a JSON
// config into the models folder as <id>.gguf.
void make_custom_model(const Home& home, const std::string& family, const std::string& id, const std::string& config) {
  const fs::path models = home.data() / "models";
  fs::create_directories(models);
  const fs::path cfg = home.dir / (id + ".json");
  std::ofstream(cfg) << config;
  const std::string tool = (vorsaline::testing::source_dir() / "tools" / family / "reference.py").string();
  ASSERT_EQ(std::system(("/usr/bin/python3 " + tool + " make " + cfg.string() + " " + (models / (id + ".gguf")).string())
                            .c_str()),
            0);
  fs::remove(models / (id + ".sections.json"));
}

TEST(HeadlessRun, ListingsWorkWithAnEmptyModelsFolderShowTheBundledModelAndWriteNothingButTheLog) {
  Home home;
  auto devices = run(home, {"--list-devices"});
  EXPECT_EQ(devices.code, 0) << devices.err;
  EXPECT_TRUE(devices.out.starts_with("stenari compute devices:\n  index=0 kind=cpu name=")) << devices.out;
  EXPECT_TRUE(messages(devices.err).empty()) << devices.err;

  auto models = run(home, {"--list-models"});
  EXPECT_EQ(models.code, 0) << models.err;
  EXPECT_TRUE(vorsaline::testing::matches_golden(models.out, "app/list_models_catalog.txt"));
  EXPECT_EQ(models.out.find("[20"), std::string::npos);  // no log line on standard output

  auto json = run(home, {"--list-models", "--json"});
  EXPECT_EQ(json.code, 0);
  auto doc = vorsaline::parse_ordered_json(json.out);
  ASSERT_TRUE(doc) << json.out;
  ASSERT_EQ(doc->size(), 9u);  // the catalog and the bundled model
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*doc)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "filename", "source", "size_mb", "is_downloaded",
                                            "is_downloading", "partial_size", "is_directory", "engine_type", "accuracy_score",
                                            "speed_score", "supports_translation", "is_recommended", "supported_languages",
                                            "supports_language_selection", "is_custom", "supports_streaming",
                                            "supports_language_detection"}));

  // Both listings without a file: the devices only.
  auto both = run(home, {"--list-devices", "--list-models"});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.out, devices.out);

  EXPECT_FALSE(fs::exists(home.data()));
  EXPECT_EQ(files_under(home.logs()), std::vector<std::string>{"keffa.log"});
}

TEST(HeadlessRun, UnusableInputAndFailuresHaveTheirMessagesAndCodes) {
  Home home;
  home.install_model();
  const fs::path dir = home.dir.path();
  write_wav(dir / "ok.wav", 16000, 1, SF_FORMAT_PCM_16, 0.5);
  write_wav(dir / "8bit.wav", 16000, 1, SF_FORMAT_PCM_U8);
  write_wav(dir / "stereo.wav", 16000, 2, SF_FORMAT_PCM_16);
  write_wav(dir / "cd.wav", 44100, 1, SF_FORMAT_PCM_16);
  write_wav(dir / "float.wav", 16000, 1, SF_FORMAT_FLOAT);
  write_wav(dir / "24bit.wav", 16000, 1, SF_FORMAT_PCM_24);
  std::ofstream(dir / "text.wav") << "hello";
  const std::string p = dir.string() + "/";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a whole line, or its start when it ends with "…"
    int code;
  };
  const Case cases[] = {
      {{"-f", p + "missing.wav", "--model", kModel}, "error: cannot open " + p + "missing.wav: No such file or directory", 2},
      {{"-f", p + "text.wav", "--model", kModel}, "error: cannot open " + p + "text.wav: not a readable WAV file…", 2},
      {{"-f", p + "8bit.wav", "--model", kModel}, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 8-bit Int", 2},
      {{"-f", p + "stereo.wav"}, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 2 ch / 16-bit Int", 2},
      {{"-f", p + "cd.wav"}, "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 1 ch / 16-bit Int", 2},
      {{"-f", p + "float.wav"}, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float", 2},
      {{"-f", p + "24bit.wav"}, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 24-bit Int", 2},
      {{"-f", p + "ok.wav"}, "error: no model selected (pass --model ID; --list-models shows the installed models)", 2},
      {{"-f", p + "ok.wav", "--model", "no-such-model"}, "error: load_model('no-such-model') failed: Model not found: no-such-model", 1},
      {{"-f", p + "ok.wav", "--model", "keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf"},
       "error: load_model('keffa-computer/whisper-tiny-gguf/whisper-tiny-Q8_0.gguf') failed: Model not downloaded", 1},
      // "api:" without a provider is no API engine: the local path refuses the id.
      {{"-f", p + "ok.wav", "--model", "api::whisper-1"}, "error: load_model('api::whisper-1') failed: Model not found: api::whisper-1", 1},
      {{"-f", p + "ok.wav", "--model", "api:openai:whisper-1"},
       "error: transcribe failed: OpenAI needs an API key. Add it under Models.", 1},
  };
  for (const auto& c : cases) {
    auto r = run(home, c.args);
    EXPECT_EQ(r.code, c.code) << c.message << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    auto lines = messages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    if (c.message.ends_with("…"))
      EXPECT_TRUE(lines[0].starts_with(c.message.substr(0, c.message.size() - 3))) << lines[0];
    else
      EXPECT_EQ(lines[0], c.message);
  }
  // The API key from the environment goes into a request header: a control character refuses it.
  auto keyed = run(home, {"-f", p + "ok.wav", "--model", "api:openai:whisper-1"},
                   {"VORSALINE_TRANSCRIPTION_API_KEY=sk-1\r\nX-Injected: yes"});
  EXPECT_EQ(keyed.code, 2);
  EXPECT_EQ(messages(keyed.err),
            std::vector<std::string>{
                "error: VORSALINE_TRANSCRIPTION_API_KEY holds a control character; it must hold the key alone"});
  EXPECT_EQ(keyed.err.find("sk-1"), std::string::npos);
  // Nothing of the settings was written on the way.
  EXPECT_EQ(files_under(home.data()), std::vector<std::string>{"models/vorsaline-small-en.gguf"});
}

TEST(HeadlessRun, TranscribesWithTheBundledModel) {
  Home home;
  home.install_model();
  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 1.0);

  auto json = run(home, {"-f", wav.string(), "--model", kModel, "--repeat", "2", "--json", "--language", " en "});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(messages(json.err).empty()) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  auto doc = vorsaline::parse_ordered_json(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 12u);
  auto& d = *doc;
  EXPECT_EQ(d["model"], kModel);
  EXPECT_EQ(d["requested_device"], "settings");
  EXPECT_EQ(d["bound_backend"], "CPU");
  EXPECT_EQ(d["audio_secs"], 1.0);
  ASSERT_EQ(d["transcribe_ms"].size(), 2u);
  auto best = std::min(d["transcribe_ms"][0].get<std::uint64_t>(), d["transcribe_ms"][1].get<std::uint64_t>());
  EXPECT_EQ(d["best_ms"], best);
  if (best > 0) {
    EXPECT_DOUBLE_EQ(d["rtf"].get<double>(), 1.0 / (static_cast<double>(best) / 1000.0));
  }
  EXPECT_TRUE(d["text"].is_string());
  EXPECT_TRUE(d["second_look"].is_null() && d["spoken_commands"].is_null() && d["command_mode"].is_null());

  auto text = run(home, {"-f", wav.string(), "--model", kModel, "--device-index", "0", "--repeat", "0"});
  ASSERT_EQ(text.code, 0) << text.err;
  static const std::regex layout(
      "model=vorsaline-small-en device=index 0 backend=CPU audio=1\\.00s load=[0-9]+ms best=[0-9]+ms rtf=[0-9]+\\.[0-9]{2}x\n"
      "text: [^\n]*\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;

  auto no_device = run(home, {"-f", wav.string(), "--model", kModel, "--device-index", "99"});
  EXPECT_EQ(no_device.code, 1);
  ASSERT_EQ(messages(no_device.err).size(), 1u) << no_device.err;
  EXPECT_TRUE(messages(no_device.err)[0].starts_with("error: load_model('vorsaline-small-en') failed: ")) << no_device.err;

  // The log file got the debug records the console left out; no setting was written.
  std::ifstream log(home.logs() / "keffa.log");
  std::string logged((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(logged.find("][DEBUG] "), std::string::npos);
  EXPECT_EQ(json.err.find("][DEBUG] "), std::string::npos);
  EXPECT_EQ(files_under(home.data()), std::vector<std::string>{"models/vorsaline-small-en.gguf"});
}

// A chunked-attention Parakeet with an RNN-T head, dropped into the models folder as a user would:
// it is listed as a custom model and transcribes a file with a whole-input run.
TEST(HeadlessRun, AChunkedParakeetInTheModelsFolderIsListedAndTranscribes) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "parakeet", "parakeet-chunked",
                    R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,
      "n_layers":2,"kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
      "context":[4,1],"conv_context":[8,0],"seed":8})"));

  expect_listed_as_custom(home, "parakeet-chunked");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "parakeet-chunked"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=parakeet-chunked device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: [^\n]+\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A Sortformer diarizer and a chunked Parakeet that embeds one, in the models folder: the diarizer
// loads and gives no text, the Parakeet transcribes as it would without a diarizer.
TEST(HeadlessRun, DiarizationModelsInTheModelsFolderLoadAndTranscribe) {
  Home home;
  const std::string diarizer = R"("d_model":32,"n_heads":2,"d_ff":64,"n_layers":1,"kernel":5,"channels":8,
      "tf_layers":1,"tf_d_model":16,"tf_heads":2,"tf_d_ff":32,"speakers":4,"forced":[8,-8,8,-8],"seed":2)";
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "sortformer", "sortformer-forced", "{" + diarizer + R"(,"mels":80})"));
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "parakeet", "parakeet-diarizer",
                    R"({"head":"rnnt","norm":"layer_norm","type":"F32","d_model":64,"n_heads":4,"d_ff":128,
      "n_layers":2,"kernel":9,"channels":16,"mels":80,"vocab":24,"pred":32,"joint":48,"style":"chunked_limited",
      "context":[4,1],"conv_context":[8,0],"forced":0,"spk_kernel":{"bg":true},"diarizer":{)" + diarizer + "},\"seed\":8}"));
  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  const struct {
    const char* id;
    const char* text;
  } cases[] = {{"sortformer-forced", ""}, {"parakeet-diarizer", "a( a)*"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_listed_as_custom(home, c.id);
    auto text = run(home, {"--transcribe-file", wav.string(), "--model", c.id});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    const std::regex layout(std::string("model=") + c.id + " device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: " +
                            c.text + "\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }
}

// GigaAM (CTC and RNN-T heads) and MedASR files in the models folder, their heads forced to one
// token: each is listed as a custom model and a file transcribes to that token's text.
TEST(HeadlessRun, RotaryConformerModelsInTheModelsFolderAreListedAndTranscribe) {
  Home home;
  const std::string pieces = R"("pieces":["a","b","c","d","e","\u2581hello","f","g","h","i","j","k","l","m","n","o"])";
  const struct {
    const char* id;
    const char* family;
    std::string config;
  } cases[] = {
      {"giga-ctc", "gigaam", R"({"head":"ctc","d_model":32,"n_heads":4,"d_ff":64,"n_layers":1,"conv_kernel":5,
          "subs_kernel":5,"mels":16,"vocab":16,"forced":5,)" + pieces + "}"},
      {"giga-rnnt", "gigaam", R"({"head":"rnnt","d_model":32,"n_heads":4,"d_ff":64,"n_layers":1,"conv_kernel":5,
          "subs_kernel":5,"mels":16,"vocab":16,"pred":8,"joint":8,"forced":"blank",)" + pieces + "}"},
      {"med-ctc", "medasr", R"({"hidden":32,"n_heads":4,"intermediate":64,"n_layers":1,"conv_kernel":5,"sub_kernel":3,
          "sub_channels":16,"mels":16,"vocab":16,"forced":5,)" + pieces + "}"},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(make_custom_model(home, c.family, c.id, c.config));
  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    expect_listed_as_custom(home, c.id);
    auto text = run(home, {"-f", wav.string(), "--model", c.id});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    // The RNN-T head is forced to the blank: an empty take.
    const std::string want = std::string(c.id) == "giga-rnnt" ? "" : "hello";
    const std::regex layout(std::string("model=") + c.id + " device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: " +
                            want + "\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }
}

// A SenseVoice model whose head is forced to one word piece, dropped into the models folder: it is
// listed as a custom model, and a file transcribed with it gives that piece's text.
TEST(HeadlessRun, ASenseVoiceModelInTheModelsFolderIsListedAndTranscribesItsForcedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "sensevoice", "sensevoice-forced",
                    R"({"d_model":32,"n_heads":4,"d_ff":64,"n_blocks":3,"tp_blocks":1,"kernel":5,"mels":80,
      "lfr_m":7,"lfr_n":6,"pieces":20,"forced":15,"seed":4})"));

  expect_listed_as_custom(home, "sensevoice-forced");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "sensevoice-forced"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=sensevoice-forced device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: a\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A Canary model whose decoder hands its input token straight to a head that maps the prompt's last
// token to "hello", that to "world" and that to the end of the stream: it is listed as a custom
// model, a file transcribes to those words, and --language picks the source language's token (a
// listed language without one is refused).
TEST(HeadlessRun, ACanaryModelInTheModelsFolderIsListedAndTranscribesItsChainedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "canary", "canary-chain",
                    R"({"d_model":32,"n_heads":4,"d_ff":64,"n_layers":1,"kernel":5,"channels":4,"dec_layers":1,
      "max_position":16,"seed":3,"languages":["en","de","fr","ja"],"text":["\u2581hello","\u2581world"],
      "chain":{"5":17,"17":18,"18":1}})"));

  expect_listed_as_custom(home, "canary-chain");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  for (const char* language : {"", "de"}) {
    SCOPED_TRACE(language);
    std::vector<std::string> args = {"-f", wav.string(), "--model", "canary-chain"};
    if (*language != '\0') args.insert(args.end(), {"--language", language});
    auto text = run(home, args);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    static const std::regex layout("model=canary-chain device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: hello world\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }
  auto refused = run(home, {"-f", wav.string(), "--model", "canary-chain", "--language", "ja"});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.err.find("source language 'ja' has no token id"), std::string::npos) << refused.err;
}

// The toy ONNX Moonshine directories of tools/onnx/make_fixtures.py, copied into the models folder:
// they are listed as custom models of their engine types, and a file whose first sample is full
// scale selects the decoder program that says "hello, world". A take the engine refuses is an
// error, exit 1.
TEST(HeadlessRun, OnnxMoonshineDirectoriesInTheModelsFolderAreListedAndTranscribe) {
  Home home;
  fs::create_directories(home.data() / "models");
  fs::copy(vorsaline::testing::fixture_path("onnx/moonshine"), home.data() / "models" / "moonshine-toy");
  fs::copy(vorsaline::testing::fixture_path("onnx/moonshine_streaming"), home.data() / "models" / "streaming-toy");
  auto listed = run(home, {"--list-models", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  std::map<std::string, std::string> types;
  for (const auto& m : *doc)
    if (m["is_custom"] == true && m["is_downloaded"] == true) types[m["id"]] = m["engine_type"];
  EXPECT_EQ(types["moonshine-toy"], "Moonshine");
  EXPECT_EQ(types["streaming-toy"], "MoonshineStreaming");

  const fs::path wav = home.dir / "hello.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0, 32767);
  for (const std::string id : {"moonshine-toy", "streaming-toy"}) {
    auto text = run(home, {"-f", wav.string(), "--model", id});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    const std::regex layout("model=" + id + " device=settings backend=onnx audio=2\\.00s [^\n]*\ntext: hello, world\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }

  const fs::path too_short = home.dir / "short.wav";
  write_wav(too_short, 16000, 1, SF_FORMAT_PCM_16, 0.05, 32767);
  auto refused = run(home, {"-f", too_short.string(), "--model", "moonshine-toy"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_EQ(messages(refused.err),
            std::vector<std::string>{"error: transcribe failed: Moonshine transcription failed: inference error: Audio "
                                     "duration must be between 0.1s and 64s, got 0.05s"});
}

// A Cohere ASR model whose decoder says one word piece and then ends, dropped into the models
// folder: it is listed as a custom model, and a file transcribed with it gives that piece's text.
TEST(HeadlessRun, ACohereModelInTheModelsFolderIsListedAndTranscribesItsScriptedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "cohere", "cohere-scripted",
                    R"({"d_model":16,"n_heads":2,"d_ff":32,"n_layers":1,"kernel":3,"channels":4,"hidden":16,
      "dec_heads":2,"inner":32,"dec_layers":1,"max_seq_len":40,"words":20,"seed":5,"scripted":"\u2581a"})"));

  expect_listed_as_custom(home, "cohere-scripted");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "cohere-scripted"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=cohere-scripted device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: a\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A native Moonshine model whose decoder says one word piece and then ends, dropped into the models
// folder: it is listed as a custom model, and a file transcribed with it gives that piece's text.
TEST(HeadlessRun, AMoonshineModelInTheModelsFolderIsListedAndTranscribesItsScriptedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "moonshine", "moonshine-scripted",
                    R"({"d_model":16,"n_heads":2,"ffn":32,"n_layers":1,"dec_ffn":24,"dec_layers":1,"channels":32,
      "max_pos":16,"words":20,"seed":5,"scripted":"\u2581a"})"));

  expect_listed_as_custom(home, "moonshine-scripted");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "moonshine-scripted"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=moonshine-scripted device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: a\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A native streaming Moonshine model whose decoder says one word piece and then ends, dropped into
// the models folder: it is listed as a custom model that streams, and a file transcribed with it
// gives that piece's text.
TEST(HeadlessRun, AStreamingMoonshineModelInTheModelsFolderIsListedAsStreamingAndTranscribes) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "moonshine_streaming", "moonshine-streaming-scripted",
                    R"({"d_model":16,"n_heads":2,"ffn":32,"n_layers":2,"dec_ffn":24,"dec_layers":1,"frame_len":80,
      "max_pos":256,"words":20,"seed":5,"scripted":"\u2581a"})"));

  expect_listed_as_custom(home, "moonshine-streaming-scripted");
  auto listed = run(home, {"--list-models", "--json"});
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  bool streaming = false;
  for (const auto& m : *doc)
    if (m["id"] == "moonshine-streaming-scripted") streaming = m["supports_streaming"].get<bool>();
  EXPECT_TRUE(streaming) << listed.out;

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"--transcribe-file", wav.string(), "--model", "moonshine-streaming-scripted"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout(
      "model=moonshine-streaming-scripted device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: a\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A Qwen3-ASR model whose decoder maps each piece to a chosen next one: after the assistant's turn
// it says "la", after a forced language's hint "hello". It is listed as a custom model, a file
// transcribes to the chained text, and --language forces the hint. The file declares language
// detection: without it the program would pick the model's English for "auto" and force the hint.
TEST(HeadlessRun, AQwen3AsrModelInTheModelsFolderIsListedAndTranscribesItsChainedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "qwen3_asr", "qwen3-chain",
                    R"({"hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":16,"seed":5,
      "chain":{"\u010a":"la","la":"<|im_end|>","<asr_text>":"hello","hello":"<|im_end|>"},
      "kv_override":{"general.languages":["string_array",["en","de"]],
                      "stt.capability.lang_detect":["bool",true]}})"));

  expect_listed_as_custom(home, "qwen3-chain");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  for (const auto& [language, said] : {std::pair{"", "la"}, std::pair{"de", "hello"}}) {
    SCOPED_TRACE(language);
    std::vector<std::string> args = {"-f", wav.string(), "--model", "qwen3-chain"};
    if (*language != '\0') args.insert(args.end(), {"--language", language});
    auto text = run(home, args);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    const std::regex layout(std::string("model=qwen3-chain device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: ") +
                            said + "\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }
}

// A Granite Speech model whose decoder maps each piece to a chosen next one: after the chat
// prompt's last piece it says "hello world". It is listed as a custom model and a file transcribes
// to the chained text.
TEST(HeadlessRun, AGraniteSpeechModelInTheModelsFolderIsListedAndTranscribesItsChainedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "granite", "granite-chain",
                    R"({"dec_hidden":288,"head_dim":72,"dec_heads":4,"kv_heads":2,"inter":16,"tie":true,"seed":5,
      "chain":{"<|end_of_role|>":"hello","hello":"\u0120world","\u0120world":"<|end_of_text|>"}})"));

  expect_listed_as_custom(home, "granite-chain");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"--transcribe-file", wav.string(), "--model", "granite-chain"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=granite-chain device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: hello world\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A Granite Speech NAR model whose BPE CTC says "hello" in every window and whose decoder turns
// that slot into " world": it is listed as a custom model and a file transcribes to "world".
TEST(HeadlessRun, AGraniteSpeechNarModelInTheModelsFolderIsListedAndTranscribesItsForcedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "granite_nar", "granite-nar-forced",
                    R"({"dec_hidden":288,"head_dim":72,"dec_heads":4,"kv_heads":2,"inter":16,"seed":5,
      "bpe_class":265,"chain":{"hello":"\u0120world"}})"));

  expect_listed_as_custom(home, "granite-nar-forced");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"--transcribe-file", wav.string(), "--model", "granite-nar-forced"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout(
      "model=granite-nar-forced device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: world\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// Canary-Qwen and Fun-ASR-Nano chained models (their tools' forced chains): listed as custom
// models, and a file transcribes to the chain's text. The Fun-ASR-Nano file's context holds the
// prompt of two seconds with the settings' two-letter language in its instruction (106 ids) and
// the 256 reserved for output exactly: --language yue puts one byte more there, and the longer
// prompt is refused.
TEST(HeadlessRun, SpeechLanguageModelsInTheModelsFolderAreListedAndTranscribeTheirChainedText) {
  const struct {
    const char* family;
    const char* name;
    const char* config;
    bool language_lengthens_prompt;
  } cases[] = {
      {"canary_qwen", "canary-qwen-chain",
       R"({"hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":64,"seed":5,
           "chain":{"\u010a":"hello","hello":"\u0120world","\u0120world":"<|im_end|>"}})",
       false},
      {"funasr_nano", "funasr-nano-chain",
       R"({"hidden":384,"head_dim":96,"dec_heads":4,"kv_heads":2,"inter":64,"ad_heads":4,"seed":5,
           "max_positions":362,"kv_override":{"general.languages":["string_array",["en","zh","yue"]]},
           "chain":{"\u010a":"hello","hello":"\u0120world","\u0120world":"<|im_end|>"}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    Home home;
    ASSERT_NO_FATAL_FAILURE(make_custom_model(home, c.family, c.name, c.config));

    expect_listed_as_custom(home, c.name);

    const fs::path wav = home.dir / "one.wav";
    write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
    auto text = run(home, {"--transcribe-file", wav.string(), "--model", c.name});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    const std::regex layout("model=" + std::string(c.name) +
                            " device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: hello world\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
    if (c.language_lengthens_prompt) {
      auto refused = run(home, {"--transcribe-file", wav.string(), "--model", c.name, "--language", "yue"});
      EXPECT_NE(refused.code, 0) << refused.out;
      EXPECT_NE(refused.err.find("input too long"), std::string::npos) << refused.err;
    }
  }
}

TEST(HeadlessRun, ARealtimeVoxtralModelInTheModelsFolderIsListedAsStreamingAndTranscribesItsChainedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "voxtral_realtime", "voxtral-realtime-chain",
                    R"({"hidden":136,"head_dim":16,"dec_heads":4,"kv_heads":2,"inter":16,"seed":5,
      "chain":{"[STREAMING_PAD]":"h","h":"i","i":"</s>"},
      "kv_override":{"stt.capability.streaming":["bool",true]}})"));

  expect_listed_as_custom(home, "voxtral-realtime-chain");
  auto listed = run(home, {"--list-models", "--json"});
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  for (const auto& m : *doc) {
    if (m["id"] == "voxtral-realtime-chain") {
      EXPECT_EQ(m["supports_streaming"], true);
    }
  }

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "voxtral-realtime-chain"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout(
      "model=voxtral-realtime-chain device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: hi\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A MOSS model whose decoder says one vocabulary piece holding a whole transcript with time markers
// and speaker tags, then ends: it is listed as a custom model, and a file transcribes to the
// transcript's text without its markers and tags.
TEST(HeadlessRun, AMossModelInTheModelsFolderIsListedAndTranscribesItsForcedText) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "moss", "moss-forced",
                    R"({"hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":16,"seed":5,
      "texts":["[0.00][S1]\u0120Hello\u0120there.[1.2][S2]Hi![1.9]"],
      "chain":{"\u010a":"[0.00][S1]\u0120Hello\u0120there.[1.2][S2]Hi![1.9]",
               "[0.00][S1]\u0120Hello\u0120there.[1.2][S2]Hi![1.9]":"<|im_end|>"}})"));

  expect_listed_as_custom(home, "moss-forced");

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  auto text = run(home, {"-f", wav.string(), "--model", "moss-forced"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(messages(text.err).empty()) << text.err;
  static const std::regex layout("model=moss-forced device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: Hello there\\. Hi!\n");
  EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
}

// A Voxtral model whose decoder says " hi" and a line feed after the transcription prompt: it is
// listed as a custom model that translates, and a file transcribes to the trimmed "hi". --language
// puts the language's six pieces ("lang:de") into the prompt, which the chunked prefill's debug line
// counts: two seconds are 28 audio tokens, and five control tokens around them. The file declares
// language detection, else the program would send its English for "auto".
TEST(HeadlessRun, AVoxtralModelInTheModelsFolderIsListedAsTranslatingAndTheLanguageReachesThePrompt) {
  Home home;
  ASSERT_NO_FATAL_FAILURE(make_custom_model(home, "voxtral", "voxtral-chain",
                    R"({"hidden":128,"head_dim":32,"dec_heads":4,"kv_heads":2,"inter":16,"seed":5,
      "chain":{"[TRANSCRIBE]":"\u0120","\u0120":"h","h":"i","i":"\u010a","\u010a":"</s>"},
      "kv_override":{"general.languages":["string_array",["en","de"]],
                      "stt.capability.lang_detect":["bool",true],"stt.capability.translate":["bool",true]}})"));

  auto listed = run(home, {"--list-models", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  int found = 0;
  for (const auto& m : *doc) {
    if (m["id"] != "voxtral-chain") continue;
    ++found;
    EXPECT_EQ(m["is_custom"], true);
    EXPECT_EQ(m["is_downloaded"], true);
    EXPECT_EQ(m["supports_translation"], true);
  }
  EXPECT_EQ(found, 1) << listed.out;

  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 2.0);
  for (const auto& [language, prompt] : {std::pair{"", 33}, std::pair{"de", 39}}) {
    SCOPED_TRACE(language);
    std::vector<std::string> args = {"-f", wav.string(), "--model", "voxtral-chain"};
    if (*language != '\0') args.insert(args.end(), {"--language", language});
    auto text = run(home, args, {"SPDLOG_LEVEL=debug", "TRANSCRIBE_PREFILL_CHUNK=8"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    EXPECT_NE(text.err.find("voxtral prefill: " + std::to_string(prompt) + " tokens in"), std::string::npos) << text.err;
    static const std::regex layout("model=voxtral-chain device=settings backend=CPU audio=2\\.00s [^\n]*\ntext: hi\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }
}

// The ONNX engines' fixture directories (tools/onnx/make_fixtures.py) dropped into the models folder:
// each is listed under its engine type and a file transcribes to the fixture's text; a directory
// that fails to load or to run says so on standard error and ends with exit code 1.
TEST(HeadlessRun, OnnxModelDirectoriesInTheModelsFolderAreListedAndTranscribe) {
  Home home;
  const fs::path models = home.data() / "models";
  fs::create_directories(models);
  const struct {
    const char* fixture;
    const char* engine;
    const char* text;
  } cases[] = {
      {"sense_voice", "SenseVoice", "ITN hello world"},
      {"gigaam", "GigaAM", "hello hello it's good world day"},
      {"canary", "Canary", "hello world"},
      {"cohere", "Cohere", "hello world there\xE2\x82\xAC"},
  };
  for (const auto& c : cases) fs::copy(vorsaline::testing::fixture_path("onnx") / c.fixture, models / c.fixture, fs::copy_options::recursive);
  // Broken copies: SenseVoice metadata with an LFR shift of 0 fails to load, a Canary decoder
  // without its state output fails to run.
  fs::copy(vorsaline::testing::fixture_path("onnx/sense_voice"), models / "sv-broken");
  fs::copy_file(vorsaline::testing::fixture_path("onnx/sense_voice_parts/shift_zero.onnx"), models / "sv-broken" / "model.onnx",
                fs::copy_options::overwrite_existing);
  fs::copy(vorsaline::testing::fixture_path("onnx/canary"), models / "canary-broken");
  fs::copy_file(vorsaline::testing::fixture_path("onnx/canary_parts/decoder_no_hidden.onnx"),
                models / "canary-broken" / "decoder-model.onnx", fs::copy_options::overwrite_existing);

  auto listed = run(home, {"--list-models", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto doc = vorsaline::parse_ordered_json(listed.out);
  ASSERT_TRUE(doc) << listed.out;
  const fs::path wav = home.dir / "one.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string engine;
    for (const auto& m : *doc)
      if (m["id"] == c.fixture) engine = m["engine_type"].get<std::string>();
    EXPECT_EQ(engine, c.engine);
    auto text = run(home, {"-f", wav.string(), "--model", c.fixture});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(messages(text.err).empty()) << text.err;
    const std::regex layout(std::string("model=") + c.fixture + " device=settings backend=[^ ]+ audio=1\\.00s [^\n]*\ntext: " +
                            c.text + "\n");
    EXPECT_TRUE(std::regex_match(text.out, layout)) << text.out;
  }

  auto load_error = run(home, {"-f", wav.string(), "--model", "sv-broken"});
  EXPECT_EQ(load_error.code, 1);
  ASSERT_EQ(messages(load_error.err).size(), 1u) << load_error.err;
  EXPECT_EQ(messages(load_error.err)[0],
            "error: load_model('sv-broken') failed: Failed to load SenseVoice model sv-broken: config error: "
            "'lfr_window_shift' must be at least 1, got 0");
  auto run_error = run(home, {"-f", wav.string(), "--model", "canary-broken"});
  EXPECT_EQ(run_error.code, 1);
  ASSERT_EQ(messages(run_error.err).size(), 1u) << run_error.err;
  EXPECT_EQ(messages(run_error.err)[0],
            "error: transcribe failed: Canary transcription failed: inference error: Missing decoder_hidden_states output");
}

TEST(HeadlessRun, TheSecondLookReportsATakeThatNeedsNoneAsStanding) {
  Home home;
  home.install_model();
  const fs::path wav = home.dir / "long.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 12.0);  // longer than any take the second look hears again
  auto r = run(home, {"-f", wav.string(), "--model", kModel, "--second-look", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = vorsaline::parse_ordered_json(r.out);
  ASSERT_TRUE(doc) << r.out;
  const auto& look = (*doc)["second_look"];
  ASSERT_TRUE(look.is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : look.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expected_scripts", "first_text", "outcome", "reason", "second_model"}));
  EXPECT_EQ(look["outcome"], "stands");
  EXPECT_TRUE(look["reason"].is_null());
  EXPECT_TRUE(look["second_model"].is_null());
  EXPECT_EQ(look["expected_scripts"], vorsaline::OrderedJson::array());
  EXPECT_EQ(look["first_text"], (*doc)["text"]);

  auto text = run(home, {"-f", wav.string(), "--model", kModel, "--second-look"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.ends_with("text: " + (*doc)["text"].get<std::string>() + "\n")) << text.out;
}

TEST(HeadlessRun, ATakeThatDoesNotOpenWithTheWakePhraseRunsNoTarget) {
  Home home;
  home.install_model();
  const fs::path marker = home.dir / "ran";
  const fs::path target = home.dir / "target";
  std::ofstream(target) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path wav = vorsaline::testing::source_dir() / "resources" / "samples" / "heldout-001.wav";
  for (bool json : {true, false}) {
    std::vector<std::string> args = {"-f", wav.string(), "--model", kModel, "--command-wake", "hey computer",
                                     "--command-target", target.string()};
    if (json) args.push_back("--json");
    auto r = run(home, args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(messages(r.err).empty()) << r.err;
    if (!json) continue;
    auto doc = vorsaline::parse_ordered_json(r.out);
    ASSERT_TRUE(doc) << r.out;
    const auto& cm = (*doc)["command_mode"];
    EXPECT_EQ(cm["wake"], "hey computer");
    EXPECT_EQ(cm["matched"], false);
    EXPECT_TRUE(cm["request"].is_null());
    EXPECT_EQ(cm["ran"], false);
    EXPECT_EQ(cm["first_text"], (*doc)["text"]);
    EXPECT_FALSE(cm.contains("notice") || cm.contains("answer") || cm.contains("failure")) << r.out;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(HeadlessRun, SpokenCommandsReportWhatTheyDidAndLeaveATakeWithoutCommandsAlone) {
  Home home;
  home.install_model();
  const fs::path wav = vorsaline::testing::source_dir() / "resources" / "samples" / "heldout-001.wav";
  auto r = run(home, {"-f", wav.string(), "--model", kModel, "--spoken-commands", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = vorsaline::parse_ordered_json(r.out);
  ASSERT_TRUE(doc) << r.out;
  const auto& sc = (*doc)["spoken_commands"];
  ASSERT_TRUE(sc.is_object()) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : sc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"breaks", "first_text", "model_cuts", "scratch_without_target", "scratched",
                                            "whole_take_scratch"}));
  EXPECT_FALSE((*doc)["text"].get<std::string>().empty()) << r.out;
  EXPECT_EQ(sc["first_text"], (*doc)["text"]);
  EXPECT_EQ(sc["breaks"], 0);
  EXPECT_EQ(sc["scratched"], 0);
  EXPECT_EQ(sc["scratch_without_target"], 0);
  EXPECT_EQ(sc["whole_take_scratch"], false);
  EXPECT_TRUE(sc["model_cuts"].is_number_unsigned());
}

TEST(HeadlessRun, TheApiPathSendsTheTakeToTheProviderWithTheEnvironmentKey) {
  using vorsaline::testing::LocalServer;
  LocalServer server([](const vorsaline::testing::ReceivedRequest&) {
    return vorsaline::testing::json_reply(200, "OK", R"({"text":"from the server"})");
  });
  Home home;
  fs::create_directories(home.data());
  vorsaline::Json providers = vorsaline::Json::array();
  providers.push_back({{"id", "custom"}, {"label", "Custom"}, {"base_url", server.url("/v1")}, {"allow_base_url_edit", true},
                       {"requires_api_key", false}, {"default_model", ""}, {"models", vorsaline::Json::array()}});
  std::ofstream(home.data() / "settings_store.json") << vorsaline::Json{{"settings", {{"transcription_providers", providers}}}}.dump();
  const auto before = files_under(home.data());
  const fs::path wav = home.dir / "half.wav";
  write_wav(wav, 16000, 1, SF_FORMAT_PCM_16, 0.5);

  auto r = run(home, {"-f", wav.string(), "--model", "api:custom:tiny", "--repeat", "3", "--second-look"},
               {"VORSALINE_TRANSCRIPTION_API_KEY= sk-local \n"});
  ASSERT_EQ(r.code, 0) << r.err;
  static const std::regex layout("model=api:custom:tiny audio=0\\.50s took=[0-9]+ms\ntext: from the server\n");
  EXPECT_TRUE(std::regex_match(r.out, layout)) << r.out;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-local");
  EXPECT_EQ(r.err.find("sk-local"), std::string::npos);
  EXPECT_EQ(files_under(home.data()), before);

  auto json = run(home, {"-f", wav.string(), "--model", "api:custom:tiny", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = vorsaline::parse_ordered_json(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "model", "text", "transcribe_ms"}));
  EXPECT_EQ((*doc)["text"], "from the server");
  EXPECT_EQ((*doc)["transcribe_ms"][0], (*doc)["best_ms"]);
}

TEST(HeadlessRun, AnInvalidLogFilterIsReportedAndIgnored) {
  Home home;
  auto r = run(home, {"--list-devices"}, {"SPDLOG_LEVEL=keffa_app_lib=shouty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("[keffa_app_lib][WARN] Ignoring the invalid SPDLOG_LEVEL value \"keffa_app_lib=shouty\""),
            std::string::npos)
      << r.err;
  auto quiet = run(home, {"--list-devices"}, {"SPDLOG_LEVEL=error"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(HeadlessRun, PortableModeLogsIntoTheDataFolder) {
  Home home;
  const fs::path app = home.dir / "app";
  fs::create_directories(app / "Data");
  fs::copy_file(program(), app / "vorsaline");
  std::ofstream(app / "portable").close();
  auto r = run(home, {"--list-devices"}, {}, app / "vorsaline");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(app / "Data" / "logs" / "keffa.log"));
  EXPECT_FALSE(fs::exists(home.dir / "state"));
}

}  // namespace
}  // namespace src_app_headless_run_test
