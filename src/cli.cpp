/*
 * Turns the argument list into a CliArgs record, or into the text and status with which the
 * process should end. parse_args() has build() register the options on a CLI11 parser that writes
 * into a Values object, runs the parser, and then copies the value options that were given into
 * the optional fields. Numbers are held as text and go through read_unsigned() twice, first as a
 * check during parsing and then for the value itself. Help and errors both leave the parser as
 * exceptions and are turned into a ParseExit in one place.
 */
#include "src/cli.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

namespace vorsaline::cli {
namespace {

// An unsigned decimal that fits in 64 bits, with an optional leading "+": nothing else.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  // Only one "+" is dropped, and from_chars takes no sign for an unsigned type, so "+7" gives 7
  // while "++7" and "-7" are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12x" parses as 12 with the
  // end short of the text; the second test refuses it. 18446744073709551615 is the largest value
  // accepted, and one more sets ec to out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CLI11 validator accepts by returning an empty string and refuses by returning the error text.
// Options that use it fail during the parse, with the same usage lines as other parse errors.
const CLI::Validator& unsigned_number() {
  static const CLI::Validator check(
      [](std::string& text) -> std::string {
        return read_unsigned(text) ? std::string() : "Value " + text + " is not an unsigned 64-bit integer";
      },
      "");
  return check;
}

std::string usage_line(const CLI::App& app) { return "Usage: " + app.get_name() + " [OPTIONS]"; }

// The values of the options as the parser holds them until they are moved into the record.
struct Values {
  // Flags are bound straight to the bool fields in here. Value options go to the strings below
  // first, since an empty string alone cannot tell whether the option was given.
  CliArgs args;
  std::string transcribe_file, model, language, command_wake, command_target, device_index, repeat;
  // Filled by build() for each flag, so that parse_args() can refuse a flag written with a value.
  std::vector<std::string> flag_names;
};

// The parser keeps references to the fields of v, so v must stay in place and outlive the returned
// app.
std::unique_ptr<CLI::App> build(std::string program, Values& v) {
  auto app = std::make_unique<CLI::App>("Vorsaline - Speech to Text", std::move(program));
  auto flag = [&](const char* name, bool& field, const char* help) {
    v.flag_names.emplace_back(name);
    // The Throw policy makes a repeated flag an error: "--json --json" does not parse.
    app->add_flag(name, field, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  };
  // Returns the option so that a check can be chained to it, as the numeric options do. Giving the
  // same option twice is an error here too, instead of the last value winning.
  auto text = [&](const char* name, std::string& field, const char* value_name, const char* help) {
    return app->add_option(name, field, help)->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };
  CliArgs& a = v.args;
  flag("--start-hidden", a.start_hidden, "Start with the main window hidden");
  flag("--no-tray", a.no_tray, "Disable the system tray icon");
  flag("--toggle-transcription", a.toggle_transcription, "Toggle transcription on/off (sent to running instance)");
  flag("--toggle-post-process", a.toggle_post_process,
       "Toggle transcription with post-processing on/off (sent to running instance)");
  flag("--cancel", a.cancel, "Cancel the current operation (sent to running instance)");
  flag("--debug", a.debug, "Enable debug mode with verbose logging");
  text("-f,--transcribe-file", v.transcribe_file, "WAV",
       "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the app — no "
       "mic, no VAD, no download (the model must already be installed)");
  text("--model", v.model, "MODEL", "Model id to load for --transcribe-file (default: the selected model)");
  text("--language", v.language, "CODE",
       "Language for --transcribe-file (an ISO code such as `en`, or `auto`), for this run only; the saved language is "
       "not changed. A short clip on Auto can come back in the wrong alphabet (\"testing\" as Cyrillic), so a caller "
       "that knows the language should say it. Whisper-family models honour it; Parakeet TDT has no language input and "
       "ignores it (measured 2026-09-30: the same Cyrillic text with and without `--language en`)");
  flag("--second-look", a.second_look,
       "With --transcribe-file: give the result the second look a dictation gets. A take of ten seconds or less on Auto "
       "that comes back in an alphabet this computer's keyboards do not write is run once more on another downloaded model, "
       "and that text is used when it is in one they do. `--json` then carries a `second_look` object saying what "
       "happened");
  flag("--spoken-commands", a.spoken_commands,
       "With --transcribe-file: carry out the spoken commands in the result the way a dictation does (\"new line\", "
       "\"new paragraph\" and \"scratch that\" said on their own, with a pause before and after). `--json` then carries "
       "a `spoken_commands` object with the text as transcribed, the counts, and `model_cuts`: how many places the "
       "model itself cut the take, which count the way punctuation does");
  text("--command-wake", v.command_wake, "PHRASE",
       "With --transcribe-file: read the result the way command mode does when this is the wake phrase "
       "(`--command-wake computer`): a take that opens with it, as a piece of its own, is a request for the target. "
       "`--json` carries a `command_mode` object saying whether it matched and what would be sent. Nothing is run "
       "unless --command-target is given");
  text("--command-target", v.command_target, "TARGET",
       "With --command-wake: run the request through this target for real (a command line, or a web address that gets "
       "it as a POST body) and report what came back in `command_mode`. Without --command-wake, ignored");
  text("--device-index", v.device_index, "N",
       "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit to use "
       "the persisted accelerator setting. stenari (whisper-family) models only")
      ->check(unsigned_number());
  flag("--list-devices", a.list_devices, "List the stenari compute devices (with indices) and exit");
  flag("--list-models", a.list_models,
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for machine-readable "
       "output");
  text("--repeat", v.repeat, "N", "Repeat the transcription N times (best_ms reports the fastest run)")
      ->check(unsigned_number());
  flag("--json", a.json, "Emit --transcribe-file results as JSON");
  // Shapes the text for errors only: the message, the usage line and a pointer to --help. The help
  // text itself does not pass through here.
  app->failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return std::string(e.what()) + "\n" + usage_line(*failed) + "\nRun with --help for more information.\n";
  });
  return app;
}

}  // namespace

