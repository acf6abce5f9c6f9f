/*
 * Finds out whether a take is a request, carries it to the configured target and sums up the
 * reply. detect_command compares the take with the wake phrase through word_key and reads the
 * target with parse_target, so settings are parsed anew for each take. run_command then either
 * starts a process or makes a POST; both keep at most kAnswerCap bytes and report a longer answer
 * as cut, not failed. command_outcome reduces the reply to one notice line, while trim_line_breaks
 * cleans a reply that is to be used as text.
 */
#include "src/command_mode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/http_client.h"
#include "src/process.h"
#include "src/settings/privacy.h"
#include "src/spoken_commands.h"

namespace vorsaline::command_mode {
namespace {

// The code point at i (U+FFFD for a byte that starts no valid sequence) and the index after it.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). U8_NEXT moves pos on by at least one byte, even over an ill-formed
  // sequence, for which it sets c negative; the callers' loops end because of that.
  UChar32 c = 0;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

// Goes by code points, not bytes, so a no-break or ideographic space counts too. The call itself
// advances i.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (u_isUWhiteSpace(next_code_point(s, i))) return true;
  return false;
}

// Splits as a shell does but expands nothing: variables and wildcards stay as written. Pieces that
// touch join into one word, so a"b c"d is the single word ab cd. in_word is kept apart from word
// so that an empty pair of quotes still yields an empty argument.
Result<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(s, i);
    const std::string_view bytes = s.substr(start, i - start);
    if (u_isUWhiteSpace(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      // Between single quotes everything is literal, backslashes included. The byte search cannot
      // hit the middle of a character, as UTF-8 uses ASCII bytes for ASCII alone.
      const auto close = s.find('\'', i);
      if (close == std::string_view::npos) return fail("a quote is not closed");
      word += s.substr(i, close - i);
      i = close + 1;
      in_word = true;
    } else if (c == '"') {
      bool closed = false;
      while (i < s.size()) {
        const char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // Within double quotes a backslash escapes only a quote or another backslash; before any
        // other character it stays in the word.
        if (d == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
          word += s[i++];
        } else {
          word += d;
        }
      }
      if (!closed) return fail("a quote is not closed");
      in_word = true;
    } else if (c == '\\') {
      if (i < s.size()) {
        const std::size_t from = i;
        next_code_point(s, i);
        word += s.substr(from, i - from);
      } else {
        word += '\\';
      }
      in_word = true;
    } else {
      // The original bytes are copied, not c, so an invalid byte reaches the program unchanged
      // instead of as U+FFFD.
      word += bytes;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

// Each character lowercased on its own, so the key of a text is the keys of its pieces joined.
std::string word_key(std::string_view text) { return spoken_commands::fold(text); }

Result<CommandTarget> parse_target(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return fail("empty");
  const std::string lowered = ascii_lower(trimmed.substr(0, 8));
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) {
    // A text that starts like an address never falls back to being a program name; it is read as
    // an address or refused.
    if (!privacy_posture::url_host(trimmed) || has_white_space(trimmed)) return fail("not a web address");
    return CommandTarget(WebAddress{std::string(trimmed)});
  }
  auto words = split_words(trimmed);
  if (!words) return fail(words.error());
  if (words->empty()) return fail("empty");
  Program program{std::move(words->front()), {}};
  program.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  // With HOME at /home/u, "~/bin/x" becomes "/home/u/bin/x"; substr(1) keeps the slash. Only the
  // program is expanded, not its arguments, and quotes make no difference because they are already
  // gone.
  if (program.program.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) program.program = std::string(home) + program.program.substr(1);
  }
  return CommandTarget(std::move(program));
}

// Used for takes made without the command key, where any gap in the settings simply means no
// command; detect_command reads the settings itself when the key was used.
std::optional<ConfiguredCommand> configured_target(const settings::AppSettings& settings) {
  if (!settings.command_mode) return std::nullopt;
  if (word_key(settings.command_mode_wake_phrase).empty()) return std::nullopt;
  auto target = parse_target(settings.command_mode_target);
  if (!target) return std::nullopt;
  return ConfiguredCommand{std::string(trim_unicode_space(settings.command_mode_wake_phrase)), std::move(*target)};
}

namespace {

namespace text = vorsaline::text;

// White space and clause marks off the start.
std::string_view skip_leading_filler(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // i moves only after the character proves to be filler, so the first one that is not stays in
    // the result.
    std::size_t next = i;
    const char32_t c = text::next_code_point(s, next);
    if (!text::is_white_space(c) && !spoken_commands::is_mark(c)) break;
    i = next;
  }
  return s.substr(i);
}

// What follows the phrase may begin with the mark that ended it: ", open mail " becomes "open
// mail". Marks at the end stay.
std::string request_from(std::string_view rest) {
  return std::string(trim_unicode_space(skip_leading_filler(rest)));
}

std::string_view mode_name(bool transform) { return transform ? "transform" : "command"; }

// The signal goes first; -1 stands in when the outcome has neither a signal nor an exit code.
std::string exit_text(const ProcessOutcome& outcome) {
  if (outcome.signal) return fmt::format("signal {}", *outcome.signal);
  return fmt::format("exit status {}", outcome.exit_code.value_or(-1));
}

// A program named without a slash is looked up in PATH; either way it must be a file of this
// user's (or root's) that nobody else may change, since whoever can change it runs as this user.
Result<std::string> program_path(const std::string& program) {
  std::string path = program;
  if (!program.empty() && program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return fail(found.error());
    path = std::move(*found);
  }
  // Runs on the path found in PATH as well as on one given with a slash. An empty name skips the
  // lookup and comes straight here.
  if (auto trusted = check_trusted_executable(path); !trusted) return fail(trusted.error());
  return path;
}

// Every failure names the target as configured, not the resolved path. The request goes in through
// standard input, so it never becomes part of the command line.
Result<CommandAnswer> run_program(std::chrono::milliseconds limit, const Program& target, std::string_view request,
                                  bool transform, const Cancelled& cancelled) {
  auto path = program_path(target.program);
  if (!path) return fail(fmt::format("could not start '{}': {}", target.program, path.error()));
  ProcessRequest process;
  process.program = std::move(*path);
  process.args = target.args;
  process.stdin_data = std::string(request);
  process.discard_errors = true;
  process.timeout = limit;
  process.output_cap = kAnswerCap;
  process.extra_env = {fmt::format("VORSALINE_REQUEST={}", mode_name(transform))};
  process.cancelled = cancelled;
  auto outcome = run_process(process);
  if (!outcome) return fail(fmt::format("could not start '{}': {}", target.program, outcome.error()));
  // Timeout and cancellation are tested before the exit code, since a program stopped for either
  // would otherwise be reported as a plain bad exit. The limit is shown in whole seconds, rounded
  // down: 1500 ms reads "1s".
  if (outcome->timed_out)
    return fail(fmt::format("'{}' did not finish in {}s", target.program,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (outcome->cancelled) return fail(fmt::format("'{}' was stopped: the request was given up", target.program));
  // An empty exit_code also differs from 0, so a program ended by a signal fails here too.
  if (outcome->exit_code != 0) return fail(fmt::format("'{}' exited with {}", target.program, exit_text(*outcome)));
  return CommandAnswer{std::move(outcome->out), outcome->out_truncated};
}

Result<CommandAnswer> run_web(std::chrono::milliseconds limit, const WebAddress& target, std::string_view request,
                              bool transform, const Cancelled& cancelled) {
  // The request, and in transform mode another program's selected text, would cross the network
  // readable by anyone on the way.
  if (auto url = http::Url::parse(target.address); url && url->scheme() == "http" && !url->is_loopback())
    log::warn(kTarget, "[command-mode] the request goes to {} over plain http, unencrypted", url->redacted());
  http::ClientOptions options;
  options.total_timeout = limit;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(fmt::format("no web client: {}", client.error().text()));

  // kept and stop are captured by reference or pointed to by the post, so they must outlive the
  // send call below.
  CommandAnswer kept;
  std::atomic<bool> stop{false};
  http::Request post;
  post.method = "POST";
  post.url = target.address;
  post.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"X-Vorsaline-Request", std::string(mode_name(transform))}};
  post.body = std::string(request);
  // A POST that followed a redirect would take the request to another address.
  post.follow_redirects = false;
  post.cancel = &stop;
  // cancelled may be empty, as it is by default, and calling an empty std::function throws. stop
  // is the flag that post.cancel points to.
  post.on_tick = [&] {
    if (cancelled && cancelled()) stop = true;
  };
  // Beyond the cap the answer is read and dropped, so the server never stalls on a full window.
  post.on_body = [&](std::string_view piece) -> Status {
    // The kept answer never grows past kAnswerCap, so this cannot wrap below zero. With 16000
    // bytes kept, room is 384: a piece of 1000 adds 384 and sets cut.
    const std::size_t room = kAnswerCap - kept.answer.size();
    if (piece.size() > room) kept.cut = true;
    kept.answer.append(piece.substr(0, room));
    return {};
  };
  auto response = client->send(post);
  if (!response) return fail(fmt::format("request failed: {}", response.error().text()));
  // As redirects are not followed, a 3xx answer ends here as a failure.
  if (!response->success()) return fail(fmt::format("answered {}", http::status_text(response->status)));
  // A body that broke off fails the request even if some of it was kept.
  if (response->body_error) return fail(fmt::format("answer cut off: {}", response->body_error->text()));
  return kept;
}

}  // namespace

