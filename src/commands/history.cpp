/*
 * Reads and changes the stored dictation history for the page and registers each operation with
 * the dispatcher. The functions that touch rows open a connection per call and hand errors up as
 * text; toggling or deleting an entry then sends an update event. register_history_commands builds
 * one shared service that owns the manager together with the settings store and event sender it
 * refers to, and wraps the bodies so that they answer with a reason when no manager could be made.
 * The two commands that transcribe a recording again go through the dictation host and are
 * registered separately.
 */
#include "src/commands/history.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/actions/cancelled_take.h"
#include "src/actions/dictation_host.h"
#include "src/actions/retranscription.h"
#include "src/actions/transcribe_action.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/managers/transcription.h"
#include "src/settings/settings_store.h"

namespace vorsaline::commands {
namespace fs = std::filesystem;
namespace {

// Applies only to a limit that is given; a call without one reads the whole table.
constexpr std::uint64_t kMaxPageSize = 100;

}  // namespace

Result<PaginatedHistory> get_history_entries(const HistoryManager& history, std::optional<std::int64_t> cursor,
                                             std::optional<std::uint64_t> limit) {
  // A limit of 500 becomes 100 here. A limit of 0 stays 0: one row is fetched and dropped again,
  // so the page is empty and has_more tells whether there is any row.
  if (limit) limit = std::min(*limit, kMaxPageSize);
  auto db = history.get_connection();
  if (!db) return fail(db.error());
  std::string sql = fmt::format("SELECT {} FROM transcription_history", kHistoryEntryColumns);
  // The cursor is exclusive: the next page is asked for with the last id of the page before.
  // Without a cursor ?1 is the row count, with one it is the cursor and the count moves to ?2, so
  // the binding below must follow the same cases.
  if (limit && cursor)
    sql += " WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
  else if (limit)
    sql += " ORDER BY id DESC LIMIT ?1";
  else
    sql += " ORDER BY id DESC";
  auto stmt = db->prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (limit) {
    // One row more than asked shows whether another page follows, without a counting query. With a
    // limit of 20, 21 rows are asked for: 21 found means more, 20 or fewer means the end. The cap
    // above keeps the addition from overflowing.
    auto fetch = static_cast<std::int64_t>(*limit + 1);
    Status st = cursor ? stmt->bind(1, *cursor) : stmt->bind(1, fetch);
    if (st && cursor) st = stmt->bind(2, fetch);
    if (!st) return fail(st.error());
  }
  PaginatedHistory page;
  for (;;) {
    auto row = stmt->step();
    // The outer result is a failure of the query, the inner false the end of the rows.
    if (!row) return fail(row.error());
    if (!*row) break;
    auto entry = HistoryEntry::from_row(*stmt);
    if (!entry) return fail(entry.error());
    page.entries.push_back(std::move(*entry));
  }
  // The surplus row is the oldest of those read. It is not lost: its id lies below the last one
  // kept, so it opens the next page.
  if (limit && page.entries.size() > *limit) {
    page.entries.pop_back();
    page.has_more = true;
  }
  // Done after the surplus row is gone, so no recording is looked at for an entry that is not
  // returned.
  for (auto& entry : page.entries) entry = wav_duration_ms(history.recordings_dir(), std::move(entry));
  return page;
}

// Reads the flag and writes its opposite over the same connection. An unknown id is an error here,
// unlike in delete_history_entry, because there is no flag to invert. The event goes out only
// after the write succeeded.
Status toggle_history_entry_saved(const HistoryManager& history, std::int64_t id) {
  auto db = history.get_connection();
  if (!db) return fail(db.error());
  auto read = db->prepare("SELECT saved FROM transcription_history WHERE id = ?1");
  if (!read) return fail(read.error());
  if (auto st = read->bind(1, id); !st) return st;
  auto row = read->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  // Any stored value other than 0 counts as saved, so it turns to false, and 0 turns to true.
  bool saved = !(read->column_int64(0) != 0);
  // The read was stepped to its row but not to its end; the reset finishes it before the update
  // runs on the same connection.
  if (auto st = read->reset(); !st) return st;

  auto write = db->prepare("UPDATE transcription_history SET saved = ?1 WHERE id = ?2");
  if (!write) return fail(write.error());
  if (auto st = write->bind(1, saved); !st) return st;
  if (auto st = write->bind(2, id); !st) return st;
  if (auto st = write->run(); !st) return st;
  log::debug(actions::kHistoryTarget, "Toggled saved status for entry {}: {}", id, saved);
  history.emit_history_update_logged(HistoryUpdatePayload{HistoryUpdatePayload::Toggled{id}});
  return {};
}

// The entry is looked up first because its file name is gone once the row is deleted. For an
// unknown id the delete matches nothing, no file is touched, and the event is sent all the same.
Status delete_history_entry(const HistoryManager& history, std::int64_t id) {
  auto entry = history.get_entry_by_id(id);
  if (!entry) return fail(entry.error());
  // Decided while the connection is open and acted on after the block has closed it, so the file
  // is removed without holding the database.
  bool remove_file = false;
  {
    auto db = history.get_connection();
    if (!db) return fail(db.error());
    // The row goes first: a failed delete keeps the entry with its recording.
    auto stmt = db->prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto st = stmt->bind(1, id); !st) return st;
    if (auto st = stmt->run(); !st) return st;
    // A row whose name read as empty names no recording.
    if (*entry && !(*entry)->file_name.empty()) {
      // Asked after the delete, so the entry's own row no longer counts as a user of the file.
      // Asked before it, the recording would look in use every time and stay behind.
      auto used = HistoryManager::file_names_in_use(*db, {(*entry)->file_name});
      // Without an answer the file is kept: removing it could take the sound away from another
      // entry.
      if (!used)
        log::error(actions::kHistoryTarget, "Failed to delete audio file {}: {}", (*entry)->file_name, used.error());
      else if (!used->empty())
        log::debug(actions::kHistoryTarget, "Keeping audio file {}: another history entry still names it", (*entry)->file_name);
      else
        remove_file = true;
    }
  }
  if (remove_file) {
    const std::string& name = (*entry)->file_name;
    // Joined to the recordings folder, a name with a path in it could lead outside. Such a file is
    // left alone, while the row stays deleted.
    if (!is_bare_file_name(name)) {
      log::warn(actions::kHistoryTarget, "Not deleting {}: a recording name must be a plain file name", name);
    } else {
      fs::path path = history.recordings_dir() / name;
      // A file that is already gone is the wanted end state. Other failures are logged only, since
      // the row has been removed by now.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log::error(actions::kHistoryTarget, "Failed to delete audio file {}: {}", path.string(), std::strerror(errno));
    }
  }
  log::debug(actions::kHistoryTarget, "Deleted history entry with id: {}", id);
  history.emit_history_update_logged(HistoryUpdatePayload{HistoryUpdatePayload::Deleted{id}});
  return {};
}

