// The accessibility tree through AT-SPI 2. libatspi is not thread-safe, so one worker thread makes
// every call, with the library's bus traffic dispatched on a main context of its own (never on the
// GTK main loop). Callers queue a job and wait at most their time limit; a job whose caller has
// given up is skipped, and each bus call is bounded as well, so a peer that never answers costs a
// caller its limit and nothing more. Nothing reported by a peer is trusted as it comes: offsets
// are clamped, texts are size-checked and must be valid UTF-8.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/accessibility.h"
#include "platform/linux/linux_platform.h"

namespace vorsaline::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The longest any single bus call may take.
constexpr int kBusCallLimitMs = 250;
// A search for the focused element looks at no more elements than this.
constexpr int kSearchNodeCap = 3000;
constexpr int kAncestorCap = 24;
constexpr auto kReachableFor = std::chrono::seconds(1);

// libatspi ends the process when it cannot reach the accessibility bus, so the bus is asked
// first, with a time limit. A session bus is only used when one is running already: starting one
// here would leave a daemon behind.
bool accessibility_bus_answers() {
  if (g_getenv("AT_SPI_BUS_ADDRESS")) return true;
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  const bool user_bus = runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS);
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") && !user_bus) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool answers = false;
  if (reply) {
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    answers = address && *address;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return answers;
}

// The application a search for a process found the focus in last; the next search for that
// process asks it first, without the walk over the desktop's applications (calls to the registry).
// An application that went away fails at once, and a process id used again is a new connection
// and so another object.
struct LastFound {
  std::int32_t pid = 0;
  AtspiAccessible* app = nullptr;
  void forget() {
    if (app) g_object_unref(app);
    *this = {};
  }
  void remember(std::int32_t p, AtspiAccessible* a) {
    if (a != app) {
      forget();
      app = static_cast<AtspiAccessible*>(g_object_ref(a));
    }
    pid = p;
  }
};

class Worker {
 public:
  Worker() : context_(g_main_context_new()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

  // Runs fn on the worker and waits for it until the limit; absent when it did not finish in time
  // or there is no accessibility bus.
  template <class T>
  std::optional<T> call(std::chrono::milliseconds limit, std::function<std::optional<T>()> fn) {
    if (state_ == State::unavailable) return std::nullopt;
    struct Pending {
      std::mutex mutex;
      std::condition_variable done_cv;
      bool done = false;
      std::optional<T> value;
    };
    auto pending = std::make_shared<Pending>();
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    post(deadline, [this, pending, fn = std::move(fn)] {
      std::optional<T> value;
      if (state_ == State::ready) value = fn();
      std::lock_guard lock(pending->mutex);
      pending->value = std::move(value);
      pending->done = true;
      pending->done_cv.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) return std::nullopt;
    return std::move(pending->value);
  }

  // Runs fn on the worker some time later, with no waiting (releasing references).
  void post_anyway(std::function<void()> fn) { post(Deadline::max(), std::move(fn)); }

  // Where the focus was found last; jobs only, on the worker.
  LastFound& last_found() { return last_found_; }

 private:
  struct Job {
    Deadline deadline;
    std::function<void()> fn;
  };

  // The jobs stay in a queue of our own, not sources on the context: libatspi iterates the context
  // inside its bus calls, and a job run there would run inside another. A wake-up that comes
  // before the worker blocks makes its next iteration return at once.
  void post(Deadline deadline, std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({deadline, std::move(fn)});
    }
    g_main_context_wakeup(context_);
  }

  void run() {
    g_main_context_push_thread_default(context_);
    if (accessibility_bus_answers()) {
      atspi_set_timeout(kBusCallLimitMs, kBusCallLimitMs);
      atspi_init();
      atspi_set_main_context(context_);
      state_ = State::ready;
    } else {
      state_ = State::unavailable;
    }
    // The library's cache stays on: its event handlers run inside bus calls (while waiting for a
    // reply) and may not call out again, which they would without it. The events they handle keep
    // the cached states right; between jobs the worker sleeps on the context, so they are
    // dispatched as they come, and a job or the end wakes it.
    while (true) {
      std::optional<Job> job;
      {
        std::lock_guard lock(mutex_);
        if (!running_) break;
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (!job) {
        g_main_context_iteration(context_, TRUE);
        continue;
      }
      if (std::chrono::steady_clock::now() < job->deadline) job->fn();
    }
    // Jobs left over only release references.
    for (auto& job : jobs_)
      if (job.deadline == Deadline::max()) job.fn();
    last_found_.forget();
    g_main_context_pop_thread_default(context_);
  }

  enum class State { starting, ready, unavailable };

  GMainContext* context_;
  std::atomic<State> state_{State::starting};
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool running_ = true;
  LastFound last_found_;
  std::thread thread_;
};

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  GError** operator&() {
    g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(accessible);
  if (!set) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

std::optional<Rect> rect_of(AtspiRect* r) {
  if (!r) return std::nullopt;
  Rect rect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
            static_cast<double>(r->height)};
  g_free(r);
  return rect;
}

// The first focused element below `root`, breadth first, within the node cap.
AtspiAccessible* search_focused(AtspiAccessible* root) {
  if (AtspiCollection* collection = atspi_accessible_get_collection_iface(root)) {
    Ref<AtspiCollection> c(collection);
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_ALL, FALSE);
    g_object_unref(states);
    ErrorSlot error;
    GArray* found = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    g_object_unref(rule);
    if (found) {
      AtspiAccessible* first = nullptr;
      for (guint i = 0; i < found->len; ++i) {
        auto* a = g_array_index(found, AtspiAccessible*, i);
        if (!first && a) first = a;
        else if (a) g_object_unref(a);
      }
      g_array_free(found, TRUE);
      if (first) return first;
    }
  }
  // Without the collection interface: look ourselves, bounded.
  std::deque<AtspiAccessible*> queue;
  queue.push_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
  int seen = 0;
  AtspiAccessible* result = nullptr;
  while (!queue.empty() && !result && seen < kSearchNodeCap) {
    AtspiAccessible* node = queue.front();
    queue.pop_front();
    ++seen;
    if (node != root && has_state(node, ATSPI_STATE_FOCUSED)) {
      result = node;
      break;
    }
    ErrorSlot error;
    const gint count = atspi_accessible_get_child_count(node, &error);
    for (gint i = 0; !error.failed() && i < std::min(count, kSearchNodeCap); ++i) {
      ErrorSlot child_error;
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &child_error)) queue.push_back(child);
    }
    g_object_unref(node);
  }
  for (auto* left : queue) g_object_unref(left);
  return result;
}