// Adds up the keys of the clauses from the start until they equal the phrase's key. For the phrase
// "Hey Max", the take "Hey, Max. Open mail" gives "hey", then "heymax", and the request is "Open
// mail". "Hey Maxine, open mail" gives "heymaxine", which the phrase does not start with, so there
// is no request.
std::optional<std::string> strip_wake_phrase(std::string_view input, std::span<const std::size_t> boundaries,
                                             std::string_view wake_phrase) {
  const std::string wake = word_key(wake_phrase);
  if (wake.empty()) return std::nullopt;
  std::string said;
  for (const auto& clause : spoken_commands::split_segments_at_cuts(input, boundaries)) {
    if (clause.kind != spoken_commands::SegmentKind::Text) continue;
    const std::string key = word_key(clause.text);
    if (key.empty()) continue;
    said += key;
    if (said == wake) {
      // Pointer arithmetic gives the byte offset just past the clause; it holds only while
      // clause.text is a view into input itself.
      const std::size_t end = static_cast<std::size_t>(clause.text.data() - input.data()) + clause.text.size();
      std::string request = request_from(input.substr(end));
      if (word_key(request).empty()) return std::nullopt;
      return request;
    }
    // A shorter beginning of the phrase may still be completed by the next clause; anything else
    // can no longer match.
    if (!wake.starts_with(said)) return std::nullopt;
  }
  return std::nullopt;
}

