/*
 * Describes the named types of the page interface and checks JSON values against them. On first
 * use ipc_types parses the declaration texts one by one, attaches their docs and adds them to a
 * registry guarded by a mutex; the settings type is translated from the codec's own descriptions
 * instead. convert_named takes a value and a description, picks the rule for the kind of type and
 * rebuilds the value, with convert_fields handling records and the fields of variants.
 * TypeRegistry::to_json exports the same descriptions, so a changed declaration alters both the
 * export and the checks.
 */
#include "src/ipc/type_registry.h"

#include <initializer_list>

#include <fmt/format.h>

#include "src/base/record_codec.h"
#include "src/base/text.h"
#include "src/ipc/dispatcher.h"
#include "src/settings/app_settings.h"

namespace vorsaline::ipc {
namespace {

using Kind = NamedTypeDescription::Kind;

// One type in text form. A record body lists "name: type" fields separated by commas, and a "?"
// after the name lets the field be left out. An enumeration body lists variants separated by
// semicolons, each with its own fields in braces if it has some. A tag names the field that
// carries the variant's name inside the object; an empty tag means the name stands outside the
// fields.
struct Declaration {
  std::string_view name;
  Kind kind;
  std::string_view tag;
  std::string_view body;
};

// The records and enumerations that cross the page interface, in their JSON shapes.
constexpr Declaration kDeclarations[] = {
    {"ShortcutBinding", Kind::record, "", "id: string, name: string, description: string, default_binding: string, current_binding: string"},
    {"ShortcutActivation", Kind::enumeration, "", "toggle; push_to_talk; hold_or_toggle"},
    {"SoundTheme", Kind::enumeration, "", "marimba; pop; chime; bubble; wood; soft; arcade; kalimba; custom"},
    {"OverlayPosition", Kind::enumeration, "", "top; bottom; near_text"},
    {"OverlayStyle", Kind::enumeration, "", "none; minimal; live"},
    {"OverlayRecordingColor", Kind::enumeration, "", "blue; red; green; orange; custom; dark"},
    {"LogLevel", Kind::enumeration, "", "trace; debug; info; warn; error"},
    {"ModelUnloadTimeout", Kind::enumeration, "", "never; immediately; min2; min5; min10; min15; hour1; sec15"},
    {"RecordingRetentionPeriod", Kind::enumeration, "", "never; preserve_limit; days3; weeks2; months3"},
    {"PasteMethod", Kind::enumeration, "", "ctrl_v; direct; none; shift_insert; ctrl_shift_v; external_script"},
    {"ClipboardHandling", Kind::enumeration, "", "dont_modify; copy_to_clipboard"},
    {"AutoSubmitKey", Kind::enumeration, "", "enter; ctrl_enter; cmd_enter"},
    {"TypingTool", Kind::enumeration, "", "auto; wtype; kwtype; dotool; ydotool; xdotool"},
    {"Theme", Kind::enumeration, "", "system; light; dark"},
    {"KeyboardImplementation", Kind::enumeration, "", "global_shortcuts; keffa_keys"},
    {"TranscribeAcceleratorSetting", Kind::enumeration, "", "auto; cpu; gpu"},
    {"OrtAcceleratorSetting", Kind::enumeration, "", "auto; cpu; cuda; directml; rocm"},
    {"VadBackend", Kind::enumeration, "", "silero; compact"},
    {"TranscriptionMode", Kind::enumeration, "", "local; api"},
    {"LLMPrompt", Kind::record, "", "id: string, name: string, prompt: string"},
    {"PostProcessProvider", Kind::record, "", "id: string, label: string, base_url: string, allow_base_url_edit?: bool, models_endpoint?: string | null, supports_structured_output?: bool, requires_api_key?: bool"},
    {"TranscriptionProvider", Kind::record, "", "id: string, label: string, base_url: string, allow_base_url_edit?: bool, requires_api_key?: bool, default_model?: string, models?: string[]"},
    {"WordReplacement", Kind::record, "", "from: string, to: string"},
    {"VoiceSnippet", Kind::record, "", "trigger: string, text: string"},
    {"DictationWrap", Kind::record, "", "enabled?: bool, before?: string, after?: string, min_words?: u32, min_characters?: u32, min_seconds?: u32, apps_mode?: WrapApps, apps?: string[]"},
    {"WrapApps", Kind::enumeration, "", "any; only; except"},
    {"LearnedWord", Kind::record, "", "word: string, heard: string, learned_at: i64"},
    {"PrivacyPosture", Kind::record, "", "local_only: bool, audio_host: string | null, text_host: string | null, command_host: string | null"},
    {"AudioDevice", Kind::record, "", "index: string, name: string, is_default: bool"},
    {"CustomSounds", Kind::record, "", "start: bool, stop: bool"},
    {"PermissionAccess", Kind::enumeration, "", "allowed; denied; unknown"},
    {"WindowsMicrophonePermissionStatus", Kind::record, "", "supported: bool, overall_access: PermissionAccess, device_access: PermissionAccess, app_access: PermissionAccess, desktop_app_access: PermissionAccess"},
    {"Engine", Kind::enumeration, "kind", "local{model_id: string}; api{provider_id: string, model: string}"},
    {"EngineOption", Kind::record, "", "key: string, engine: Engine, label: string, group: string, mark_id: string, is_default: bool, is_active: bool"},
    {"EngineState", Kind::record, "", "active: EngineOption | null, default: EngineOption | null, switched: bool, options: EngineOption[]"},
    {"AvailableAccelerators", Kind::record, "", "transcribe: string[], ort: string[], gpu_devices: GpuDeviceOption[]"},
    {"GpuDeviceOption", Kind::record, "", "id: string, name: string, total_vram_mb: usize"},
    {"StreamTextEvent", Kind::record, "", "committed: string, tentative: string"},
    {"StreamPhaseEvent", Kind::record, "", "phase: StreamPhase, kind?: StreamWorkKind | null"},
    {"StreamPhase", Kind::enumeration, "", "listening; working"},
    {"StreamWorkKind", Kind::enumeration, "", "transcribing; polishing"},
    {"Override", Kind::enumeration, "", "auto; skip; force"},
    {"WrapPreview", Kind::record, "", "before: string, after: string, issues: TemplateIssue[], applies: bool"},
    {"TemplateIssue", Kind::record, "", "kind: TemplateIssueKind, token: string"},
    {"TemplateIssueKind", Kind::enumeration, "", "unknown_token; bad_time_format"},
    {"RecoveredDictation", Kind::record, "", "id: string, started_at: i64, stage: Stage, text: string | null, duration_ms: u64 | null, has_audio: bool, damaged: bool"},
    {"Stage", Kind::enumeration, "", "recording; transcribing; finishing"},
    {"BindingResponse", Kind::record, "", "success: bool, binding: ShortcutBinding | null, error: string | null"},
    {"ImplementationChangeResult", Kind::record, "", "success: bool, reset_bindings: string[]"},
    {"SecureInputStatus", Kind::record, "", "enabled: bool, sustained: bool, culprit_pid: i32 | null, culprit_name: string | null, fallback_active: bool, covered_bindings: string[], degraded_bindings: string[], uncovered_bindings: string[], recorder_blocked: bool"},
    {"KeyboardDiagnosticReport", Kind::record, "", "secure_input_enabled: bool, culprit_pid: i32 | null, culprit_name: string | null, key_down: u32, key_up: u32, flags_changed: u32, mouse: u32, duration_ms: u32"},
    {"CommandWords", Kind::record, "", "new_line: string, new_paragraph: string, scratch_that: string"},
    {"ReplacementsImport", Kind::record, "", "added: u32, already_here: u32, skipped: u32"},
    {"FrontApp", Kind::record, "", "bundle_id: string, name: string"},
    {"AppRule", Kind::record, "", "bundle_id: string, name?: string, style?: AppStyle, prompt_id?: string | null"},
    {"AppStyle", Kind::enumeration, "", "default; as_spoken; formatted"},
    {"DictationKeyClaim", Kind::record, "", "owner: string, binding: string, action: ClaimAction, running: bool, clashes: bool"},
    {"ClaimAction", Kind::enumeration, "", "dictation; input_source; emoji_picker; system_dictation"},
    {"ModelLoadStatus", Kind::record, "", "is_loaded: bool, current_model: string | null"},
    {"PaginatedHistory", Kind::record, "", "entries: HistoryEntry[], has_more: bool"},
    {"HistoryUpdatePayload", Kind::enumeration, "action", "added{entry: HistoryEntry}; updated{entry: HistoryEntry}; deleted{id: i64}; toggled{id: i64}"},
    {"QueueState", Kind::record, "", "jobs: QueuedJob[], running: bool"},
    {"QueuedJob", Kind::record, "", "source: string, name: string, state: JobState, written_to: string | null, error: string | null"},
    {"JobState", Kind::enumeration, "", "waiting; running; done; failed; skipped"},
    {"MediaQueueChanged", Kind::record, "", "state: QueueState"},
    {"MediaTools", Kind::record, "", "ffmpeg: string | null, yt_dlp: string | null"},
    {"MediaTranscript", Kind::record, "", "title: string, text: string, segments: TimedSegment[]"},
    {"MediaTranscriptionProgress", Kind::record, "", "stage: MediaStage, done: u32, total: u32, title: string, text: string, segments: TimedSegment[]"},
    {"MediaStage", Kind::enumeration, "", "fetching; reading; transcribing; done"},
    {"WatchedFolder", Kind::record, "", "path: string, format?: string, enabled?: bool"},
    {"ImportSummary", Kind::record, "", "found: bool, replacements_added: u32, replacements_already_here: u32, prompts_added: string[], app_rules_added: string[], folders_added: string[], folders_not_on_this_mac: u32, sounds: bool | null, history_limit_raised_to: u32 | null"},
    {"DictionaryImportSummary", Kind::record, "", "found: bool, replacements_added: u32, replacements_skipped: u32, vocabulary_added: u32, vocabulary_skipped: u32"},
};

struct MemberDoc {
  std::string_view name;  // a field or a variant
  std::string_view doc;
};

struct TypeDoc {
  std::string_view name;
  std::string_view doc;
  // The list refers to an array it does not own. For the namespace-scope table below that array
  // lives as long as the table, but a TypeDoc returned from a function would be left with a
  // dangling list.
  std::initializer_list<MemberDoc> members;
};

// The descriptions the page's bindings carry.
const TypeDoc kTypeDocs[] = {
    {"ImportSummary",
     "What a MacWhisper import would do (preview) or did (apply): counts and names only. MacWhisper's replacement list "
     "holds people's names, addresses and medicines, so its pairs are counted and never listed; the only texts are the "
     "titles of the prompts, the names of the app rules and the names of the folders added.",
     {{"found", "MacWhisper's preferences exist on this Mac."}}},
    {"DictionaryImportSummary", "The command boundary returns counts only, never dictionary contents.", {}},
    {"Engine", "Where a take is turned into text.", {}},
    {"EngineOption", "One row of the switcher, as the HUD, the tray and Settings draw it.", {}},
    {"EngineState",
     "What the HUD and Settings need to say which engine a take runs on.",
     {{"switched", "True while a switch holds, i.e. the take will not run on the default."}}},
    {"StreamTextEvent",
     "A live transcription snapshot for the overlay during a streaming take.",
     {{"committed", "The append-only, flicker-free prefix."}, {"tentative", "The volatile suffix the model may still rewrite."}}},
    {"StreamPhase",
     "The phase of the streaming overlay card.",
     {{"listening",
       "Receiving audio and live text, or waiting for the stream to begin. The page starts in this phase; the core never "
       "emits it and only emits transitions away from it."},
      {"working", "Finalizing or post-processing; the overlay shows a spinner."}}},
    {"StreamWorkKind",
     "The kind of working phase, used to choose the spinner's label.",
     {{"transcribing", "The take was stopped and its stream is being finalized."},
      {"polishing", "The take's text is being post-processed."}}},
    {"Override",
     "What the HUD's stamp chip or the Flip Stamp key asked for this one take.",
     {{"auto", "the settings decide"},
      {"skip", "no text around this take, whatever the settings say"},
      {"force",
       "this take gets text even though the settings would add none: the first entry with text, its conditions and "
       "the switch set aside"}}},
    {"StreamPhaseEvent",
     "Switches the streaming overlay to its working spinner.",
     {{"phase", "The phase of the card."}, {"kind", "The kind of working phase; present only when phase is working."}}},
};

// Has to run before the type is added, because the registry gives out const pointers. Types and
// members are matched by name, and an entry that matches nothing has no effect. Fields inside a
// variant are not searched, just the type's own fields and its variants.
void add_docs(NamedTypeDescription& type) {
  for (const auto& d : kTypeDocs) {
    if (d.name != type.name) continue;
    type.doc = std::string(d.doc);
    for (const auto& member : d.members) {
      for (auto& f : type.fields)
        if (f.name == member.name) f.doc = std::string(member.doc);
      for (auto& v : type.variants)
        if (v.name == member.name) v.doc = std::string(member.doc);
    }
  }
}

// Cuts the text at separators outside braces and trims each piece. The pieces are views into s, so
// the text must outlive them. Empty input gives one empty piece, not an empty list, and a trailing
// separator gives an empty last piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}') --depth;
    // Inside braces the depth is above zero, so a separator there stays part of its variant.
    // "added{entry: HistoryEntry}; deleted{id: i64}" is cut once, at the semicolon after the first
    // closing brace.
    if (s[i] == sep && depth == 0) {
      out.push_back(trim_ascii_space(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece has no separator after it, so the loop has not stored it yet.
  out.push_back(trim_ascii_space(s.substr(start)));
  return out;
}

Result<std::vector<FieldDescription>> parse_fields(std::string_view list) {
  std::vector<FieldDescription> out;
  // split would return one empty piece here, and that would be refused as a field without a type.
  // With this test a blank list means no fields.
  if (trim_ascii_space(list).empty()) return out;
  for (auto item : split(list, ',')) {
    auto colon = item.find(':');
    if (colon == std::string_view::npos) return fail(fmt::format("field without a type: \"{}\"", item));
    FieldDescription f;
    std::string_view name = trim_ascii_space(item.substr(0, colon));
    // The "?" says that the key may be missing, while "| null" in the type says that the value may
    // be null. "models_endpoint?: string | null" has both: optional becomes true, the name loses
    // its last character and the type becomes an optional string.
    if (name.ends_with('?')) {
      f.optional = true;
      name.remove_suffix(1);
    }
    f.name = std::string(name);
    // The text after the colon still starts with a blank, which the notation parser trims.
    auto type = parse_type_notation(item.substr(colon + 1));
    if (!type) return fail(type.error());
    f.type = std::move(*type);
    out.push_back(std::move(f));
  }
  return out;
}

// The words carry their article because they are put straight into messages such as "invalid type:
// a string, expected Engine".
std::string kind_name(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  return "a number";
}

// Builds a new object from the described fields, so keys that the description does not list are
// dropped without an error. The first field that fails ends the conversion.
Result<Json> convert_fields(const Json& obj, const std::vector<FieldDescription>& fields) {
  Json out = Json::object();
  for (const auto& f : fields) {
    auto it = obj.find(f.name);
    // Null counts as absent for a field marked "?" whose type does not accept null: with "after?:
    // string" a null is skipped. With "kind?: StreamWorkKind | null" the null goes on to
    // convert_argument as a real value, and so does a null for a required field.
    if (it == obj.end() || (it->is_null() && f.optional && f.type.kind != TypeDescription::Kind::optional)) {
      // A missing field is an error just when it is neither marked "?" nor nullable. Without "id:
      // string" the conversion fails; without "audio_host: string | null" it goes on and leaves
      // the key out of the result.
      if (!f.optional && f.type.kind != TypeDescription::Kind::optional) return fail(fmt::format("missing field `{}`", f.name));
      continue;
    }
    auto v = convert_argument(*it, f.type);
    // Puts the field name in front of the inner message, so the caller can tell which part of the
    // object was refused.
    if (!v) return fail(fmt::format("field `{}`: {}", f.name, v.error()));
    out[f.name] = std::move(*v);
  }
  return out;
}

// Translates a codec type expression into the description used here, recursing into the element
// type of nullable, list and map. A nullable list of text becomes an optional around a list around
// the primitive "string", the same tree that "string[] | null" parses to.
TypeDescription from_codec(const codec::TypeExpr& t) {
  using K = codec::TypeExpr::Kind;
  auto prim = [](const char* n) {
    TypeDescription d;
    d.kind = TypeDescription::Kind::primitive;
    d.name = n;
    return d;
  };
  // The helper of the same name in type_description.cpp sits in an unnamed namespace and cannot be
  // reached from here.
  auto wrap = [](TypeDescription::Kind kind, TypeDescription inner) {
    TypeDescription d;
    d.kind = kind;
    d.inner = std::make_shared<const TypeDescription>(std::move(inner));
    return d;
  };
  switch (t.kind) {
    case K::boolean: return prim("bool");
    case K::u16: return prim("u16");
    case K::u32: return prim("u32");
    case K::u64: return prim("u64");
    case K::i64: return prim("i64");
    case K::f32: return prim("f32");
    case K::f64: return prim("f64");
    case K::text: return prim("string");
    case K::nullable: return wrap(TypeDescription::Kind::optional, from_codec(t.inner.at(0)));
    case K::list: return wrap(TypeDescription::Kind::list, from_codec(t.inner.at(0)));
    case K::map: return wrap(TypeDescription::Kind::map, from_codec(t.inner.at(0)));
    // Leaves the switch for the code below it, which keeps just the name as a reference.
    case K::named: break;
  }
  TypeDescription d;
  d.kind = TypeDescription::Kind::named;
  d.name = t.name;
  return d;
}

std::vector<FieldDescription> fields_from_codec(const std::vector<codec::FieldDescription>& fields) {
  std::vector<FieldDescription> out;
  // The codec records whether a field is required and this side whether it is optional, hence the
  // negation: required false becomes optional true, as if the field had been declared with "?".
  // The doc stays empty.
  for (const auto& f : fields) out.push_back({f.name, from_codec(f.type), !f.required, {}});
  return out;
}

// Maps the codec's three forms to record, enumeration and alias. Unlike parse_named_type it sets
// no tag and so leaves that member at its default.
NamedTypeDescription from_codec(const codec::TypeDescription& t) {
  NamedTypeDescription out;
  out.name = t.name;
  switch (t.form) {
    case codec::TypeDescription::Form::record:
      out.kind = Kind::record;
      out.fields = fields_from_codec(t.fields);
      break;
    case codec::TypeDescription::Form::choice:
      out.kind = Kind::enumeration;
      for (const auto& v : t.variants) out.variants.push_back({v.name, fields_from_codec(v.fields), {}});
      break;
    case codec::TypeDescription::Form::alias:
      out.kind = Kind::alias;
      out.aliased = from_codec(t.aliased.at(0));
      break;
  }
  return out;
}

// The settings record is described by its own field table, none of whose fields is required: the
// page may leave out any of them.
NamedTypeDescription app_settings_type() {
  codec::TypeCollection types;
  // Must come before the lookup, whose result is dereferenced directly and so relies on this call
  // having described "AppSettings".
  settings::describe_app_settings(types);
  // The result is built from copies, because the collection ends with this function.
  return from_codec(*types.find("AppSettings"));
}

}  // namespace

// Parses a declaration body by the rule for its kind; the tag is stored as given. References to
// other types are not checked, so declarations may come in any order: AvailableAccelerators names
// GpuDeviceOption, which is declared after it. Messages for records and enumerations start with
// the type's name to show which declaration is at fault.
Result<NamedTypeDescription> parse_named_type(std::string_view name, Kind kind, std::string_view tag, std::string_view declaration) {
  NamedTypeDescription t;
  t.kind = kind;
  t.name = std::string(name);
  t.tag = std::string(tag);
  if (kind == Kind::record) {
    auto fields = parse_fields(declaration);
    if (!fields) return fail(fmt::format("{}: {}", name, fields.error()));
    t.fields = std::move(*fields);
  } else if (kind == Kind::enumeration) {
    for (auto v : split(declaration, ';')) {
      VariantDescription variant;
      auto brace = v.find('{');
      // Without a brace the position is npos, and substr then takes the whole piece as the name.
      variant.name = std::string(trim_ascii_space(v.substr(0, brace)));
      if (brace != std::string_view::npos) {
        // Besides refusing an open variant, this keeps the length in the next call from going
        // below zero, since a closing brace at the end has to lie after the opening one.
        if (!v.ends_with('}')) return fail(fmt::format("{}: unclosed variant \"{}\"", name, v));
        // Takes the text between the braces. For "deleted{id: i64}" the brace is at 7 and the size
        // is 16, so 16 - 7 - 2 = 7 characters from position 8 give "id: i64".
        auto fields = parse_fields(v.substr(brace + 1, v.size() - brace - 2));
        if (!fields) return fail(fmt::format("{}: {}", name, fields.error()));
        variant.fields = std::move(*fields);
      }
      t.variants.push_back(std::move(variant));
    }
  } else {
    // An alias body is a single type notation, as in "map string to string".
    auto aliased = parse_type_notation(declaration);
    if (!aliased) return fail(aliased.error());
    t.aliased = std::move(*aliased);
  }
  return t;
}

// Refuses a name that is already present and keeps the first description. The search and the
// insertion share one lock, so two threads cannot both add the same name.
Status TypeRegistry::add(NamedTypeDescription type) {
  std::lock_guard lock(mutex_);
  auto it = types_.find(type.name);
  if (it != types_.end()) return fail(fmt::format("type {} is already described", type.name));
  // The key gets its own copy, so it does not depend on when the description is moved from.
  std::string name = type.name;
  types_.emplace(std::move(name), std::move(type));
  return {};
}

// Takes no lock itself, because add locks for each type and locking around it would take the same
// mutex twice. It stops at the first refusal, and the types added before that stay.
Status TypeRegistry::add_described(const codec::TypeCollection& types) {
  for (const auto& t : types.types())
    if (auto st = add(from_codec(t)); !st) return st;
  return {};
}

// Gives null for an unknown name. The lock covers just the lookup, while the caller goes on
// reading through the pointer, so entries must not change once added; add keeps to this by
// refusing known names.
const NamedTypeDescription* TypeRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : &it->second;
}

// Writes one object per type, with a key named after its kind: "record", "enumeration" or "alias".
// The lock is held for the whole walk, so the list is a consistent snapshot even if another thread
// is adding types.
OrderedJson TypeRegistry::to_json() const {
  auto fields_json = [](const std::vector<FieldDescription>& fields) {
    OrderedJson out = OrderedJson::array();
    for (const auto& f : fields) {
      // The ipc:: is needed because inside this member the name to_json finds the member itself,
      // which hides the free function for type descriptions.
      OrderedJson field{{"name", f.name}, {"type", ipc::to_json(f.type)}, {"optional", f.optional}};
      // An empty doc is left out altogether, so readers must treat the key as optional.
      if (!f.doc.empty()) field["doc"] = f.doc;
      out.push_back(std::move(field));
    }
    return out;
  };
  std::lock_guard lock(mutex_);
  OrderedJson out = OrderedJson::array();
  for (const auto& [name, t] : types_) {
    OrderedJson j{{"name", name}};
    if (!t.doc.empty()) j["doc"] = t.doc;
    switch (t.kind) {
      case Kind::record:
        j["record"] = fields_json(t.fields);
        break;
      case Kind::enumeration: {
        OrderedJson variants = OrderedJson::array();
        for (const auto& v : t.variants) {
          OrderedJson variant{{"name", v.name}, {"fields", fields_json(v.fields)}};
          if (!v.doc.empty()) variant["doc"] = v.doc;
          variants.push_back(std::move(variant));
        }
        // The tag decides the word: HistoryUpdatePayload with its tag "action" is written as
        // "internal", Theme without one as "external" with an empty "tag".
        j["enumeration"] = OrderedJson{{"tagging", t.tag.empty() ? "external" : "internal"}, {"tag", t.tag}, {"variants", variants}};
        break;
      }
      case Kind::alias:
        j["alias"] = ipc::to_json(t.aliased);
        break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

// The static is set up once, even when several threads make the first call together. The registry
// is created with new and not deleted, so code that runs during shutdown can still use it.
TypeRegistry& ipc_types() {
  static TypeRegistry* registry = [] {
    auto* r = new TypeRegistry;
    for (const auto& d : kDeclarations) {
      auto t = parse_named_type(d.name, d.kind, d.tag, d.body);
      // Docs go in first, because the next line moves the description into the registry.
      if (t) add_docs(*t);
      // The test of t comes first and guards the dereference after it. A declaration that does not
      // parse and a name declared twice both end here, so a mistake in the table shows on first
      // use.
      if (!t || !r->add(std::move(*t))) throw std::logic_error(fmt::format("bad built-in type declaration {}", d.name));
    }
    (void)r->add(*parse_named_type("SecretMap", Kind::alias, "", "map string to string"));
    (void)r->add(app_settings_type());
    return r;
  }();
  return *registry;
}

// Checks a value against a named type and returns a rebuilt value, or a message saying what was
// wrong. Aliases and records are settled in the switch. Enumerations go on below it, where the
// order of tests matters: log level numbers, then tagged objects, then plain names, then objects
// with a single key.
Result<Json> convert_named(const Json& value, const NamedTypeDescription& type) {
  switch (type.kind) {
    case Kind::alias: return convert_argument(value, type.aliased);
    case Kind::record:
      if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected {}", kind_name(value), type.name));
      return convert_fields(value, type.fields);
    case Kind::enumeration: break;
  }
  // A log level also comes as its position 1 to 5 (1 = trace).
  if (type.name == "LogLevel" && (value.is_number_unsigned() || value.is_number_integer())) {
    // An unsigned number of 2^63 or more turns negative here and is then refused by the lower
    // bound.
    const auto n = value.get<std::int64_t>();
    // The size test keeps the index below within the list even if the declared levels change.
    if (n < 1 || n > 5 || type.variants.size() != 5)
      return fail(fmt::format("invalid value: integer {}, expected 1 to 5", n));
    // Positions start at 1 and the index at 0, so 3 picks entry 2, "info". From here on the level
    // is text, as if the name had been sent.
    return Json(type.variants[static_cast<std::size_t>(n - 1)].name);
  }
  // With a tag, the variant's name and its fields share one object, as in {"kind": "local",
  // "model_id": "m"}. A bare string is refused for such a type, even where the variant has no
  // fields.
  if (!type.tag.empty()) {
    if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected {}", kind_name(value), type.name));
    auto tag = value.find(type.tag);
    // A tag that is present but not text is reported as missing too.
    if (tag == value.end() || !tag->is_string()) return fail(fmt::format("missing field `{}`", type.tag));
    for (const auto& v : type.variants) {
      if (v.name != tag->get<std::string>()) continue;
      // The whole object is passed, tag included. The tag is not among the variant's fields, so
      // the conversion drops it, and it is written back afterwards.
      auto fields = convert_fields(value, v.fields);
      if (!fields) return fields;
      (*fields)[type.tag] = v.name;
      return fields;
    }
    return fail(fmt::format("unknown variant of {}", type.name));
  }
  if (value.is_string()) {
    // A bare name is accepted just for variants without fields. The name of one that has fields
    // ends in the unknown variant message, as its fields would be missing.
    for (const auto& v : type.variants)
      if (v.fields.empty() && v.name == value.get<std::string>()) return value;
    return fail(fmt::format("unknown variant of {}", type.name));
  }
  // Without a tag, the single key is the variant's name and its value holds the fields. An object
  // with no key or with several passes by this block and is refused at the end.
  if (value.is_object() && value.size() == 1) {
    for (const auto& v : type.variants) {
      auto it = value.find(v.name);
      if (it == value.end()) continue;
      // A variant without fields may also come as its name with a null value.
      if (v.fields.empty()) {
        // Both spellings give the same result: for PasteMethod {"direct": null} becomes "direct".
        // With another value under the key the search goes on and ends as an unknown variant.
        if (it->is_null()) return Json(v.name);
        continue;
      }
      if (!it->is_object()) return fail(fmt::format("invalid type: {}, expected {} fields", kind_name(*it), v.name));
      auto fields = convert_fields(*it, v.fields);
      if (!fields) return fields;
      // The inner braces form a name and value pair, which the JSON library reads as an object
      // with that one key.
      return Json{{v.name, std::move(*fields)}};
    }
    return fail(fmt::format("unknown variant of {}", type.name));
  }
  // Reached by numbers, booleans, arrays, null and objects without exactly one key. An empty
  // object sent for Theme gives "invalid type: an object, expected Theme".
  return fail(fmt::format("invalid type: {}, expected {}", kind_name(value), type.name));
}

}  // namespace vorsaline::ipc