// Builds the path without looking whether the file exists. The joined path is checked as a whole
// because the folder's name may hold other bytes too, and the answer travels as JSON text, which
// has to be UTF-8.
Result<std::string> get_audio_file_path(const HistoryManager& history, std::string_view file_name) {
  if (!is_bare_file_name(file_name)) return fail("Invalid file path");
  std::string path = (history.recordings_dir() / std::string(file_name)).string();
  if (!is_valid_utf8(path)) return fail("Invalid file path");
  return path;
}

// The period is parsed first, so an unknown one changes nothing. Both settings are read and
// written back together to keep the limit as it was, and they are stored before the cleanup
// because cleanup_old_entries takes no period of its own.
Status update_recording_retention_period(const HistoryManager& history, std::string_view period) {
  auto parsed = parse_retention_period(period);
  if (!parsed) return fail(parsed.error());
  HistorySettings settings = history.settings().get_settings();
  settings.recording_retention_period = *parsed;
  history.settings().write_settings(settings);
  return history.cleanup_old_entries();
}

// Stores the limit as given, zero included, before the cleanup runs, in the same order as for the
// retention period.
Status update_history_limit(const HistoryManager& history, std::uint64_t limit) {
  HistorySettings settings = history.settings().get_settings();
  settings.history_limit = limit;
  history.settings().write_settings(settings);
  return history.cleanup_old_entries();
}

Status save_transcript(std::string_view path, std::string_view title, std::string_view text,
                       const std::vector<TimedSegment>& segments) {
  return transcript_export::render_transcript(path, title, text, segments);
}

}  // namespace vorsaline::commands