// An application's process id, asked of the bus once per application object: the library keeps
// one object per connection, and a connection's process never changes. 0 when unknown.
std::int32_t process_id_of(AtspiAccessible* app) {
  static const GQuark key = g_quark_from_static_string("vorsaline-process-id");
  if (gpointer known = g_object_get_qdata(G_OBJECT(app), key)) return static_cast<std::int32_t>(GPOINTER_TO_INT(known));
  ErrorSlot error;
  const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(app, &error));
  if (error.failed() || pid <= 0) return 0;
  g_object_set_qdata(G_OBJECT(app), key, GINT_TO_POINTER(pid));
  return pid;
}

// The focused element in one application's windows, the active window first; with `all_windows`
// the others too (an active state may lag). `failed`: the application did not answer.
AtspiAccessible* focused_in_app(AtspiAccessible* app, bool all_windows, bool* failed = nullptr) {
  ErrorSlot count_error;
  const gint windows = atspi_accessible_get_child_count(app, &count_error);
  if (count_error.failed()) {
    if (failed) *failed = true;
    return nullptr;
  }
  for (int pass = 0; pass < (all_windows ? 2 : 1); ++pass) {
    for (gint w = 0; w < windows; ++w) {
      ErrorSlot window_error;
      AtspiAccessible* window_raw = atspi_accessible_get_child_at_index(app, w, &window_error);
      if (!window_raw) continue;
      Ref<AtspiAccessible> window(window_raw);
      const bool active = has_state(window_raw, ATSPI_STATE_ACTIVE);
      if ((pass == 0) != active) continue;
      if (AtspiAccessible* focused = search_focused(window_raw)) return focused;
    }
  }
  return nullptr;
}

