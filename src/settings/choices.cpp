/*
 * Ties each settings choice to the text it is stored under, and to the doc text some choices
 * carry. The tables are reached through overloads of one function name, where an empty
 * std::type_identity argument picks the table by enum type, so generic code can ask for a table
 * knowing only the type. Each table is a function-local static, built on first call and handed out
 * by reference from then on. Log levels alone add a reader of their own, which takes looser input
 * and then looks names up in the same table. The quoted names are what stores hold, so changing
 * one stops existing settings from matching it.
 */
#include "src/settings/choices.h"

#include <string>

namespace vorsaline::settings {
namespace {

using codec::ChoiceTable;

// Log levels were also stored in other letter cases and as their position 1 to 5, so both read.
Result<LogLevel> read_log_level(const Json& v) {
  // Slot order is the stored numbering: position 1 is slot 0, so 1 reads as trace and 5 as error.
  // It is kept apart from the name table, so reordering that table's rows leaves the meaning of
  // stored numbers alone, while reordering this array would change it.
  static constexpr LogLevel by_position[] = {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn,
                                             LogLevel::error};
  constexpr std::string_view expectation = "a string or integer representing log level";
  // This is the same table that points to this function as its reader. Taking the names from it
  // keeps one list of level names for both the lookup and the error message.
  const auto& table = choice_table(std::type_identity<LogLevel>{});
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    // Works on a copy because the error below quotes the text as it was stored. Only A to Z are
    // shifted, whatever the locale, and other bytes pass through: "WARN" becomes "warn" and
    // matches, while " warn" keeps its space and does not.
    std::string lowered = text;
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto level = table.find(lowered)) return *level;
    auto accepted = table.accepted();
    // Reached when the lowered text matches no name. A number written as a string, such as "3",
    // also ends here, since positions are accepted only as JSON numbers.
    return fail(codec::unknown_variant(text, accepted));
  }
  // The JSON library keeps signed and unsigned integers apart, so a non-negative value may arrive
  // as either. Testing unsigned first matters for huge values: read as int64_t, one above the
  // signed maximum could turn negative. A negative integer fails both halves and falls through to
  // the type error.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // The lower bound must be tested before the subtraction, because n is unsigned and 0 - 1 would
    // wrap to a huge index. For example, 3 picks slot 2, which is info, while 0 and 6 go on to the
    // range error.
    if (n >= 1 && n <= 5) return by_position[n - 1];
    return fail(codec::invalid_value(v, "1-5"));
  }
  // Left for null, booleans, arrays, objects, negative integers and fractional numbers. A 2.0
  // stored as floating point is refused too, even though its value is whole.
  return fail(codec::invalid_type(v, expectation));
}

}  // namespace

// The enum in the tag's template argument makes this namespace an associated one, so an
// unqualified call from a template elsewhere can find the overload by argument-dependent lookup.
// The same holds for the overloads below.
const ChoiceTable<ShortcutActivation>& choice_table(std::type_identity<ShortcutActivation>) {
  static const ChoiceTable<ShortcutActivation> t{
      "ShortcutActivation",
      "How the transcribe shortcut's key events drive a recording.",
      {{"toggle", ShortcutActivation::toggle, "Press to start, press again to stop."},
       {"push_to_talk", ShortcutActivation::push_to_talk, "Hold to record, release to stop."},
       {"hold_or_toggle", ShortcutActivation::hold_or_toggle,
        "Hold to record and release to stop, or tap to keep recording until the next press. Which one it was is "
        "decided by how long the key was held (`hold_threshold_ms`)."}}};
  return t;
}

const ChoiceTable<SoundTheme>& choice_table(std::type_identity<SoundTheme>) {
  static const ChoiceTable<SoundTheme> t{"SoundTheme",
                                         "",
                                         {{"marimba", SoundTheme::marimba},
                                          {"pop", SoundTheme::pop},
                                          {"chime", SoundTheme::chime},
                                          {"bubble", SoundTheme::bubble},
                                          {"wood", SoundTheme::wood},
                                          {"soft", SoundTheme::soft},
                                          {"arcade", SoundTheme::arcade},
                                          {"kalimba", SoundTheme::kalimba},
                                          {"custom", SoundTheme::custom}}};
  return t;
}

// Two names lead to one value here: a stored "none" means the bottom edge, not a hidden overlay.
// Hiding is the job of OverlayStyle, whose "none" is a separate choice. The empty doc string in
// the "none" row is needed to reach the flag after it, which no other row in these tables sets.
const ChoiceTable<OverlayPosition>& choice_table(std::type_identity<OverlayPosition>) {
  static const ChoiceTable<OverlayPosition> t{
      "OverlayPosition",
      "",
      {{"top", OverlayPosition::top},
       {"bottom", OverlayPosition::bottom},
       {"none", OverlayPosition::bottom, "", true},  // what older stores held for the bottom edge
       {"near_text", OverlayPosition::near_text,
        "Vorsaline: next to the caret or focused text field (read through the Accessibility API), falling back to "
        "Bottom when that cannot be read. macOS only; other platforms treat it as Bottom."}}};
  return t;
}

