/*
 * Connects the page's commands for interrupted dictations to the journal and the recovery code.
 * Listing and discarding work on the journal taken from the command's state, while recovering goes
 * through the dictation host and answers with the history entry it produced.
 */
#include "src/commands/recovery.h"

#include "src/actions/dictation_host.h"
#include "src/dictation_journal.h"

namespace vorsaline::recovery {

Status register_recovery_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> app) {
  using Ctx = ipc::CommandContext;
  // The journal is looked up when a command runs, not at registration, so it has to be in the
  // state by the first call.
  auto journal = [](const Ctx& c) { return c.state<dictation_journal::Journal>("journal"); };
  Status st = dispatcher.register_body("list_interrupted_dictations", {}, "RecoveredDictation[]",
                                       [journal](const Ctx& c) -> Result<Json> {
                                         Json out = Json::array();
                                         // Each record passes through text to become the
                                         // dispatcher's own Json type. With no interrupted
                                         // dictations the answer is an empty array.
                                         for (const auto& d : journal(c)->list_interrupted())
                                           out.push_back(Json::parse(d.to_json().dump()));
                                         return out;
                                       });
  // Each registration runs only if the one before succeeded, so the first failure is what the
  // caller gets.
  if (st)
    st = dispatcher.register_body("recover_dictation", {"string"}, "HistoryEntry", [app](const Ctx& c) -> Result<Json> {
      auto entry = recover_dictation(*app, c.get<std::string>("id"));
      if (!entry) return fail(entry.error());
      return Json::parse(to_json(*entry).dump());
    });
  if (st)
    st = dispatcher.register_body("discard_interrupted_dictation", {"string"}, "null",
                                  [journal](const Ctx& c) -> Result<Json> {
                                    if (auto done = journal(c)->discard(c.get<std::string>("id")); !done)
                                      return fail(done.error());
                                    return Json(nullptr);
                                  });
  return st;
}

}  // namespace vorsaline::recovery