CommandDetection detect_command(const settings::AppSettings& settings, std::string_view input,
                                std::span<const std::size_t> boundaries, bool command_key, bool live) {
  if (!live) return NotCommand{};
  // Without the key every doubt ends in NotCommand, so the take remains ordinary text. With the
  // key the same gaps are reported as CannotSend or EmptyRequest.
  if (!command_key) {
    auto configured = configured_target(settings);
    if (!configured) return NotCommand{};
    auto request = strip_wake_phrase(input, boundaries, configured->wake_phrase);
    if (!request) return NotCommand{};
    return Command{std::move(*request), std::move(configured->target)};
  }
  if (!settings.command_mode) return CannotSend{};
  auto target = parse_target(settings.command_mode_target);
  if (!target) return CannotSend{};
  // With the key a wake phrase is not needed; when one was said anyway, it is not the request.
  if (auto request = strip_wake_phrase(input, boundaries, settings.command_mode_wake_phrase))
    return Command{std::move(*request), std::move(*target)};
  // strip_wake_phrase returns none both when the phrase is absent and when nothing follows it.
  // This separates the two; otherwise the phrase alone would be sent as the request.
  const std::string wake = word_key(settings.command_mode_wake_phrase);
  if (!wake.empty() && word_key(input) == wake) return EmptyRequest{};
  std::string request = request_from(input);
  if (word_key(request).empty()) return EmptyRequest{};
  return Command{std::move(request), std::move(*target)};
}