// "none" is a value of its own here, unlike the older "none" in the OverlayPosition table, so the
// two must not be merged or read through each other's table.
const ChoiceTable<OverlayStyle>& choice_table(std::type_identity<OverlayStyle>) {
  static const ChoiceTable<OverlayStyle> t{
      "OverlayStyle",
      "Which recording overlay to display. `Minimal` and `Live` share one base (the pill); `Live` grows into the "
      "panel that shows live transcription text. `None` hides the overlay entirely. Decoupled from whether the model "
      "runs in streaming mode (that is driven purely by model capability).",
      {{"none", OverlayStyle::none}, {"minimal", OverlayStyle::minimal}, {"live", OverlayStyle::live}}};
  return t;
}

// "custom" carries no colour itself; the colour text sits in its own settings field, which has a
// default, so choosing "custom" before picking a colour still finds one there.
const ChoiceTable<OverlayRecordingColor>& choice_table(std::type_identity<OverlayRecordingColor>) {
  static const ChoiceTable<OverlayRecordingColor> t{
      "OverlayRecordingColor",
      "The recording HUD's colour while the microphone is live. Blue is the default; `dark` keeps the plain dark "
      "card. Arming, transcribing and notices stay dark whatever this says. Green, orange and a colour of the "
      "person's own (`overlay_recording_custom_color`) are offered as well. There is no purple preset: a person who "
      "wants purple picks it as their own colour.",
      {{"blue", OverlayRecordingColor::blue},
       {"red", OverlayRecordingColor::red},
       {"green", OverlayRecordingColor::green},
       {"orange", OverlayRecordingColor::orange},
       {"custom", OverlayRecordingColor::custom},
       {"dark", OverlayRecordingColor::dark}}};
  return t;
}

// The last argument hands reading to read_log_level, which adds other letter cases and positions 1
// to 5 to the names listed. A new level needs a row here to be readable by name, and a slot plus a
// wider range check there to be readable by number.
const ChoiceTable<LogLevel>& choice_table(std::type_identity<LogLevel>) {
  static const ChoiceTable<LogLevel> t{"LogLevel",
                                       "",
                                       {{"trace", LogLevel::trace},
                                        {"debug", LogLevel::debug},
                                        {"info", LogLevel::info},
                                        {"warn", LogLevel::warn},
                                        {"error", LogLevel::error}},
                                       &read_log_level};
  return t;
}

// Rows are not in order of length: "sec15" comes last, after "hour1". Neither the row position nor
// the neighbouring rows can be used to work out or compare durations.
const ChoiceTable<ModelUnloadTimeout>& choice_table(std::type_identity<ModelUnloadTimeout>) {
  static const ChoiceTable<ModelUnloadTimeout> t{"ModelUnloadTimeout",
                                                 "",
                                                 {{"never", ModelUnloadTimeout::never},
                                                  {"immediately", ModelUnloadTimeout::immediately},
                                                  {"min2", ModelUnloadTimeout::min2},
                                                  {"min5", ModelUnloadTimeout::min5},
                                                  {"min10", ModelUnloadTimeout::min10},
                                                  {"min15", ModelUnloadTimeout::min15},
                                                  {"hour1", ModelUnloadTimeout::hour1},
                                                  {"sec15", ModelUnloadTimeout::sec15}}};
  return t;
}

// "never" and "preserve_limit" are separate values beside the timed periods, so code that turns a
// period into a length of time has to handle both on their own.
const ChoiceTable<RecordingRetentionPeriod>& choice_table(std::type_identity<RecordingRetentionPeriod>) {
  static const ChoiceTable<RecordingRetentionPeriod> t{"RecordingRetentionPeriod",
                                                       "",
                                                       {{"never", RecordingRetentionPeriod::never},
                                                        {"preserve_limit", RecordingRetentionPeriod::preserve_limit},
                                                        {"days3", RecordingRetentionPeriod::days3},
                                                        {"weeks2", RecordingRetentionPeriod::weeks2},
                                                        {"months3", RecordingRetentionPeriod::months3}}};
  return t;
}

// "none" is a full choice here, not an older spelling of another one. The script path is a
// separate optional setting, so "external_script" can be stored while no path is set.
const ChoiceTable<PasteMethod>& choice_table(std::type_identity<PasteMethod>) {
  static const ChoiceTable<PasteMethod> t{"PasteMethod",
                                          "",
                                          {{"ctrl_v", PasteMethod::ctrl_v},
                                           {"direct", PasteMethod::direct},
                                           {"none", PasteMethod::none},
                                           {"shift_insert", PasteMethod::shift_insert},
                                           {"ctrl_shift_v", PasteMethod::ctrl_shift_v},
                                           {"external_script", PasteMethod::external_script}}};
  return t;
}

const ChoiceTable<ClipboardHandling>& choice_table(std::type_identity<ClipboardHandling>) {
  static const ChoiceTable<ClipboardHandling> t{
      "ClipboardHandling",
      "",
      {{"dont_modify", ClipboardHandling::dont_modify}, {"copy_to_clipboard", ClipboardHandling::copy_to_clipboard}}};
  return t;
}

