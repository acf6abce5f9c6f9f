#pragma once
// A cancelled take that holds enough audio is kept in history, marked cancelled, with its
// recording. Its journal entry stays until history holds the take, and stays for recovery whenever
// keeping it fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::actions {
class DictationHost;
}
namespace vorsaline::dictation_journal {
class Journal;
}

namespace vorsaline::cancelled_take {

inline constexpr std::string_view kTarget = "keffa_app_lib::cancelled_take";

// Thread body: a take cancelled with its samples in hand.
void keep_cancelled_take(actions::DictationHost& app, std::vector<float> samples,
                         std::optional<std::string> journal_entry);

// A take cancelled while or after it was transcribed: its recording was already written under
// `file_name` (when `recording_written`), the words are those transcribed so far.
void keep_after_capture(actions::DictationHost& app, dictation_journal::Journal& journal, const std::string& file_name,
                        std::optional<std::string> words, bool recording_written);

// The kept take's words in the background, written into its history entry; never pasted or
// copied. A failure leaves the entry cancelled and without words, for the retry button.
void spawn_transcribe_kept_take(actions::DictationHost& app, std::int64_t id);
void transcribe_kept_take(actions::DictationHost& app, std::int64_t id);

}  // namespace vorsaline::cancelled_take