namespace vorsaline::commands {
namespace {

// The settings record's two retention fields, read and written through the settings store.
class StoredHistorySettings final : public HistorySettingsStore {
 public:
  // Read from the settings store at each call and not kept here, so a change made elsewhere counts
  // the next time.
  HistorySettings get_settings() override {
    auto s = settings::get_settings();
    HistorySettings h;
    h.history_limit = s.history_limit;
    h.recording_retention_period = s.recording_retention_period;
    return h;
  }
  // Changes only these two fields inside the store's own update, which leaves the other settings
  // as they are. The interface returns nothing, so a failed write can only be logged.
  void write_settings(const HistorySettings& h) override {
    auto st = settings::update_settings([&](settings::AppSettings& s) {
      s.history_limit = h.history_limit;
      s.recording_retention_period = h.recording_retention_period;
    });
    if (!st) log::warn(actions::kHistoryTarget, "[history] could not store the history settings: {}", st.error());
  }
};

// Hands the manager's changes on to the page. It keeps a reference to the sink, which must
// therefore outlive it.
class HistoryEventsToPage final : public HistoryEvents {
 public:
  explicit HistoryEventsToPage(ipc::EventSink& sink) : sink_(sink) {}
  Status emit_history_update(const HistoryUpdatePayload& payload) override {
    ipc::emit_typed(sink_, "HistoryUpdatePayload", Json::parse(to_json(payload).dump()));
    return {};
  }