Result<CommandAnswer> run_command(std::chrono::milliseconds limit, const CommandTarget& target,
                                  std::string_view request, bool transform, const Cancelled& cancelled) {
  if (const auto* program = std::get_if<Program>(&target))
    return run_program(limit, *program, request, transform, cancelled);
  return run_web(limit, std::get<WebAddress>(target), request, transform, cancelled);
}

CommandOutcome command_outcome(const Result<CommandAnswer>& answer) {
  if (!answer) return Failed{answer.error()};
  // Decoded before the lines are split, because the byte cap can cut the answer in the middle of a
  // character.
  const std::string decoded = lossy_utf8(answer->answer);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // The last line has no line feed; npos + 1 would wrap to 0 and read the same line forever.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    // The length is counted in code points, not bytes, so accented text is not cut sooner than
    // plain ASCII.
    const std::u32string chars = text::to_u32(line);
    if (chars.size() <= kNoticeLine) return Answer{std::string(line)};
    // Trimmed again after the cut so no space stands before the ellipsis. A line of 91 characters
    // keeps its first 90, and one of exactly 90 is shown whole.
    std::string cut(trim_unicode_space(text::to_utf8(std::u32string_view(chars).substr(0, kNoticeLine))));
    return Answer{cut + "\u2026"};
  }
  return Done{};
}

CommandOutcome run_command_task(const CommandTarget& target, std::string_view request, const Cancelled& cancelled) {
  return command_outcome(run_command(kTimeLimit, target, request, false, cancelled));
}

// The last return takes whatever is neither Answer nor Done, so a new kind of outcome would be
// reported as failed until it gets its own line.
std::string_view notice_code(const CommandOutcome& outcome) {
  if (std::holds_alternative<Answer>(outcome)) return "command_answer";
  if (std::holds_alternative<Done>(outcome)) return "command_done";
  return "command_failed";
}

std::string trim_line_breaks(std::string_view input) {
  const auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  const auto strip_breaks = [&](std::string_view s) {
    while (!s.empty() && is_break(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_break(s.back())) s.remove_suffix(1);
    return s;
  };
  // Both views point into input: unbroken lost only line breaks, trimmed all outer white space.
  // The return at the end needs the two together.
  const std::string_view unbroken = strip_breaks(input);
  const std::string_view trimmed = trim_unicode_space(unbroken);
  constexpr std::string_view fence = "```";
  // The size test keeps the opening and closing fence from overlapping: a lone run of three to
  // five backticks both starts and ends with the fence.
  if (trimmed.size() >= 2 * fence.size() && trimmed.starts_with(fence) && trimmed.ends_with(fence)) {
    std::string_view inside = trimmed.substr(fence.size(), trimmed.size() - 2 * fence.size());
    // The first line of a fence is its language tag (or nothing); a line with a space is text.
    const auto feed = inside.find('\n');
    // For a fence tagged py around "x = 1", inside begins as "py", a line feed and "x = 1"; "py"
    // has no space, so that line is dropped.
    if (feed != std::string_view::npos && inside.substr(0, feed).find(' ') == std::string_view::npos)
      inside.remove_prefix(feed + 1);
    // Only line breaks come off, so the indentation of the first fenced line survives.
    return std::string(strip_breaks(inside));
  }
  // Only the end: leading spaces belong to the answer.
  if (trimmed.empty()) return {};
  // Keeps everything up to the end of trimmed: for "  a b  " trimmed starts at 2 and has 3 bytes,
  // so the first 5 are returned, "  a b".
  return std::string(unbroken.substr(0, static_cast<std::size_t>(trimmed.data() - unbroken.data()) + trimmed.size()));
}

}  // namespace vorsaline::command_mode
