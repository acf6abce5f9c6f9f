/*
 * Delivers one text by the method in the settings and reports whether that worked. After cleaning
 * the text, paste() runs a script, types, or puts the words on the clipboard and sends a chord.
 * The legacy path waits fixed delays and puts the old clipboard back before it returns. The
 * reliable path publishes the words as a lazy promise and returns early; the tracker and
 * transaction it shares with the watcher carry the rest. The chord, the typing and the submit key
 * each need a lease on the key injector.
 */
#include "src/paste_tx/mod.h"

#include <thread>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/input.h"
#include "src/paste_tx/x11.h"
#include "src/process.h"

namespace vorsaline::paste_tx {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::paste_tx";
constexpr std::string_view kChordFailed = "paste chord injection failed";

void sleep_ms(std::uint64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Status send_chord(PasteMethod method, platform::KeyOutput& keys) {
  switch (method) {
    case PasteMethod::shift_insert: return clipboard::send_shift_insert(keys);
    case PasteMethod::ctrl_shift_v: return clipboard::send_ctrl_shift_v(keys);
    default: return clipboard::send_cmd_v(keys);
  }
}

Status run_external_script(const PasteSettings& settings, const std::string& text) {
  if (!settings.external_script_path || settings.external_script_path->empty())
    return fail("External script path is not configured");
  const std::string& path = *settings.external_script_path;
  log::info(kTarget, "Pasting via external script: {}", path);
  if (auto s = check_executable(path); !s)
    return fail(fmt::format("Failed to execute external script '{}': {}", path, s.error()));
  ProcessRequest request;
  request.program = path;
  request.args = {text};
  // Also on standard input: argv is visible to every local user and limited to 128 KiB.
  request.stdin_data = text;
  request.capture_output = false;
  request.timeout = kExternalScriptLimit;
  auto outcome = run_process(request);
  if (!outcome) return fail(fmt::format("Failed to execute external script '{}': {}", path, outcome.error()));
  if (outcome->timed_out)
    return fail(fmt::format("External script '{}' did not finish within {} seconds and was stopped", path,
                            kExternalScriptLimit.count() / 1000));
  // The exit code is optional, and one that is absent never equals 0: such an end is a failure
  // shown as "None", while code 3 shows as "Some(3)".
  if (outcome->exit_code == 0) return {};
  return fail(fmt::format("External script '{}' failed with exit code {}", path,
                          outcome->exit_code ? fmt::format("Some({})", *outcome->exit_code) : std::string("None")));
}

Status type_directly(PasteHost& host, const std::string& text) {
  auto lease = host.key_injector().take();
  if (!lease) return fail(lease.error());
  if (text.empty()) return {};
  if (auto s = lease->keys().type_text(text); !s) return fail(fmt::format("Failed to send text directly: {}", s.error()));
  return {};
}

Status legacy_paste(PasteHost& host, const PasteSettings& settings, const std::string& text) {
  platform::Clipboard& board = host.clipboard();
  // Must come before write_text, which replaces what the snapshot saves.
  clipboard::PasteboardSnapshot snapshot = clipboard::snapshot_pasteboard(board);
  if (auto s = board.write_text(text); !s) return fail(fmt::format("Failed to write to clipboard: {}", s.error()));
  // Whoever copies after this point owns the clipboard; the restore must not undo that.
  std::int64_t written_count = board.change_count();
  sleep_ms(settings.paste_delay_ms);
  Status chord;
  if (auto lease = host.key_injector().take())
    chord = send_chord(settings.paste_method, lease->keys());
  else
    chord = fail(lease.error());
  sleep_ms(settings.paste_delay_after_ms);
  // Reached after a failed chord too, so the old clipboard returns either way unless someone
  // copied: with 41 noted after the write, 41 now restores the snapshot and 42 leaves the newer
  // content.
  if (board.change_count() != written_count) {
    log::info(kTarget, "Clipboard changed during the paste; leaving it untouched");
  } else if (!clipboard::write_pasteboard_items(snapshot.items, board)) {
    log::error(kTarget, "The clipboard refused the restore of the previous clipboard ({})", snapshot.summary());
  }
  return chord;
}

Status reliable_paste(PasteHost& host, const PasteSettings& settings, const std::string& text) {
  auto lease = host.key_injector().take();
  if (!lease) return fail(lease.error());
  platform::KeyOutput& keys = lease->keys();

  PasteMemory& memory = host.paste_memory();
  // Closing the previous transaction has to precede the snapshot below, which could otherwise save
  // the last dictation as if it were the person's own clipboard. The keys go along because the
  // lease is already taken here.
  if (auto previous = memory.current.take(); previous && *previous) restore_previous_clipboard(*previous, host, &keys);

  std::call_once(memory.key_hook_installed, [&] { install_paste_key_hook(host); });

  // Looked up for each paste, since a change of keyboard layout can move "v"; kAnsiV serves when
  // the lookup finds no key.
  auto v = input::keycode_for_char(keys, 'v');
  memory.paste_key_code = v ? *v : input::kAnsiV;

  platform::Clipboard& board = host.clipboard();
  clipboard::PasteboardSnapshot snapshot = clipboard::snapshot_pasteboard(board);
  if (snapshot.trimmed) log::info(kTarget, "[reliable-paste] previous clipboard is large: {}", snapshot.summary());

  auto tracker = std::make_shared<PasteReadTracker>();
  auto provider = std::make_shared<KeffaPasteProvider>(text, tracker);
  auto published = board.publish_lazy(provider);
  // After this error or a refused lease no chord has been sent, so paste() may still try the
  // legacy way.
  if (!published || *published < 1) return fail("the clipboard did not take the words");
  log::info(kTarget, "[reliable-paste] published transcript as lazy promise (changeCount {})", *published);

  {
    // Noted before the chord is sent, because the target may read while send_chord is still
    // running and that read has to count. Earlier reads, such as a clipboard manager's, fall
    // before chord_at and are left out.
    std::lock_guard lock(tracker->mutex);
    tracker->chord_at = std::chrono::steady_clock::now();
  }
  Status chord = send_chord(settings.paste_method, keys);
  if (chord) {
    log::info(kTarget, "[reliable-paste] paste chord sent ({}) after holding the modifier {}ms",
              log_name(settings.paste_method), clipboard::kModifierHold.count());
  } else {
    // With this flag the watcher gives up 500 ms after the tracker was created instead of waiting
    // 1500 ms for a read.
    std::lock_guard lock(tracker->mutex);
    tracker->chord_failed = true;
    log::error(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
  }

  // Built even when the chord failed: the promise is already on the clipboard, and the snapshot is
  // needed to put the old content back. All fields are filled before current.set lets others reach
  // them.
  auto transaction = std::make_shared<PasteTransaction>();
  transaction->snapshot = std::move(snapshot);
  transaction->text = text;
  transaction->tracker = tracker;
  transaction->change_count = *published;
  transaction->provider = provider;
  transaction->auto_submit = settings.auto_submit;
  transaction->clipboard_handling = settings.clipboard_handling;
  transaction->auto_submit_key = settings.auto_submit_key;
  memory.current.set(transaction);
  if (!host.start_paste_watcher(transaction))
    log::error(kTarget, "[reliable-paste] the watcher did not start; the next paste closes this one");

  if (chord) return {};
  log::error(kTarget, "Reliable paste failed ({}); not retrying via legacy paste", chord.error());
  // paste() looks for this opening and then skips the legacy way: the words are already published,
  // and a second attempt could insert them twice.
  return fail(fmt::format("reliable paste failed: {}: {}", kChordFailed, chord.error()));
}

// Auto-submit and the copy left on the clipboard, after every method but the reliable paste.
Status tail(PasteHost& host, const PasteSettings& settings, const std::string& text) {
  if (settings.auto_submit && settings.paste_method != PasteMethod::none) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Status submitted;
    if (auto lease = host.key_injector().take())
      submitted = clipboard::send_auto_submit_key(lease->keys(), settings.auto_submit_key);
    else
      submitted = fail(lease.error());
    // Only a warning, as the words are delivered by now; a failed copy below does turn the paste
    // into an error.
    if (!submitted) log::warn(kTarget, "Paste succeeded, but auto-submit failed: {}", submitted.error());
  }
  if (settings.clipboard_handling == ClipboardHandling::copy_to_clipboard) {
    if (auto s = host.clipboard().write_text(text); !s)
      return fail(fmt::format("Failed to write to clipboard: {}", s.error()));
  }
  return {};
}

}  // namespace

std::string_view log_name(PasteMethod method) {
  switch (method) {
    case PasteMethod::ctrl_v: return "CtrlV";
    case PasteMethod::direct: return "Direct";
    case PasteMethod::none: return "None";
    case PasteMethod::shift_insert: return "ShiftInsert";
    case PasteMethod::ctrl_shift_v: return "CtrlShiftV";
    case PasteMethod::external_script: return "ExternalScript";
  }
  return "CtrlV";
}

bool PasteReadTracker::read_after_chord_locked() const {
  if (!chord_at) return false;
  return std::any_of(reads.begin(), reads.end(), [&](auto t) { return t >= *chord_at; });
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      // C2 85 goes as a pair, while for C2 A0, the no-break space, both bytes are kept. A C2 that
      // ends the text is kept too.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Status paste(const std::string& input_text, PasteHost& host, bool may_submit) {
  // Forgotten before anything can fail, so after a failed paste no older one is taken for the
  // latest.
  host.paste_memory().previous.reset();
  PasteSettings settings = host.paste_settings();
  settings.auto_submit = settings.auto_submit && may_submit;
  std::string text = strip_control_characters(input_text);
  // Added after the stripping, so the test sees the last character that stays. A text left empty
  // becomes a single space; one ending in a line feed gets none.
  if (settings.append_trailing_space && (text.empty() || text.back() != '\n')) text += ' ';
  log::info(kTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms", log_name(settings.paste_method),
            settings.paste_delay_ms, settings.paste_delay_after_ms);

  switch (settings.paste_method) {
    case PasteMethod::none:
      log::info(kTarget, "PasteMethod::None selected - skipping paste action");
      break;
    case PasteMethod::external_script:
      if (auto s = run_external_script(settings, text); !s) return s;
      break;
    case PasteMethod::direct:
      if (auto s = type_directly(host, text); !s) return s;
      break;
    case PasteMethod::ctrl_v:
    case PasteMethod::shift_insert:
    case PasteMethod::ctrl_shift_v: {
      if (settings.reliable_paste) {
        Status s = reliable_paste(host, settings, text);
        // Leaves without tail(): the transaction carries auto-submit and the clipboard handling to
        // the watcher.
        if (s) return s;
        if (s.error().starts_with(kChordFailed) || s.error().starts_with("reliable paste failed: ")) return s;
        log::warn(kTarget, "Reliable paste unavailable ({}); falling back to legacy paste", s.error());
      }
      if (auto s = legacy_paste(host, settings, text); !s) return s;
      break;
    }
  }
  return tail(host, settings, text);
}

}  // namespace vorsaline::paste_tx