 private:
  ipc::EventSink& sink_;
};

// Everything the manager refers to lives as long as the managed state does.
struct HistoryService {
  explicit HistoryService(ipc::EventSink& sink) : events(sink) {}
  StoredHistorySettings settings_store;
  HistoryEventsToPage events;
  // Declared after the store and the events it refers to, so it is destroyed before them. Empty
  // when the history could not be opened.
  std::optional<HistoryManager> manager;
  std::string unavailable;  // why there is no manager
};

// Turns a plain status into a command's answer: null for success, the error text otherwise.
Result<Json> done(const Status& st) {
  if (!st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

Status register_history_commands(ipc::Dispatcher& dispatcher, ipc::EventSink& events, const fs::path& app_data_dir) {
  // Made on the heap before the manager, which is given references to the store and events inside
  // it; these must not move afterwards.
  auto service = std::make_shared<HistoryService>(events);
  auto manager = HistoryManager::create(app_data_dir, service->events, service->settings_store);
  if (manager) {
    service->manager.emplace(std::move(*manager));
    // This pointer leads to the manager but shares ownership of the whole service, so whoever
    // holds it also keeps the store and the events alive.
    dispatcher.state().manage("historyManager", std::shared_ptr<HistoryManager>(service, &*service->manager));
  } else {
    // The program runs on without history, so the journal keeps every take and its recovery
    // commands still work; the database is left exactly as it is.
    service->unavailable = fmt::format("History is not available in this run: {}", manager.error());
    log::error(actions::kHistoryTarget, "Failed to initialize history manager: {}; the program runs without history", manager.error());
    // Managed empty: the commands still run and say why, and the dictation flow finds no history.
    dispatcher.state().manage("historyManager", std::shared_ptr<HistoryManager>());
  }

  using Ctx = ipc::CommandContext;
  // Every body below either has the manager or answers why there is none.
  auto with_history = [service](auto body) {
    // The wrapped body holds the service by value, which keeps it alive as long as the command is
    // registered.
    return [service, body](const Ctx& c) -> Result<Json> {
      if (!service->manager) return fail(service->unavailable);
      return body(*service->manager, c);
    };
  };
  // Each later registration runs only if the ones before it succeeded, so the first failure is
  // what the function returns.
  Status st = dispatcher.register_body(
      "get_history_entries", {"i64 | null", "usize | null"}, "PaginatedHistory",
      with_history([](const HistoryManager& h, const Ctx& c) -> Result<Json> {
        auto page =
            get_history_entries(h, c.get_optional<std::int64_t>("cursor"), c.get_optional<std::uint64_t>("limit"));
        if (!page) return fail(page.error());
        return to_unordered(to_json(*page));
      }));
  if (st)
    st = dispatcher.register_body("toggle_history_entry_saved", {"i64"}, "null",
                                  with_history([](const HistoryManager& h, const Ctx& c) {
                                    return done(toggle_history_entry_saved(h, c.get<std::int64_t>("id")));
                                  }));
  if (st)
    st = dispatcher.register_body("get_audio_file_path", {"string"}, "string",
                                  with_history([](const HistoryManager& h, const Ctx& c) -> Result<Json> {
                                    auto path = get_audio_file_path(h, c.get<std::string>("file_name"));
                                    if (!path) return fail(path.error());
                                    return Json(*path);
                                  }));
  if (st)
    st = dispatcher.register_body("delete_history_entry", {"i64"}, "null",
                                  with_history([](const HistoryManager& h, const Ctx& c) {
                                    return done(delete_history_entry(h, c.get<std::int64_t>("id")));
                                  }));
  if (st)
    st = dispatcher.register_body("update_history_limit", {"usize"}, "null",
                                  with_history([](const HistoryManager& h, const Ctx& c) {
                                    return done(update_history_limit(h, c.get<std::uint64_t>("limit")));
                                  }));
  if (st)
    st = dispatcher.register_body("update_recording_retention_period", {"string"}, "null",
                                  with_history([](const HistoryManager& h, const Ctx& c) {
                                    return done(update_recording_retention_period(h, c.get<std::string>("period")));
                                  }));
  // Registered without with_history: writing a transcript needs no manager, so it also works in a
  // run without history.
  if (st)
    st = dispatcher.register_body(
        "save_transcript", {"string", "string", "string", "TimedSegment[]"}, "null", [](const Ctx& c) -> Result<Json> {
          auto segments = timed_segments_from_json(c.arg("segments"));
          if (!segments) return fail(segments.error());
          return done(save_transcript(c.get<std::string>("path"), c.get<std::string>("title"),
                                      c.get<std::string>("text"), *segments));
        });
  return st;
}

namespace {

// The common path of both commands below. Either manager may be missing in a run, and each absence
// gets its own message before any work starts.
Result<std::string> retranscribe(actions::DictationHost& app, std::int64_t id) {
  auto history = app.history_manager();
  if (!history) return fail("History is not available in this run");
  auto transcription = app.transcription_manager();
  if (!transcription) return fail("Transcription manager is not available in this run");
  return actions::retranscribe_history_entry(app, *history, std::move(transcription), id);
}

}  // namespace

// Answers only success or failure; the text that retranscribe returns is dropped here.
Status retry_history_entry_transcription(actions::DictationHost& app, std::int64_t id) {
  auto text = retranscribe(app, id);
  if (!text) return fail(text.error());
  return {};
}

Status transcribe_cancelled_take(actions::DictationHost& app) {
  // Read once into a local, so a take cancelled during the transcription does not change which
  // entry is meant. Zero stands for no kept take.
  const std::int64_t id = app.last_kept_cancelled_take().load(std::memory_order_acquire);
  if (id == 0) return fail("There is no cancelled take to transcribe");
  // Shown only once there is something to transcribe. From here on each way out must take it down:
  // the failures hide it, and success puts the "copied" notice up.
  actions::show_overlay(app, "transcribing");
  auto text = retranscribe(app, id);
  if (!text) {
    log::error(cancelled_take::kTarget, "[cancelled-take] could not transcribe history {}: {}", id, text.error());
    app.hide_overlay();
    return fail(text.error());
  }
  if (auto copied = app.write_clipboard_text(*text); !copied) {
    app.hide_overlay();
    return fail(fmt::format("Failed to write to clipboard: {}", copied.error()));
  }
  log::info(cancelled_take::kTarget, "[cancelled-take] history {} transcribed and copied", id);
  app.show_notice("copied", std::nullopt, std::chrono::seconds(5));
  return {};
}

// The bodies share ownership of the host, so it lives at least as long as they are registered. The
// second command is registered only if the first one was.
Status register_retranscription_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> app) {
  using Ctx = ipc::CommandContext;
  Status st = dispatcher.register_body("retry_history_entry_transcription", {"i64"}, "null",
                                       [app](const Ctx& c) -> Result<Json> {
                                         return done(retry_history_entry_transcription(*app, c.get<std::int64_t>("id")));
                                       });
  if (st)
    st = dispatcher.register_body("transcribe_cancelled_take", {}, "null",
                                  [app](const Ctx&) -> Result<Json> { return done(transcribe_cancelled_take(*app)); });
  return st;
}

}  // namespace vorsaline::commands
