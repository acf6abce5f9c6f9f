/*
 * Serves one command-line request without windows: it lists devices or models, or transcribes a
 * WAV file. run_headless opens the settings read-only, builds the managers and passes them as a
 * Request to serve, whose handlers print and answer an exit code. A file is checked first, then
 * its model id decides between a locally loaded engine and the API engine. Both routes collect
 * their figures in a report struct that local_report or api_report turns into text or JSON.
 * Results go to standard output and errors to standard error.
 */
#include "src/app/headless.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "platform/linux/linux_platform.h"
#include "src/app/app_context.h"
#include "src/app/core_commands.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/json_util.h"
#include "src/base/text.h"
#include "src/command_mode.h"
#include "src/engine_switch.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/devices.h"
#include "src/managers/transcription/language.h"
#include "src/qos.h"
#include "src/second_look.h"
#include "src/settings/settings_store.h"
#include "src/spoken_commands.h"

namespace vorsaline::app::headless {
namespace {

namespace fs = std::filesystem;
namespace wav = audio_toolkit::audio::utils;

// Every line leaves at once and whole; a failed write is a failure of the request.
void emit(std::FILE* stream, const std::string& text) {
  // The flush is checked along with the write because buffered text can be accepted here and still
  // fail to reach a full disk or a closed pipe.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
    throw std::runtime_error(stream == stdout ? "cannot write to standard output" : "cannot write to standard error");
}

// Adds no line end, unlike complain, so the text passed in must bring its own.
void print(const std::string& text) { emit(stdout, text); }
void complain(const std::string& text) { emit(stderr, text + "\n"); }

// Empty text counts as blank too.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// A negative span answers 0, as the cast to unsigned would turn it into a huge count. Part
// milliseconds are dropped: 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A JSON number, or null when it is not finite.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Bytes that are not valid UTF-8 are replaced instead of throwing, so an odd model text cannot
// lose the whole report. The default indent of -1 keeps the JSON on one line.
std::string dump(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The models the model manager knows, without writing anything: no folder, no migration, no
// change to the selection.
Result<std::shared_ptr<models::ModelManager>> read_only_model_manager() {
  auto manager = models::ModelManager::create(models::default_model_manager_env(
      nullptr, true, [](std::string_view relative) { return resolve_resource_path(std::string(relative)); }));
  if (!manager) return fail(fmt::format("Failed to initialize model manager: {}", manager.error()));
  return manager;
}

// The two references must outlive the request. The transcription pointer is a second owner beside
// the one in run_headless, so both have to be reset before the manager is destroyed.
struct Request {
  const cli::CliArgs& args;
  std::shared_ptr<models::ModelManager> model_manager;
  std::shared_ptr<managers::TranscriptionManager> transcription;
  engine_switch::EngineSwitch& engine_switch;
};

int list_devices() {
  print(device_list_text(stenari::devices()));
  return exit_ok;
}

// Only the JSON form has a failure of its own; the table is plain formatting.
int list_models(const Request& r) {
  auto rows = r.model_manager->get_available_models();
  if (r.args.json) {
    auto text = model_list_json(rows);
    if (!text) {
      complain(fmt::format("error: failed to serialize models: {}", text.error()));
      return exit_failed;
    }
    print(*text + "\n");
  } else {
    print(model_list_text(rows));
  }
  return exit_ok;
}

// Loading is claimed first, and load_model needs what the claim answered. A refused claim ends
// here with its own error and no load is tried. Without a device index the choice is left to the
// settings.
Status load(managers::TranscriptionManager& manager, const std::string& model_id, std::optional<int> device_index) {
  auto loading = manager.begin_loading();
  if (!loading) return fail(loading.error());
  return manager.load_model(*loading, model_id, device_index);
}

// The backend the loaded engine runs on: the native engine's own name, "onnx" for the others.
std::optional<std::string> bound_backend_name(managers::TranscriptionManager& manager) {
  // The engine is taken out of the manager to be asked and has to be given back, or later runs
  // would find none. The name is copied into its own string before the engine is moved away. None
  // means there was no engine to take.
  auto out = manager.take_engine();
  if (!out) return std::nullopt;
  std::string name = std::holds_alternative<managers::StenariEngine>(out->engine.engine())
                         ? std::get<managers::StenariEngine>(out->engine.engine()).model.backend()
                         : std::string("onnx");
  manager.return_engine(std::move(*out));
  return name;
}

// Loads the model, transcribes the same samples once or more, then applies the second look, the
// spoken commands and command mode in that order. The samples are not moved into a run, because
// later runs and the second look read them again.
int transcribe_locally(const Request& r, const std::string& model_id, std::vector<float> samples, double audio_secs) {
  managers::TranscriptionManager& manager = *r.transcription;
  LocalReport report;
  report.model = model_id;
  report.audio_secs = audio_secs;
  // The report keeps the index as it was given, while the load gets one capped to int: 3000000000
  // is reported as such but passed on as 2147483647.
  report.requested_device = r.args.device_index ? fmt::format("index {}", *r.args.device_index) : "settings";
  std::optional<int> device;
  if (r.args.device_index) {
    // An index beyond any registry is passed on as one that names no device.
    device = static_cast<int>(std::min<std::uint64_t>(*r.args.device_index, std::numeric_limits<int>::max()));
  }
  auto started = std::chrono::steady_clock::now();
  if (auto st = load(manager, model_id, device); !st) {
    complain(fmt::format("error: load_model('{}') failed: {}", model_id, st.error()));
    return exit_failed;
  }
  report.load_ms = elapsed_ms(started);
  report.bound_backend = bound_backend_name(manager);
  // No repeat, 0 and 1 all mean one run, so transcribe_ms has at least one entry when the report
  // is printed. A repeat of 3 gives three entries.
  const std::uint64_t runs = r.args.repeat && *r.args.repeat >= 2 ? *r.args.repeat : 1;
  std::vector<std::string> pieces;  // the last run's segment texts
  for (std::uint64_t k = 1; k <= runs; ++k) {
    // The idle unload may have taken the engine away since the last run.
    if (!manager.is_model_loaded() && !manager.is_loading()) {
      // A reload is timed nowhere: load_ms is already set, and the clock for the run starts after
      // it.
      if (auto st = load(manager, model_id, device); !st) {
        complain(fmt::format("error: reload before run {} failed: {}", k, st.error()));
        return exit_failed;
      }
    }
    started = std::chrono::steady_clock::now();
    auto result = manager.transcribe(samples);
    if (!result) {
      complain(fmt::format("error: transcribe failed: {}", result.error()));
      return exit_failed;
    }
    report.transcribe_ms.push_back(elapsed_ms(started));
    report.text = std::move(result->text);
    // Cleared on each pass so that the pieces match report.text, which also holds only the last
    // run.
    pieces.clear();
    for (auto& segment : result->segments) pieces.push_back(std::move(segment.text));
  }
  if (r.args.second_look) {
    // No history here, and no display to ask for keyboards: only the take itself decides.
    auto look = second_look::try_second_look({}, manager, *r.model_manager, nullptr, samples, report.text, true);
    // The first text is copied into the report here, before the second one may replace it below.
    report.second_look = second_look_report(look, report.text);
    if (look.outcome == second_look::Outcome::second_kept && look.second_text) {
      report.text = std::move(*look.second_text);
      // The last run's pieces belong to the first text.
      pieces.clear();
    }
  }
  // Command mode reads the take as the model gave it, before any spoken command.
  const std::string taken = report.text;
  // Rewrites report.text in place, which is why the copy above is taken first.
  if (r.args.spoken_commands) report.spoken_commands = carry_out_spoken_commands(report.text, pieces);
  if (r.args.command_wake)
    report.command_mode = read_command_mode(taken, pieces, *r.args.command_wake, r.args.command_target);
  print(local_report(report, r.args.json));
  return exit_ok;
}

// Transcribes once through the pinned API engine. A key with a control character in it ends the
// request before anything is sent, but a missing key does not: an empty one is pinned and the
// settings may still supply it. The time reported covers the whole call.
int transcribe_by_api(const Request& r, const engine_switch::ApiEngine& engine, const std::string& model_id,
                      std::vector<float> samples, double audio_secs) {
  auto key = api_key_from_env(std::getenv(api_key_variable));
  if (!key) {
    complain(fmt::format("error: {}", key.error()));
    return exit_unusable;
  }
  // The API engine holds for the rest of the process; the key serves only a provider that has
  // none in the settings.
  r.engine_switch.pin_engine(engine, std::move(*key));
  auto started = std::chrono::steady_clock::now();
  auto text = managers::transcribe_at_user_initiated(*r.transcription, std::move(samples));
  if (!text) {
    complain(fmt::format("error: transcribe failed: {}", text.error()));
    return exit_failed;
  }
  print(api_report(ApiReport{model_id, audio_secs, elapsed_ms(started), std::move(*text)}, r.args.json));
  return exit_ok;
}

// Needs a file path in the arguments. Faults of the file or of the model choice answer
// exit_unusable, while a failed load or transcription answers exit_failed from the routes below.
int transcribe_file(const Request& r) {
  const fs::path& path = *r.args.transcribe_file;
  auto format = wav::read_wav_format(path);
  if (!format) {
    complain(fmt::format("error: cannot open {}: {}", path.string(), format.error()));
    return exit_unusable;
  }
  // The format is checked from the header before the samples are read. Nothing here resamples or
  // mixes channels, so another format is refused, and the division by 16000 below relies on that.
  if (format->sample_rate != 16000 || format->channels != 1 || format->bits_per_sample != 16 || format->is_float) {
    complain(fmt::format("error: expected 16 kHz mono 16-bit PCM WAV, got {} Hz / {} ch / {}-bit {}", format->sample_rate,
                         format->channels, format->bits_per_sample, format->is_float ? "Float" : "Int"));
    return exit_unusable;
  }
  auto samples = wav::read_wav_samples(path);
  if (!samples) {
    complain(fmt::format("error: failed to read {}: {}", path.string(), samples.error()));
    return exit_unusable;
  }
  // One channel at 16000 samples a second: 40000 samples are 2.5 seconds.
  const double audio_secs = static_cast<double>(samples->size()) / 16000.0;
  // A model named on the command line wins even when it is empty; the settings are asked only when
  // the option is absent.
  std::string model_id = r.args.model ? *r.args.model : settings::get_settings().selected_model;
  if (model_id.empty()) {
    complain("error: no model selected (pass --model ID; --list-models shows the installed models)");
    return exit_unusable;
  }
  // An id that does not parse as an engine key, or names another kind of engine, goes the local
  // way as a model id.
  auto engine = engine_switch::parse_engine_key(model_id);
  if (engine && std::holds_alternative<engine_switch::ApiEngine>(*engine))
    return transcribe_by_api(r, std::get<engine_switch::ApiEngine>(*engine), model_id, std::move(*samples), audio_secs);
  return transcribe_locally(r, model_id, std::move(*samples), audio_secs);
}

// Without a file a listing is the whole request. With one, listings are printed ahead of the
// transcript on the same output, and a model list that fails stops the run before the file is
// opened.
int serve(const Request& r) {
  if (r.args.list_devices) {
    int code = list_devices();
    if (!r.args.transcribe_file) return code;
  }
  if (r.args.list_models) {
    int code = list_models(r);
    if (code != exit_ok || !r.args.transcribe_file) return code;
  }
  return transcribe_file(r);
}

}  // namespace

// A device without an index shows "-", and one without a description shows its name. Memory is
// divided down to whole units of 1048576 bytes, so 8589934592 prints as 8192MB.
std::string device_list_text(const std::vector<stenari::DeviceInfo>& devices) {
  if (devices.empty()) return "No stenari compute devices registered.\n";
  std::string out = "stenari compute devices:\n";
  for (const auto& d : devices) {
    out += fmt::format("  index={} kind={} name={} memory={}MB\n", d.index ? std::to_string(*d.index) : "-", d.backend,
                       d.description.empty() ? d.name : d.description, d.memory_total / 1048576);
  }
  return out;
}

// Goes over the rows twice: first for the longest id, then to pad the ids to that width so the
// names line up. With ids of 4 and 9 characters, the shorter one gets five spaces.
std::string model_list_text(const std::vector<models::ModelInfo>& rows) {
  if (rows.empty()) return "No models available.\n";
  std::size_t width = 0;
  for (const auto& m : rows) width = std::max(width, m.id.size());
  std::string out = "Available models (✓ = installed):\n";
  for (const auto& m : rows) {
    out += fmt::format("  {}  {:<{}}  {}{}\n", m.is_downloaded ? "✓" : " ", m.id, width, m.name,
                       m.is_recommended ? "  [recommended]" : "");
  }
  return out;
}

Result<std::string> model_list_json(const std::vector<models::ModelInfo>& rows) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : rows) list.push_back(models::to_json(m));
  // This dump is strict, unlike the helper above: text that is not valid UTF-8 throws, and the
  // throw becomes a failed Result for list_models to print.
  try {
    return list.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Replaces text with the outcome and reports what was done. The pieces may be empty, as they are
// after a second text was kept.
SpokenCommandsReport carry_out_spoken_commands(std::string& text, const std::vector<std::string>& pieces) {
  SpokenCommandsReport report;
  report.first_text = text;
  report.whole_take_scratch = spoken_commands::whole_take_command(text) == spoken_commands::CommandKind::ScratchThat;
  // The cuts are found in this exact text, so they must be applied before it changes.
  const auto cuts = spoken_commands::find_phrase_cuts(text, pieces);
  auto outcome = spoken_commands::apply_spoken_commands(text, cuts);
  report.model_cuts = cuts.size();
  report.breaks = outcome.breaks;
  report.scratched = outcome.scratched;
  report.scratch_without_target = outcome.scratch_without_target;
  text = std::move(outcome.text);
  return report;
}

// Goes as far as the input allows. No wake phrase or no target ends it with ran false and no
// failure; a target that does not parse ends it with ran false and a failure. Once the task has
// returned, ran is true even if its outcome is Failed.
CommandModeReport read_command_mode(const std::string& text, const std::vector<std::string>& pieces,
                                    const std::string& wake, const std::optional<std::string>& target) {
  CommandModeReport report;
  report.wake = wake;
  report.first_text = text;
  const auto cuts = spoken_commands::find_phrase_cuts(text, pieces);
  report.model_cuts = cuts.size();
  report.request = command_mode::strip_wake_phrase(text, cuts, wake);
  if (!report.request || !target) return report;
  auto parsed = command_mode::parse_target(*target);
  if (!parsed) {
    report.failure = fmt::format("target: {}", parsed.error());
    return report;
  }
  // The task runs on its own thread, and anything it throws is kept in the future until get
  // rethrows it inside the try. Capturing by reference works because get waits for the task before
  // these locals end.
  auto run = std::async(std::launch::async,
                        [&] { return command_mode::run_command_task(*parsed, *report.request); });
  command_mode::CommandOutcome outcome;
  try {
    outcome = run.get();
  } catch (...) {
    report.failure = "the run panicked";
    return report;
  }
  report.ran = true;
  report.notice = std::string(command_mode::notice_code(outcome));
  if (const auto* answer = std::get_if<command_mode::Answer>(&outcome)) report.answer = answer->line;
  if (const auto* failed = std::get_if<command_mode::Failed>(&outcome)) report.failure = failed->error;
  return report;
}

SecondLookReport second_look_report(const second_look::SecondLookResult& look, std::string first_text) {
  SecondLookReport report;
  report.outcome = std::string(second_look::outcome_label(look.outcome));
  // A reason is given only when the first text did not stand: a script found in it means an
  // unexpected script, and none means it was empty.
  if (look.outcome != second_look::Outcome::stands) report.reason = look.first_script ? "unexpected_script" : "empty";
  report.second_model = look.second_model;
  for (auto script : look.expected_scripts) report.expected_scripts.emplace_back(second_look::script_name(script));
  report.first_text = std::move(first_text);
  return report;
}

// Answers the shortest run, so 420, 380 and 395 give 380. No runs give 0, which real_time_factor
// takes as no measurement.
std::uint64_t best_ms(const LocalReport& report) {
  if (report.transcribe_ms.empty()) return 0;
  return *std::min_element(report.transcribe_ms.begin(), report.transcribe_ms.end());
}

// Seconds of audio handled per second of work: 12 seconds in 480 ms are 12 / 0.48 = 25. A best of
// 0 also comes from a run under a millisecond, and answers 0 rather than dividing by it.
double real_time_factor(double audio_secs, std::uint64_t best) {
  return best == 0 ? 0.0 : audio_secs / (static_cast<double>(best) / 1000.0);
}

// The plain form holds the figures and the final text alone; the second look, spoken commands and
// command mode are reported only in the JSON.
std::string local_report(const LocalReport& r, bool json) {
  const std::uint64_t best = best_ms(r);
  const double rtf = real_time_factor(r.audio_secs, best);
  if (!json) {
    return fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\ntext: {}\n", r.model,
                       r.requested_device, r.bound_backend.value_or("?"), r.audio_secs, r.load_ms, best, rtf, r.text);
  }
  Json o = Json::object();
  o["model"] = r.model;
  o["requested_device"] = r.requested_device;
  o["bound_backend"] = r.bound_backend ? Json(*r.bound_backend) : Json(nullptr);
  o["audio_secs"] = number(r.audio_secs);
  o["load_ms"] = r.load_ms;
  o["transcribe_ms"] = r.transcribe_ms;
  o["best_ms"] = best;
  o["rtf"] = number(rtf);
  o["text"] = r.text;
  // Set to null first, so the key is present even when no second look was asked for. The two
  // sections below do the same.
  o["second_look"] = nullptr;
  if (const auto& sl = r.second_look) {
    o["second_look"] = Json{{"outcome", sl->outcome},
                            {"reason", sl->reason ? Json(*sl->reason) : Json(nullptr)},
                            {"second_model", sl->second_model ? Json(*sl->second_model) : Json(nullptr)},
                            {"expected_scripts", sl->expected_scripts},
                            {"first_text", sl->first_text}};
  }
  o["spoken_commands"] = nullptr;
  if (const auto& sc = r.spoken_commands) {
    o["spoken_commands"] = Json{{"model_cuts", sc->model_cuts},
                                {"breaks", sc->breaks},
                                {"scratched", sc->scratched},
                                {"scratch_without_target", sc->scratch_without_target},
                                {"whole_take_scratch", sc->whole_take_scratch},
                                {"first_text", sc->first_text}};
  }
  o["command_mode"] = nullptr;
  if (const auto& cm = r.command_mode) {
    Json c{{"wake", cm->wake},
           {"matched", cm->request.has_value()},
           {"model_cuts", cm->model_cuts},
           {"request", cm->request ? Json(*cm->request) : Json(nullptr)},
           {"ran", cm->ran},
           {"first_text", cm->first_text}};
    // A notice exists only after a finished run, so notice and answer are left out otherwise. A
    // failure is added separately because it can come without a notice, as when the target does
    // not parse.
    if (cm->notice) {
      c["notice"] = *cm->notice;
      c["answer"] = cm->answer ? Json(*cm->answer) : Json(nullptr);
    }
    if (cm->failure) c["failure"] = *cm->failure;
    o["command_mode"] = std::move(c);
  }
  return dump(o) + "\n";
}

// The single time is written as a list of one and again as best_ms, the same shape local_report
// uses. There is no load time or real-time factor here.
std::string api_report(const ApiReport& r, bool json) {
  if (!json) return fmt::format("model={} audio={:.2f}s took={}ms\ntext: {}\n", r.model, r.audio_secs, r.transcribe_ms, r.text);
  Json o = Json::object();
  o["model"] = r.model;
  o["audio_secs"] = number(r.audio_secs);
  o["transcribe_ms"] = Json::array({r.transcribe_ms});
  o["best_ms"] = r.transcribe_ms;
  o["text"] = r.text;
  return dump(o) + "\n";
}

// A blank option counts as not given, and spaces around a value are cut, so " de " gives "de".
std::optional<std::string> language_for_run(const std::optional<std::string>& option) {
  if (!option || is_blank(*option)) return std::nullopt;
  return std::string(trim_ascii_space(*option));
}

// Has three answers: no key when the variable is unset or blank, the trimmed key, or a failure.
// The failure text names the variable and does not show its value.
Result<std::optional<std::string>> api_key_from_env(const char* value) {
  if (!value || is_blank(value)) return std::optional<std::string>();
  std::string key(trim_ascii_space(value));
  // Read as unsigned char because a signed one would make bytes from 0x80 up negative, and the
  // test below would refuse them as control characters.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f)
      return fail(fmt::format("{} holds a control character; it must hold the key alone", api_key_variable));
  }
  return std::optional<std::string>(std::move(key));
}