// An empty list is allowed: the program name falls back to "vorsaline" and there is nothing to
// parse. The fallback also covers an args[0] without a file name, such as a path that ends in a
// slash.
std::expected<CliArgs, ParseExit> parse_args(const std::vector<std::string>& args) {
  std::string program = args.empty() ? "vorsaline" : std::filesystem::path(args[0]).filename().string();
  if (program.empty()) program = "vorsaline";
  Values v;
  // Declared after v, so the parser is destroyed before the fields it refers to.
  auto app = build(program, v);
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());  // the parser takes its arguments last first
  try {
    // The parser reads "--flag=true" as the flag; a flag takes no value at all.
    for (auto it = rest.rbegin(); it != rest.rend() && *it != "--"; ++it) {
      for (const auto& name : v.flag_names) {
        // The "=" is part of the comparison, so "--json=true" is refused while a longer option
        // that merely begins with "--json" is left to the parser. Throwing the parser's own error
        // type sends the message through the handler below, with the usual usage lines.
        if (it->starts_with(name + "=")) throw CLI::ArgumentMismatch(name + ": a flag takes no value, got " + *it);
      }
    }
    app->parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // exit() writes help to the first stream and returns 0, or writes the failure message to the
    // second and returns a code that depends on the kind of error. All of those codes become 2.
    int status = app->exit(e, out, err);
    if (status != 0) status = 2;
    return std::unexpected(ParseExit{status, status == 0 ? out.str() : err.str()});
  }
  // The flags are already set in this copy; only the value options remain to be carried over.
  CliArgs a = v.args;
  // Goes by how often the option occurred, not by its text, so an option that was not given stays
  // absent in the record.
  auto given = [&](const char* name) { return app->get_option(name)->count() > 0; };
  if (given("--transcribe-file")) a.transcribe_file = std::filesystem::path(v.transcribe_file);
  if (given("--model")) a.model = v.model;
  if (given("--language")) a.language = v.language;
  if (given("--command-wake")) a.command_wake = v.command_wake;
  if (given("--command-target")) a.command_target = v.command_target;
  // The text has already passed the unsigned_number() check, so an option that was given yields a
  // number here, as it does for --repeat.
  if (given("--device-index")) a.device_index = read_unsigned(v.device_index);
  if (given("--repeat")) a.repeat = read_unsigned(v.repeat);
  return a;
}

bool is_headless(const CliArgs& args) { return args.transcribe_file.has_value() || args.list_devices || args.list_models; }

}  // namespace vorsaline::cli