const ChoiceTable<AutoSubmitKey>& choice_table(std::type_identity<AutoSubmitKey>) {
  static const ChoiceTable<AutoSubmitKey> t{"AutoSubmitKey",
                                            "",
                                            {{"enter", AutoSubmitKey::enter},
                                             {"ctrl_enter", AutoSubmitKey::ctrl_enter},
                                             {"cmd_enter", AutoSubmitKey::cmd_enter}}};
  return t;
}

const ChoiceTable<TranscriptionMode>& choice_table(std::type_identity<TranscriptionMode>) {
  static const ChoiceTable<TranscriptionMode> t{
      "TranscriptionMode",
      "Where a recording is turned into text.",
      {{"local", TranscriptionMode::local, "A model on this computer. Nothing leaves the machine."},
       {"api", TranscriptionMode::api, "An API. The recording is uploaded to the chosen provider."}}};
  return t;
}

// The settings record starts with keffa_keys although it is the second row: defaults come from the
// record's member initialisers, not from the row order.
const ChoiceTable<KeyboardImplementation>& choice_table(std::type_identity<KeyboardImplementation>) {
  static const ChoiceTable<KeyboardImplementation> t{"KeyboardImplementation",
                                                     "",
                                                     {{"global_shortcuts", KeyboardImplementation::global_shortcuts},
                                                      {"keffa_keys", KeyboardImplementation::keffa_keys}}};
  return t;
}

const ChoiceTable<Theme>& choice_table(std::type_identity<Theme>) {
  static const ChoiceTable<Theme> t{
      "Theme",
      "UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light` and `Dark` force one of the two "
      "palettes Keffa already ships.",
      {{"system", Theme::system}, {"light", Theme::light}, {"dark", Theme::dark}}};
  return t;
}

// The enumerator is spelled auto_ because auto is a C++ keyword; the stored name has no
// underscore. The accelerator tables below do the same.
const ChoiceTable<TypingTool>& choice_table(std::type_identity<TypingTool>) {
  static const ChoiceTable<TypingTool> t{"TypingTool",
                                         "",
                                         {{"auto", TypingTool::auto_},
                                          {"wtype", TypingTool::wtype},
                                          {"kwtype", TypingTool::kwtype},
                                          {"dotool", TypingTool::dotool},
                                          {"ydotool", TypingTool::ydotool},
                                          {"xdotool", TypingTool::xdotool}}};
  return t;
}

const ChoiceTable<TranscribeAcceleratorSetting>& choice_table(std::type_identity<TranscribeAcceleratorSetting>) {
  static const ChoiceTable<TranscribeAcceleratorSetting> t{"TranscribeAcceleratorSetting",
                                                           "",
                                                           {{"auto", TranscribeAcceleratorSetting::auto_},
                                                            {"cpu", TranscribeAcceleratorSetting::cpu},
                                                            {"gpu", TranscribeAcceleratorSetting::gpu}}};
  return t;
}

// The names differ from those of the transcribe accelerator: there is no "gpu" here, but separate
// names for each GPU route. Only "auto" and "cpu" are spelled alike in both, so a stored value
// cannot simply be carried from one setting to the other.
const ChoiceTable<OrtAcceleratorSetting>& choice_table(std::type_identity<OrtAcceleratorSetting>) {
  static const ChoiceTable<OrtAcceleratorSetting> t{"OrtAcceleratorSetting",
                                                    "",
                                                    {{"auto", OrtAcceleratorSetting::auto_},
                                                     {"cpu", OrtAcceleratorSetting::cpu},
                                                     {"cuda", OrtAcceleratorSetting::cuda},
                                                     {"directml", OrtAcceleratorSetting::directml},
                                                     {"rocm", OrtAcceleratorSetting::rocm}}};
  return t;
}

// There is no "off" row, because whether detection runs is a separate boolean in the settings
// record; this picks only the backend.
const ChoiceTable<VadBackend>& choice_table(std::type_identity<VadBackend>) {
  static const ChoiceTable<VadBackend> t{
      "VadBackend", "", {{"silero", VadBackend::silero}, {"compact", VadBackend::compact}}};
  return t;
}

// No member of the settings record has this type directly, and the same is true of AppStyle below,
// so neither gets a default from the initialisers there.
const ChoiceTable<WrapApps>& choice_table(std::type_identity<WrapApps>) {
  static const ChoiceTable<WrapApps> t{
      "WrapApps", "", {{"any", WrapApps::any}, {"only", WrapApps::only}, {"except", WrapApps::except}}};
  return t;
}

// default is a C++ keyword, hence default_ in code and "default" in the store. It is a named
// choice that is written out like the others, not the absence of a value.
const ChoiceTable<AppStyle>& choice_table(std::type_identity<AppStyle>) {
  static const ChoiceTable<AppStyle> t{
      "AppStyle",
      "",
      {{"default", AppStyle::default_}, {"as_spoken", AppStyle::as_spoken}, {"formatted", AppStyle::formatted}}};
  return t;
}

}  // namespace vorsaline::settings
