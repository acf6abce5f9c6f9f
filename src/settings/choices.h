#pragma once
// The choice types of the settings: enumerations without data, seen outside the process only by
// their stored names (lower case, underscores between words, a number joined to the word before
// it: min2, days3). Each has one name table that reading, writing and the type description share.
#include <type_traits>

#include "src/base/record_codec.h"

namespace vorsaline::settings {

enum class ShortcutActivation { toggle, push_to_talk, hold_or_toggle };
enum class SoundTheme { marimba, pop, chime, bubble, wood, soft, arcade, kalimba, custom };
enum class OverlayPosition { top, bottom, near_text };
enum class OverlayStyle { none, minimal, live };
enum class OverlayRecordingColor { blue, red, green, orange, custom, dark };
enum class LogLevel { trace, debug, info, warn, error };
enum class ModelUnloadTimeout { never, immediately, min2, min5, min10, min15, hour1, sec15 };
enum class RecordingRetentionPeriod { never, preserve_limit, days3, weeks2, months3 };
enum class PasteMethod { ctrl_v, direct, none, shift_insert, ctrl_shift_v, external_script };
enum class ClipboardHandling { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey { enter, ctrl_enter, cmd_enter };
enum class TranscriptionMode { local, api };
enum class KeyboardImplementation { global_shortcuts, keffa_keys };
enum class Theme { system, light, dark };
enum class TypingTool { auto_, wtype, kwtype, dotool, ydotool, xdotool };
enum class TranscribeAcceleratorSetting { auto_, cpu, gpu };
enum class OrtAcceleratorSetting { auto_, cpu, cuda, directml, rocm };
enum class VadBackend { silero, compact };
// Of a dictation wrap: where it applies.
enum class WrapApps { any, only, except };
// Of an app rule: what it does while its application is in front.
enum class AppStyle { default_, as_spoken, formatted };

const codec::ChoiceTable<ShortcutActivation>& choice_table(std::type_identity<ShortcutActivation>);
const codec::ChoiceTable<SoundTheme>& choice_table(std::type_identity<SoundTheme>);
// Also reads the older stored name "none" as bottom.
const codec::ChoiceTable<OverlayPosition>& choice_table(std::type_identity<OverlayPosition>);
const codec::ChoiceTable<OverlayStyle>& choice_table(std::type_identity<OverlayStyle>);
const codec::ChoiceTable<OverlayRecordingColor>& choice_table(std::type_identity<OverlayRecordingColor>);
// Reads any letter case, and the integers 1 to 5 by position; no one-member object form.
const codec::ChoiceTable<LogLevel>& choice_table(std::type_identity<LogLevel>);
const codec::ChoiceTable<ModelUnloadTimeout>& choice_table(std::type_identity<ModelUnloadTimeout>);
const codec::ChoiceTable<RecordingRetentionPeriod>& choice_table(std::type_identity<RecordingRetentionPeriod>);
const codec::ChoiceTable<PasteMethod>& choice_table(std::type_identity<PasteMethod>);
const codec::ChoiceTable<ClipboardHandling>& choice_table(std::type_identity<ClipboardHandling>);
const codec::ChoiceTable<AutoSubmitKey>& choice_table(std::type_identity<AutoSubmitKey>);
const codec::ChoiceTable<TranscriptionMode>& choice_table(std::type_identity<TranscriptionMode>);
const codec::ChoiceTable<KeyboardImplementation>& choice_table(std::type_identity<KeyboardImplementation>);
const codec::ChoiceTable<Theme>& choice_table(std::type_identity<Theme>);
const codec::ChoiceTable<TypingTool>& choice_table(std::type_identity<TypingTool>);
const codec::ChoiceTable<TranscribeAcceleratorSetting>& choice_table(std::type_identity<TranscribeAcceleratorSetting>);
const codec::ChoiceTable<OrtAcceleratorSetting>& choice_table(std::type_identity<OrtAcceleratorSetting>);
const codec::ChoiceTable<VadBackend>& choice_table(std::type_identity<VadBackend>);
const codec::ChoiceTable<WrapApps>& choice_table(std::type_identity<WrapApps>);
const codec::ChoiceTable<AppStyle>& choice_table(std::type_identity<AppStyle>);

// The stored name of a value ("min2", "near_text").
template <codec::Choice E>
std::string_view choice_name(E value) {
  return codec::table_of<E>().name_of(value);
}

// Reads a choice from a stored member or a command argument by the type's reading rules.
template <codec::Choice E>
Result<E> read_choice(const Json& value) {
  return codec::read_choice<E>(value);
}

}  // namespace vorsaline::settings
