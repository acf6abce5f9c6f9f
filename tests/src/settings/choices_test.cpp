/*
 * Pins how settings enums travel through JSON: which forms read_choice accepts, the exact error
 * text for the forms it refuses, and the names written back. Two table-driven tests feed JSON
 * literals to read_choice and compare either the value or the whole message. The expect_names
 * helper then takes a type full circle, from its description through write and back through
 * read_choice. Names, enumerators and described variants must agree in order, because the helper
 * pairs them by index.
 */
#include "src/settings/choices.h"

#include <gtest/gtest.h>

namespace vorsaline::settings {
namespace src_settings_choices_test {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON; the cases
// below vary the shape of the value, not the syntax.
Json j(std::string_view text) { return *parse_json(text); }

// Tail shared by the unknown-variant messages. The names follow declared order, which is why sec15
// comes after hour1 instead of being sorted by duration.
constexpr const char* unload_names =
    "expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`";

// A choice is either a bare string or a map with one key whose value is null. Names match exactly,
// so a change of case or one stray space makes an unknown variant. With a single key the name and
// payload are judged: min_2 fails on its name, while min2 with 0 fails on its payload. Empty and
// two-key maps share one error.
TEST(Choices, CommonReadingRules) {
  // A case with a value must read successfully and its error is ignored; a case without one must
  // fail with exactly that message.
  struct Case {
    const char* json;
    std::optional<ModelUnloadTimeout> value;
    std::string error;
  } cases[] = {
      {R"("min2")", ModelUnloadTimeout::min2, ""},
      {R"({"min2":null})", ModelUnloadTimeout::min2, ""},
      {R"("min_2")", std::nullopt, std::string("unknown variant `min_2`, ") + unload_names},
      {R"("Min2")", std::nullopt, std::string("unknown variant `Min2`, ") + unload_names},
      {R"(" min2")", std::nullopt, std::string("unknown variant ` min2`, ") + unload_names},
      {R"("min2 ")", std::nullopt, std::string("unknown variant `min2 `, ") + unload_names},
      {R"({"min_2":null})", std::nullopt, std::string("unknown variant `min_2`, ") + unload_names},
      {R"({"min2":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"min2":null,"min5":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["min2"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_choice<ModelUnloadTimeout>(j(c.json));
    if (c.value) {
      // The assertion comes before the dereference below, and its message, including r.error(), is
      // evaluated only when the read failed.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// The alias works one way: none is accepted on reading but written back as bottom, so a stored
// none does not survive a read and write.
TEST(Choices, OverlayPositionReadsTheOlderNoneAsBottom) {
  auto r = read_choice<OverlayPosition>(j(R"("none")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, OverlayPosition::bottom);
  EXPECT_EQ(codec::Codec<OverlayPosition>::write(*r).dump(), R"("bottom")");
  // The error lists what can be read, so none appears here although expect_names below counts only
  // three values for this type.
  EXPECT_EQ(read_choice<OverlayPosition>(j(R"("left")")).error(),
            "unknown variant `left`, expected one of `top`, `bottom`, `none`, `near_text`");
}

// Log levels have their own reader. Strings ignore case, and integers count from 1, so 1 is trace
// and 5 is error. 0 and 6 are out of range, but -1 is refused as a type, as is 3.0 despite its
// whole value. The map form accepted for other choices is refused here.
TEST(Choices, LogLevelReadsAnyCaseAndPositions) {
  struct Case {
    const char* json;
    std::optional<LogLevel> value;
    std::string error;
  } cases[] = {
      {R"("DEBUG")", LogLevel::debug, ""},
      {R"("Warn")", LogLevel::warn, ""},
      {R"("error")", LogLevel::error, ""},
      {"1", LogLevel::trace, ""},
      {"3", LogLevel::info, ""},
      {"5", LogLevel::error, ""},
      {R"("Verbose")", std::nullopt,
       "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"0", std::nullopt, "invalid value: integer `0`, expected 1-5"},
      {"6", std::nullopt, "invalid value: integer `6`, expected 1-5"},
      {"-1", std::nullopt, "invalid type: integer `-1`, expected a string or integer representing log level"},
      {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected a string or integer representing log level"},
      {R"({"debug":null})", std::nullopt, "invalid type: map, expected a string or integer representing log level"},
      {"null", std::nullopt, "invalid type: null, expected a string or integer representing log level"},
      {"false", std::nullopt, "invalid type: boolean `false`, expected a string or integer representing log level"},
  };
  for (const auto& c : cases) {
    auto r = read_choice<LogLevel>(j(c.json));
    if (c.value) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// Every value of a type: written as its stored name, read back as itself, and described by the
// same names in declared order.
template <codec::Choice E>
void expect_names(std::vector<std::string> names) {
  const auto& t = codec::table_of<E>();
  codec::TypeCollection types;
  codec::Codec<E>::describe(types);
  const auto* d = types.find(t.type_name);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> described;
  for (const auto& v : d->variants) described.push_back(v.name);
  // Comparing whole lists catches a missing, extra or reordered variant, not just a wrong name.
  EXPECT_EQ(described, names) << t.type_name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is used as the enumerator's numeric value, so enumerators must run from 0 without
    // gaps in the order of names. For LogLevel, index 2 is info, although its integer form in JSON
    // is 3.
    auto value = static_cast<E>(i);
    auto written = codec::Codec<E>::write(value);
    EXPECT_EQ(written, OrderedJson(names[i])) << t.type_name;
    auto back = read_choice<E>(codec::to_sorted(written));
    // A failed assertion leaves only this helper; the calling test goes on with its next type.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value) << names[i];
  }
}

// Adding or moving an enumerator means changing its list here at the same position.
TEST(Choices, EveryValueRoundTripsUnderItsStoredName) {
  expect_names<ShortcutActivation>({"toggle", "push_to_talk", "hold_or_toggle"});
  expect_names<SoundTheme>({"marimba", "pop", "chime", "bubble", "wood", "soft", "arcade", "kalimba", "custom"});
  // The older none is left out because it is only a spelling accepted on reading, not a value of
  // its own; OverlayStyle below does have a real none.
  expect_names<OverlayPosition>({"top", "bottom", "near_text"});
  expect_names<OverlayStyle>({"none", "minimal", "live"});
  expect_names<OverlayRecordingColor>({"blue", "red", "green", "orange", "custom", "dark"});
  expect_names<LogLevel>({"trace", "debug", "info", "warn", "error"});
  expect_names<ModelUnloadTimeout>({"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"});
  expect_names<RecordingRetentionPeriod>({"never", "preserve_limit", "days3", "weeks2", "months3"});
  expect_names<PasteMethod>({"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"});
  expect_names<ClipboardHandling>({"dont_modify", "copy_to_clipboard"});
  expect_names<AutoSubmitKey>({"enter", "ctrl_enter", "cmd_enter"});
  expect_names<TranscriptionMode>({"local", "api"});
  expect_names<KeyboardImplementation>({"global_shortcuts", "keffa_keys"});
  expect_names<Theme>({"system", "light", "dark"});
  expect_names<TypingTool>({"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"});
  expect_names<TranscribeAcceleratorSetting>({"auto", "cpu", "gpu"});
  expect_names<OrtAcceleratorSetting>({"auto", "cpu", "cuda", "directml", "rocm"});
  expect_names<VadBackend>({"silero", "compact"});
  expect_names<WrapApps>({"any", "only", "except"});
  expect_names<AppStyle>({"default", "as_spoken", "formatted"});
}

TEST(Choices, DocCommentsOfTheDescription) {
  // One collection gathers several descriptions, and each is then found by its type name.
  codec::TypeCollection types;
  codec::Codec<ShortcutActivation>::describe(types);
  codec::Codec<TranscriptionMode>::describe(types);
  codec::Codec<OverlayPosition>::describe(types);
  const auto* activation = types.find("ShortcutActivation");
  ASSERT_NE(activation, nullptr);
  EXPECT_EQ(activation->doc, "How the transcribe shortcut's key events drive a recording.");
  // Variants are indexed in declared order, so 1 is push_to_talk.
  EXPECT_EQ(activation->variants[1].doc, "Hold to record, release to stop.");
  const auto* mode = types.find("TranscriptionMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->variants[0].doc, "A model on this computer. Nothing leaves the machine.");
  const auto* position = types.find("OverlayPosition");
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->doc, "");
  EXPECT_TRUE(position->variants[0].doc.empty());
  // Only the start of the near_text doc is pinned; the rest may be reworded freely.
  EXPECT_TRUE(position->variants[2].doc.starts_with("Vorsaline: next to the caret"));
}

}  // namespace
}  // namespace src_settings_choices_test
}  // namespace vorsaline::settings