AtspiAccessible* find_focused(std::int32_t pid, LastFound& last) {
  AtspiAccessible* asked = nullptr;
  if (pid != 0 && last.app && last.pid == pid) {
    bool failed = false;
    if (AtspiAccessible* focused = focused_in_app(last.app, true, &failed)) return focused;
    if (failed) last.forget();
    else asked = last.app;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  Ref<AtspiAccessible> d(desktop);
  ErrorSlot error;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  for (gint i = 0; !error.failed() && i < apps; ++i) {
    ErrorSlot app_error;
    AtspiAccessible* app_raw = atspi_accessible_get_child_at_index(desktop, i, &app_error);
    if (!app_raw) continue;
    Ref<AtspiAccessible> app(app_raw);
    if (app_raw == asked || (pid != 0 && process_id_of(app_raw) != pid)) continue;
    if (AtspiAccessible* focused = focused_in_app(app_raw, pid != 0)) {
      if (pid != 0) last.remember(pid, app_raw);
      return focused;
    }
  }
  return nullptr;
}

bool contains(AtspiAccessible* accessible, int x, int y) {
  AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
  if (!component) return false;
  Ref<AtspiComponent> c(component);
  ErrorSlot error;
  return atspi_component_contains(component, x, y, ATSPI_COORD_TYPE_SCREEN, &error) && !error.failed();
}

// The innermost element at the point: each element answers the child there, down to one with none.
AtspiAccessible* innermost_at(AtspiAccessible* window, int x, int y) {
  AtspiAccessible* node = static_cast<AtspiAccessible*>(g_object_ref(window));
  for (int depth = 0; depth < kAncestorCap * 2; ++depth) {
    AtspiComponent* component = atspi_accessible_get_component_iface(node);
    if (!component) break;
    Ref<AtspiComponent> c(component);
    ErrorSlot error;
    AtspiAccessible* child = atspi_component_get_accessible_at_point(component, x, y, ATSPI_COORD_TYPE_SCREEN, &error);
    if (!child || error.failed() || child == node) {
      if (child) g_object_unref(child);
      break;
    }
    g_object_unref(node);
    node = child;
  }
  return node;
}

// The element at the point in a shown window of the application, the active window first.
std::optional<std::string> role_at_point(std::int32_t pid, int x, int y) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return std::nullopt;
  Ref<AtspiAccessible> d(desktop);
  ErrorSlot error;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  for (gint i = 0; !error.failed() && i < apps; ++i) {
    ErrorSlot app_error;
    AtspiAccessible* app_raw = atspi_accessible_get_child_at_index(desktop, i, &app_error);
    if (!app_raw) continue;
    Ref<AtspiAccessible> app(app_raw);
    if (process_id_of(app_raw) != pid) continue;
    ErrorSlot count_error;
    const gint windows = atspi_accessible_get_child_count(app_raw, &count_error);
    for (int pass = 0; pass < 2; ++pass) {
      for (gint w = 0; !count_error.failed() && w < windows; ++w) {
        ErrorSlot window_error;
        AtspiAccessible* window_raw = atspi_accessible_get_child_at_index(app_raw, w, &window_error);
        if (!window_raw) continue;
        Ref<AtspiAccessible> window(window_raw);
        if ((pass == 0) != has_state(window_raw, ATSPI_STATE_ACTIVE)) continue;
        if (!has_state(window_raw, ATSPI_STATE_SHOWING) || !contains(window_raw, x, y)) continue;
        Ref<AtspiAccessible> found(innermost_at(window_raw, x, y));
        ErrorSlot role_error;
        gchar* name = atspi_accessible_get_role_name(found.p, &role_error);
        if (!name) return std::nullopt;
        std::string role(name);
        g_free(name);
        return role;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> role_name_of(AtspiAccessible* a) {
  ErrorSlot error;
  gchar* name = atspi_accessible_get_role_name(a, &error);
  if (!name) return std::nullopt;
  std::string role(name);
  g_free(name);
  return role;
}

std::optional<TextSelection> selection_of(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return std::nullopt;
  Ref<AtspiText> t(text);
  ErrorSlot error;
  const gint caret = atspi_text_get_caret_offset(text, &error);
  if (error.failed() || caret < 0) return std::nullopt;
  const gint count = atspi_text_get_n_selections(text, &error);
  if (!error.failed() && count > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (range) {
      TextSelection s{std::max(0, range->start_offset), std::max(0, range->end_offset)};
      g_free(range);
      if (s.start > s.end) std::swap(s.start, s.end);
      if (!error.failed() && s.end > s.start) return s;
    }
  }
  return TextSelection{caret, caret};
}

std::optional<Rect> extents_of(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  Ref<AtspiComponent> c(component);
  ErrorSlot error;
  auto rect = rect_of(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error));
  if (error.failed()) return std::nullopt;
  return rect;
}

std::optional<Rect> range_extents_of(AtspiAccessible* a, long start, long length) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return std::nullopt;
  Ref<AtspiText> t(text);
  ErrorSlot error;
  std::optional<Rect> rect;
  if (length == 0) {
    rect = rect_of(atspi_text_get_character_extents(text, static_cast<gint>(start), ATSPI_COORD_TYPE_SCREEN, &error));
    if (rect) rect->width = 0;
  } else {
    rect = rect_of(atspi_text_get_range_extents(text, static_cast<gint>(start), static_cast<gint>(start + length),
                                                ATSPI_COORD_TYPE_SCREEN, &error));
  }
  if (error.failed()) return std::nullopt;
  return rect;
}

class AtspiElement final : public AccessibleElement {
 public:
  // The worker is owned by the accessibility object alone; an element that outlives it keeps its
  // reference (the process is shutting down that part anyway).
  AtspiElement(std::weak_ptr<Worker> worker, AtspiAccessible* accessible, std::chrono::milliseconds limit)
      : worker_(std::move(worker)), accessible_(accessible), limit_(limit) {}
  ~AtspiElement() override {
    if (auto worker = worker_.lock()) worker->post_anyway([a = accessible_] { g_object_unref(a); });
  }

  std::optional<std::string> role() override {
    return call<std::string>([a = accessible_] { return role_name_of(a); });
  }

  bool is_password() override {
    return call<bool>([a = accessible_]() -> std::optional<bool> {
             ErrorSlot error;
             return atspi_accessible_get_role(a, &error) == ATSPI_ROLE_PASSWORD_TEXT;
           }).value_or(false);
  }

  std::optional<TextSelection> selection() override {
    return call<TextSelection>([a = accessible_] { return selection_of(a); });
  }

  std::optional<long> character_count() override {
    return call<long>([a = accessible_]() -> std::optional<long> {
      AtspiText* text = atspi_accessible_get_text_iface(a);
      if (!text) return std::nullopt;
      Ref<AtspiText> t(text);
      ErrorSlot error;
      const gint count = atspi_text_get_character_count(text, &error);
      if (error.failed() || count < 0) return std::nullopt;
      return count;
    });
  }

  std::optional<std::string> text(long start, long end, std::size_t max_bytes) override {
    if (start < 0 || end < start) return std::nullopt;
    return call<std::string>([a = accessible_, start, end, max_bytes]() -> std::optional<std::string> {
      AtspiText* text = atspi_accessible_get_text_iface(a);
      if (!text) return std::nullopt;
      Ref<AtspiText> t(text);
      ErrorSlot error;
      gchar* got = atspi_text_get_text(text, static_cast<gint>(start), static_cast<gint>(end), &error);
      if (!got) return std::nullopt;
      std::optional<std::string> out;
      const std::size_t size = std::strlen(got);
      if (!error.failed() && size <= max_bytes && g_utf8_validate(got, static_cast<gssize>(size), nullptr))
        out = std::string(got, size);
      g_free(got);
      return out;
    });
  }

  std::optional<Rect> frame() override {
    return call<Rect>([a = accessible_] { return extents_of(a); });
  }

  std::optional<Rect> range_bounds(long start, long length) override {
    if (start < 0 || length < 0) return std::nullopt;
    return call<Rect>([a = accessible_, start, length] { return range_extents_of(a, start, length); });
  }

  bool set_selection(long start, long end) override {
    if (start < 0 || end < start) return false;
    return call<bool>([a = accessible_, start, end]() -> std::optional<bool> {
             AtspiText* text = atspi_accessible_get_text_iface(a);
             if (!text) return false;
             Ref<AtspiText> t(text);
             ErrorSlot error;
             if (start == end) return atspi_text_set_caret_offset(text, static_cast<gint>(start), &error) && !error.failed();
             const gint count = atspi_text_get_n_selections(text, &error);
             gboolean ok = count > 0 ? atspi_text_set_selection(text, 0, static_cast<gint>(start), static_cast<gint>(end), &error)
                                     : atspi_text_add_selection(text, static_cast<gint>(start), static_cast<gint>(end), &error);
             return ok && !error.failed();
           }).value_or(false);
  }

  bool inside_web_content() override {
    return call<bool>(
               [a = accessible_]() -> std::optional<bool> {
                 ErrorSlot error;
                 AtspiAccessible* node = atspi_accessible_get_parent(a, &error);
                 for (int i = 0; node && i < kAncestorCap; ++i) {
                   Ref<AtspiAccessible> current(node);
                   const AtspiRole role = atspi_accessible_get_role(node, &error);
                   if (role == ATSPI_ROLE_DOCUMENT_WEB) return true;
                   if (role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW) return false;
                   node = atspi_accessible_get_parent(node, &error);
                 }
                 if (node) g_object_unref(node);
                 return false;
               },
               limit_ * kAncestorCap)
        .value_or(false);
  }

  // One job for all the questions, each with the time a call of its own would have: once that is
  // spent the rest go unasked, as the caller has stopped waiting for them.
  ElementFacts facts(const std::function<bool(const Rect&)>& usable) override {
    constexpr int kQuestions = 5;
    return call<ElementFacts>(
               [a = accessible_, usable, limit = limit_]() -> std::optional<ElementFacts> {
                 const auto start = std::chrono::steady_clock::now();
                 int asked = 0;
                 auto in_time = [&] { return std::chrono::steady_clock::now() < start + limit * ++asked; };
                 ElementFacts f;
                 if (in_time()) f.frame = extents_of(a);
                 if (in_time()) f.role = role_name_of(a);
                 if (in_time()) f.selection = selection_of(a);
                 if (f.selection && in_time()) {
                   const long at = std::max(f.selection->start, 0L);
                   f.at_caret = range_extents_of(a, at, 0);
                   if ((!f.at_caret || !usable(*f.at_caret)) && at > 0 && in_time())
                     f.before_caret = range_extents_of(a, at - 1, 1);
                 }
                 return f;
               },
               limit_ * kQuestions)
        .value_or(ElementFacts{});
  }

 private:
  template <class T>
  std::optional<T> call(std::function<std::optional<T>()> fn, std::optional<std::chrono::milliseconds> limit = {}) {
    auto worker = worker_.lock();
    if (!worker) return std::nullopt;
    return worker->call<T>(limit.value_or(limit_), std::move(fn));
  }

  std::weak_ptr<Worker> worker_;
  AtspiAccessible* accessible_;
  std::chrono::milliseconds limit_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  // The overlay's watchers ask several times a second; the bus is asked again at most every
  // kReachableFor, which is as soon as a lost or returning bus matters.
  bool reachable() override {
    std::lock_guard lock(reachable_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (reachable_at_ && now - *reachable_at_ < kReachableFor) return reachable_;
    reachable_ = worker()
                     ->call<bool>(std::chrono::milliseconds(kBusCallLimitMs * 2),
                                  []() -> std::optional<bool> {
                                    AtspiAccessible* desktop = atspi_get_desktop(0);
                                    if (!desktop) return false;
                                    Ref<AtspiAccessible> d(desktop);
                                    ErrorSlot error;
                                    atspi_accessible_get_child_count(desktop, &error);
                                    return !error.failed();
                                  })
                     .value_or(false);
    reachable_at_ = now;
    return reachable_;
  }

  std::shared_ptr<AccessibleElement> focused_element(std::int32_t pid, std::chrono::milliseconds limit) override {
    // A find that comes after the caller gave up is released with the job.
    auto found = worker()->call<std::shared_ptr<AtspiElement>>(
        limit, [self = worker().get(), worker = std::weak_ptr<Worker>(worker()), pid,
                limit]() -> std::optional<std::shared_ptr<AtspiElement>> {
          // The job runs on the worker's thread, which the worker joins before it goes.
          AtspiAccessible* accessible = find_focused(pid, self->last_found());
          if (!accessible) return std::nullopt;
          return std::make_shared<AtspiElement>(worker, accessible, limit);
        });
    if (!found) return nullptr;
    return *found;
  }

  std::optional<std::string> role_at(std::int32_t pid, double x, double y, std::chrono::milliseconds limit) override {
    if (pid == 0 || !(std::abs(x) < 1e6) || !(std::abs(y) < 1e6)) return std::nullopt;
    const int px = static_cast<int>(std::floor(x)), py = static_cast<int>(std::floor(y));
    return worker()->call<std::string>(limit, [pid, px, py] { return role_at_point(pid, px, py); });
  }

 private:
  // Started on first use: a process that never asks never touches the bus.
  const std::shared_ptr<Worker>& worker() {
    std::call_once(started_, [this] { worker_ = std::make_shared<Worker>(); });
    return worker_;
  }

  std::once_flag started_;
  std::shared_ptr<Worker> worker_;
  std::mutex reachable_mutex_;
  std::optional<std::chrono::steady_clock::time_point> reachable_at_;
  bool reachable_ = false;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility() { return std::make_unique<AtspiAccessibility>(); }

}  // namespace vorsaline::platform