// The settings are opened before the managers that depend on them. A model manager that cannot be
// made ends the process at once, before a context or transcription manager exists.
void run_headless(const cli::CliArgs& args) {
  settings::open_read_only_process_settings();
  auto model_manager = read_only_model_manager();
  if (!model_manager) {
    complain(model_manager.error());
    std::exit(exit_failed);
  }
  // No recording manager and no application in front: the file is the whole take.
  // The run lives until the process ends, so its context does too.
  auto* context = new AppContext(platform::linux_headless_services(), system_clock());
  platform::ThreadPriority* priority = context->platform().thread_priority;
  managers::TranscriptionEnv env =
      managers::default_transcription_env(nullptr, nullptr, priority, context->scheduler());
  env.is_recording = {};
  env.language_override = language_for_run(args.language);
  // The same switch object goes into the Request, so an engine pinned by transcribe_by_api is the
  // one the transcription manager sees.
  env.engine_switch = &context->core_state().engine_switch;
  auto transcription = managers::TranscriptionManager::create(std::move(env), *model_manager);
  // The backends and the accelerator choice are set before serve runs, as it may list devices or
  // load a model straight away.
  managers::init_transcribe_backends();
  managers::apply_ort_accelerator(settings::get_settings());
  Request request{args, std::move(*model_manager), transcription, context->core_state().engine_switch};
  qos::run_at_user_initiated(priority, [&] { return serve(request); },
                             [&] {
                               (void)transcription->unload_model();
                               // The manager goes before the process ends, so its idle watcher is
                               // joined rather than left waiting on a clock that exit destroys.
                               request.transcription.reset();
                               // The last owner lets go here, after the copy inside the request.
                               transcription.reset();
                             });
}

}  // namespace vorsaline::app::headless
