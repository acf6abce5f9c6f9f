/*
 * Collects the keys that something else already reacts to when pressed alone, and tells whether
 * this machine has a battery of its own. dictation_key_conflicts reads raw values through the
 * caller's ClaimSources, cleans them, maps them to a binding or an action and compares each with
 * the user's transcribe binding; a value that maps to nothing yields no claim. The process and
 * battery checks walk directories with error codes instead of exceptions, so an unreadable root
 * counts as nothing found.
 */
#include "src/key_conflicts.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "keys/hotkey.h"
#include "src/base/text.h"

namespace vorsaline::key_conflicts {
namespace {

constexpr std::string_view macwhisper_domain = "com.goodsnooze.MacWhisper";
constexpr std::string_view globe_domain = "com.apple.HIToolbox";
// What /proc/<pid>/comm holds of a name at most.
constexpr std::size_t comm_length = 15;

// Takes at most 512 bytes in one read, without asking for a size first, because /proc reports its
// files as zero bytes long. A file that cannot be opened gives an empty string.
std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[512];
  in.read(buf, sizeof buf);
  out.assign(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

std::optional<std::string> mapped_binding(std::string_view button) {
  if (button == "rightOption") return "option_right";
  if (button == "rightCmd") return "command_right";
  if (button == "fn") return "fn";
  return std::nullopt;
}

std::optional<ClaimAction> globe_action(std::string_view usage) {
  if (usage == "1") return ClaimAction::input_source;
  if (usage == "2") return ClaimAction::emoji_picker;
  if (usage == "3") return ClaimAction::system_dictation;
  return std::nullopt;
}

// Pressing the claimed key alone also starts dictation: the binding is a bare-modifier trigger
// whose modifiers the claimed key's modifiers satisfy.
bool clashes(const std::string& transcribe, const std::string& claimed) {
  auto trigger = keffa_keys::parse_hotkey(transcribe);
  // A trigger with an ordinary key cannot fire from a modifier alone, and one without modifiers
  // has nothing to match, so neither clashes.
  if (!trigger || trigger->key || trigger->modifiers.empty()) return false;
  auto key = keffa_keys::parse_hotkey(claimed);
  if (!key || key->key) return false;
  return trigger->modifiers.matches(key->modifiers);
}

std::optional<std::string> read_clean(const ClaimSources& sources, std::string_view domain, std::string_view key) {
  // Calling an empty std::function throws, so sources without a reader must return here.
  if (!sources.read_preference) return std::nullopt;
  auto value = sources.read_preference(domain, key);
  if (!value) return std::nullopt;
  return clean_preference_value(*value);
}

std::string_view action_name(ClaimAction a) {
  switch (a) {
    case ClaimAction::dictation: return "dictation";
    case ClaimAction::input_source: return "input_source";
    case ClaimAction::emoji_picker: return "emoji_picker";
    case ClaimAction::system_dictation: return "system_dictation";
  }
  return "dictation";
}

}  // namespace

ClaimSources system_sources() {
  // The lambda lets process_running use its default proc_root, which a bare function pointer would
  // not supply.
  return {{}, [](std::string_view name) { return process_running(name); }};
}

std::string clean_preference_value(std::string_view text) {
  std::string out;
  // Quotes are dropped wherever they stand, so a value printed as "YES" with its quotes compares
  // equal to plain YES.
  for (char c : trim_unicode_space(text))
    if (c != '"' && c != '\\') out += c;
  return out;
}

bool process_running(std::string_view name, const std::filesystem::path& proc_root) {
  // A process that ends during the walk leaves an empty comm, which would otherwise equal an empty
  // name.
  if (name.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only all-digit entries are processes; this passes over others such as "self" and "meminfo".
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_small_file(it->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // A name of up to 15 bytes, such as the 10 of "MacWhisper", is settled by comm alone.
    if (name.size() <= comm_length) {
      if (comm == name) return true;
      continue;
    }
    // comm holds the name cut short; the executable's own name (argv[0]) tells the rest.
    if (comm != name.substr(0, comm_length)) continue;
    const std::string cmdline = read_small_file(it->path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the text before the first one is
    // argv[0]; without a NUL the whole text is taken.
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(argv0).filename() == name) return true;
  }
  return false;
}

std::vector<DictationKeyClaim> dictation_key_conflicts(const settings::AppSettings& settings,
                                                       const ClaimSources& sources) {
  std::string transcribe;
  if (auto it = settings.bindings.find("transcribe"); it != settings.bindings.end()) transcribe = it->second.current_binding;
  std::vector<DictationKeyClaim> claims;
  if (auto enabled = read_clean(sources, macwhisper_domain, "dictationEnabled");
      enabled && (*enabled == "true" || *enabled == "YES" || *enabled == "1")) {
    auto button = read_clean(sources, macwhisper_domain, "dictationKeyboardButton");
    if (auto binding = button ? mapped_binding(*button) : std::nullopt) {
      // A claim is made even when the program is not running; the flag only reports it, and stays
      // false when the sources cannot look up processes.
      const bool running = sources.running && sources.running("MacWhisper");
      claims.push_back({"MacWhisper", *binding, ClaimAction::dictation, running, clashes(transcribe, *binding)});
    }
  }
  if (auto usage = read_clean(sources, globe_domain, "AppleFnUsageType"))
    if (auto action = globe_action(*usage)) claims.push_back({"macOS", "fn", *action, true, clashes(transcribe, "fn")});
  return claims;
}

Json to_json(const DictationKeyClaim& c) {
  return Json{{"owner", c.owner},
              {"binding", c.binding},
              {"action", action_name(c.action)},
              {"running", c.running},
              {"clashes", c.clashes}};
}

bool is_laptop(const std::filesystem::path& power_supply_root) {
  std::error_code ec;
  // A supply without a scope file reads as an empty scope, which differs from "Device", so a
  // battery that states no scope still counts.
  for (std::filesystem::directory_iterator it(power_supply_root, ec), end; !ec && it != end; it.increment(ec)) {
    // A wireless mouse or keyboard reports its battery too, with the scope "Device".
    if (trim_ascii_space(read_small_file(it->path() / "type")) == "Battery" &&
        trim_ascii_space(read_small_file(it->path() / "scope")) != "Device")
      return true;
  }
  return false;
}

}  // namespace vorsaline::key_conflicts
