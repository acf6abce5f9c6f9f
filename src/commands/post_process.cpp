/*
 * Registers the settings page's commands that edit prompts and providers. A command reads its
 * arguments, finds the prompt or provider they name and changes the settings, or fails with a
 * message for the page. change_settings tries a change on a copy and then applies it to the stored
 * record; adding a prompt and setting an API key write to the store by their own route. The
 * provider commands are written once as a template and registered for two families, whose members,
 * messages and command names sit in a Family table. The bodies keep references to the store and
 * the clock, so both must outlive them.
 */
#include "src/commands/post_process.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/apple_intelligence.h"
#include "src/base/logging.h"
#include "src/http_client.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/setters.h"

namespace vorsaline::commands {
namespace {

using ipc::CommandContext;
using settings::AppSettings;
using Change = std::function<Status(AppSettings&)>;

// A change that refuses leaves the record alone; a refusal found on the stored record writes
// nothing at all. The change runs again under the settings lock, so a record changed meanwhile
// is judged as it is then.
Status change_settings(settings::SettingsStore& store, const Change& change) {
  // The first run works on a copy, so a refusal returns before the store is touched. A change that
  // succeeds here runs a second time on the stored record, so it must work from the record it is
  // given and carry nothing over from the first run.
  AppSettings current = store.get();
  if (auto st = change(current); !st) return st;
  Status outcome;
  // The caller gets the outcome of this second run: a prompt deleted between the two runs turns
  // the first success into a not-found failure. The callback returns nothing to the store, so a
  // change has to finish its checks before it alters the record.
  shortcut::store_setting(store, [&](AppSettings& a) { outcome = change(a); });
  return outcome;
}

std::string prompt_not_found(std::string_view id) { return fmt::format("Prompt with id '{}' not found", id); }

// Gives the end of the list when no prompt has the id, so callers compare with that before using
// the iterator. Adding or removing prompts makes it invalid.
std::vector<settings::LLMPrompt>::iterator find_prompt(AppSettings& a, const std::string& id) {
  return std::ranges::find(a.post_process_prompts, id, &settings::LLMPrompt::id);
}

// prompt_<milliseconds>, with "-2", "-3", … when a prompt has that id already: two prompts added
// within one millisecond must not share an id, or one delete would remove both.
std::string new_prompt_id(const AppSettings& a, const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  const std::string base = fmt::format("prompt_{}", ms);
  const auto taken = [&](const std::string& id) {
    return std::ranges::any_of(a.post_process_prompts, [&](const auto& p) { return p.id == id; });
  };
  // With the clock at 5000 ms and no clash the id is prompt_5000. If prompt_5000 and prompt_5000-2
  // are both taken, the loop runs twice and stops at prompt_5000-3.
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

// Registers the prompt commands one after another and returns the first failure, which leaves the
// later ones unregistered.
Status register_prompt_commands(ipc::Dispatcher& d, settings::SettingsStore& store, const Clock& clock) {
  if (auto st = d.register_body(
          "add_post_process_prompt", {"string", "string"}, "LLMPrompt",
          [&store, &clock](const CommandContext& c) -> Result<Json> {
            // The id stays empty until the store callback fills it in.
            settings::LLMPrompt added{"", c.get<std::string>("name"), c.get<std::string>("prompt")};
            // The id is chosen inside the callback, so the search for taken ids and the append
            // work on the same stored list. The callback holds the new prompt by reference, which
            // is how the answer below comes to carry the final id.
            shortcut::store_setting(store, [&](AppSettings& a) {
              added.id = new_prompt_id(a, clock);
              a.post_process_prompts.push_back(added);
            });
            return Json{{"id", added.id}, {"name", added.name}, {"prompt", added.prompt}};
          });
      !st)
    return st;
  if (auto st = d.register_body("update_post_process_prompt", {"string", "string", "string"}, "null",
                                [&store](const CommandContext& c) -> Result<Json> {
                                  const auto id = c.get<std::string>("id");
                                  auto st = change_settings(store, [&](AppSettings& a) -> Status {
                                    auto p = find_prompt(a, id);
                                    if (p == a.post_process_prompts.end()) return fail(prompt_not_found(id));
                                    // Name and text change together while the id stays, so a
                                    // selection that points to this prompt still holds.
                                    p->name = c.get<std::string>("name");
                                    p->prompt = c.get<std::string>("prompt");
                                    return {};
                                  });
                                  if (!st) return fail(st.error());
                                  return Json(nullptr);
                                });
      !st)
    return st;
  if (auto st = d.register_body(
          "delete_post_process_prompt", {"string"}, "null", [&store](const CommandContext& c) -> Result<Json> {
            const auto id = c.get<std::string>("id");
            auto st = change_settings(store, [&](AppSettings& a) -> Status {
              // This test comes before the search, so with one prompt left the answer is this
              // message even for an unknown id.
              if (a.post_process_prompts.size() < 2) return fail("Cannot delete the last prompt");
              // The number of erased prompts doubles as the lookup: zero means the id was unknown
              // and the list is unchanged, so refusing at this point is still allowed.
              if (std::erase_if(a.post_process_prompts, [&](const auto& p) { return p.id == id; }) == 0)
                return fail(prompt_not_found(id));
              // A selection must not point to a deleted prompt. With prompts A, B and C and B
              // selected, deleting B selects A, while deleting C leaves B selected.
              if (a.post_process_selected_prompt_id == id)
                a.post_process_selected_prompt_id = a.post_process_prompts.empty()
                                                        ? std::nullopt
                                                        : std::optional(a.post_process_prompts.front().id);
              return {};
            });
            if (!st) return fail(st.error());
            return Json(nullptr);
          });
      !st)
    return st;
  return d.register_body("set_post_process_selected_prompt", {"string"}, "null",
                         [&store](const CommandContext& c) -> Result<Json> {
                           const auto id = c.get<std::string>("id");
                           auto st = change_settings(store, [&](AppSettings& a) -> Status {
                             // The id is checked against the list in the same callback that stores
                             // it, so a prompt deleted between the two runs cannot become the
                             // selection.
                             if (find_prompt(a, id) == a.post_process_prompts.end()) return fail(prompt_not_found(id));
                             a.post_process_selected_prompt_id = id;
                             return {};
                           });
                           if (!st) return fail(st.error());
                           return Json(nullptr);
                         });
}

// What differs between the two provider families.
template <typename Provider>
struct Family {
  // These are pointers to members, not to data: applied to a settings record they reach the
  // family's list, selection, keys or models in that record. One table therefore serves both the
  // copy and the stored record.
  std::vector<Provider> AppSettings::*providers;
  std::string AppSettings::*selected;
  settings::SecretMap AppSettings::*keys;
  settings::ModelMap AppSettings::*models;
  // Both texts are format strings filled in at run time with a single argument, so a second
  // placeholder would throw when the message is built.
  std::string_view not_found;     // with the provider id
  std::string_view not_editable;  // with the provider's label
  std::string_view select_command, base_url_command, api_key_command, model_command;
};

// The command bodies hold a reference to this table, so it has to live at namespace scope. The
// entries follow the order of the members in Family, and several share a type, so two swapped
// texts would still compile.
const Family<settings::PostProcessProvider> kPostProcess{
    &AppSettings::post_process_providers,  &AppSettings::post_process_provider_id,
    &AppSettings::post_process_api_keys,   &AppSettings::post_process_models,
    "Provider '{}' not found",             "Provider '{}' does not allow editing the base URL",
    "set_post_process_provider",           "change_post_process_base_url_setting",
    "change_post_process_api_key_setting", "change_post_process_model_setting"};

// The command names must differ from those above, because both families register with the same
// dispatcher.
const Family<settings::TranscriptionProvider> kTranscription{
    &AppSettings::transcription_providers,  &AppSettings::transcription_provider_id,
    &AppSettings::transcription_api_keys,   &AppSettings::transcription_models,
    "Transcription provider '{}' not found", "Provider '{}' does not allow editing the server address",
    "set_transcription_provider",           "change_transcription_base_url_setting",
    "change_transcription_api_key_setting", "change_transcription_model_setting"};

template <typename Provider>
Result<Provider*> find_provider(AppSettings& a, const Family<Provider>& family, const std::string& id) {
  // The result points into the list of the record passed in. It is good only while that record
  // lives and its list keeps its size, so callers use it within the callback that looked it up.
  auto& list = a.*(family.providers);
  auto p = std::ranges::find(list, id, &Provider::id);
  if (p == list.end()) return fail(fmt::format(fmt::runtime(family.not_found), id));
  return &*p;
}

// An http or https address with a host; plain http to another computer works but is worth a word
// in the log, since whatever the requests carry travels unencrypted.
Status check_base_url(std::string_view provider_id, const std::string& base_url) {
  // The parse result is tested first because the other tests read through it. An ftp address is
  // refused for its scheme, and an http address with no host for the empty host.
  auto url = http::Url::parse(base_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
    return fail("The base URL must be an http:// or https:// address with a host");
  // Plain http is only logged, not refused. A loopback address gets no warning, since its traffic
  // stays on this computer, and the log is given the redacted form of the address.
  if (url->scheme() == "http" && !url->is_loopback())
    log::warn(shortcut::kShortcutTarget,
              "Provider '{}' is reached over plain http at {}: its requests are not encrypted, and no API key is "
              "sent there",
              provider_id, url->redacted());
  return {};
}

template <typename Provider>
Status register_family(ipc::Dispatcher& d, settings::SettingsStore& store, const Family<Provider>& f) {
  // Turns a Status into a command's answer: the error on failure, JSON null on success. It
  // captures nothing, so the bodies can keep a copy after this function has returned.
  const auto answer = [](Status st) -> Result<Json> {
    if (!st) return fail(st.error());
    return Json(nullptr);
  };
  if (auto st = d.register_body(f.select_command, {"string"}, "null",
                                [&store, &f, answer](const CommandContext& c) -> Result<Json> {
                                  const auto id = c.get<std::string>("provider_id");
                                  return answer(change_settings(store, [&](AppSettings& a) -> Status {
                                    // Only the selected id is written. The keys and models of the
                                    // family are left alone, so switching back finds them as they
                                    // were.
                                    if (auto p = find_provider(a, f, id); !p) return fail(p.error());
                                    a.*(f.selected) = id;
                                    return {};
                                  }));
                                });
      !st)
    return st;
  if (auto st = d.register_body(
          f.base_url_command, {"string", "string"}, "null", [&store, &f, answer](const CommandContext& c) -> Result<Json> {
            const auto id = c.get<std::string>("provider_id");
            const auto base_url = c.get<std::string>("base_url");
            return answer(change_settings(store, [&](AppSettings& a) -> Status {
              auto p = find_provider(a, f, id);
              if (!p) return fail(p.error());
              // The flag is read before the address is looked at, so a provider with a fixed
              // address gets this message whatever was sent.
              if (!(*p)->allow_base_url_edit) return fail(fmt::format(fmt::runtime(f.not_editable), (*p)->label));
              if (auto st = check_base_url(id, base_url); !st) return st;
              (*p)->base_url = base_url;
              return {};
            }));
          });
      !st)
    return st;
  // The page is sent the mask for a set key; the mask coming back means "leave the key as it is".
  // A key the credential store refused is reported: the store's error names the provider only.
  if (auto st = d.register_body(
          f.api_key_command, {"string", "string"}, "null", [&store, &f](const CommandContext& c) -> Result<Json> {
            const auto id = c.get<std::string>("provider_id");
            const auto key = c.get<std::string>("api_key");
            AppSettings current = store.get();
            // The provider is looked up before the mask is compared, so an unknown provider fails
            // even when the key is unchanged.
            if (auto p = find_provider(current, f, id); !p) return fail(p.error());
            if (key == settings::key_mask) return Json(nullptr);
            Status found;
            // This goes to the store directly because the result of the write is needed for the
            // answer. The provider is looked up again, since the record may have changed after the
            // copy was taken.
            auto written = store.update([&](AppSettings& a) {
              if (auto p = find_provider(a, f, id); !p) found = fail(p.error());
              else (a.*(f.keys)).keys[id] = key;
            });
            // A provider that has gone is reported first; in that case no key was set, whatever
            // the write returned.
            if (!found) return fail(found.error());
            if (!written) return fail(written.error());
            return Json(nullptr);
          });
      !st)
    return st;
  return d.register_body(f.model_command, {"string", "string"}, "null",
                         [&store, &f, answer](const CommandContext& c) -> Result<Json> {
                           const auto id = c.get<std::string>("provider_id");
                           // The model is stored under the provider's id, not the selected one, so
                           // it can be set for a provider that is not in use. The model name
                           // itself is not checked.
                           return answer(change_settings(store, [&](AppSettings& a) -> Status {
                             if (auto p = find_provider(a, f, id); !p) return fail(p.error());
                             (a.*(f.models))[id] = c.get<std::string>("model");
                             return {};
                           }));
                         });
}

}  // namespace

Status register_post_process_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store, const Clock& clock) {
  if (auto st = register_prompt_commands(dispatcher, store, clock); !st) return st;
  if (auto st = register_family(dispatcher, store, kPostProcess); !st) return st;
  if (auto st = register_family(dispatcher, store, kTranscription); !st) return st;
  return dispatcher.register_body("check_apple_intelligence_available", {}, "bool",
                                  [](const CommandContext&) -> Result<Json> {
                                    // Asked anew at each call, so the answer is not fixed at
                                    // registration.
                                    return Json(apple_intelligence::is_available());
                                  });
}

}  // namespace vorsaline::commands
