/*
 * Turns key edges, silence notices, drains and cancels into start, stop and cancel calls on the
 * application's actions. CoordinatorCore changes its state first and returns effects;
 * CoordinatorRunner then runs them against the environment and reports the outcome of a start back
 * through start_returned. TranscriptionCoordinator owns the thread that does both, waiting for the
 * next message or for the deadline of a held-back release, whichever comes first. Sending threads
 * touch the inbox and not the state, so the state needs no lock; the press timeline, shared with
 * the actions, has its own mutex.
 */
#include "src/transcription_coordinator.h"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "src/base/logging.h"

namespace vorsaline::transcription_coordinator {

namespace {

// Takes nanoseconds and keeps one decimal: 1,500,000 ns prints as "1.5ms".
std::string ms_text(Duration d) {
  return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Merges the call operators of several lambdas so that std::visit picks one by message type; a
// message type that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's arguments by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Null unless a take is recording. The pointer aims into the variant, so it dangles as soon as
// state_.take is assigned another alternative.
TakeRecording* recording(TakeState& take) { return std::get_if<TakeRecording>(&take); }
const TakeRecording* recording(const TakeState& take) { return std::get_if<TakeRecording>(&take); }

}  // namespace

// An edge 200 ms before the monotonic now becomes the wall time 200 ms before the wall now. The
// UTC offset is looked up for that earlier moment, so an edge just before a daylight-saving change
// keeps the offset it was made in.
LocalDateTime local_time_of(const Clock& clock, Instant edge) {
  const auto wall = clock.wall_now() - std::chrono::duration_cast<Clock::Wall::duration>(clock.now() - edge);
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&secs, &local);
  return LocalDateTime{wall, static_cast<std::int32_t>(local.tm_gmtoff)};
}

// ---- decisions ----

std::optional<Instant> CoordinatorCore::pending_deadline() const {
  if (!state_.pending_release) return std::nullopt;
  return state_.pending_release->deadline;
}

bool CoordinatorCore::latched() const {
  const auto* take = recording(state_.take);
  return take && take->pressed_at && take->latched;
}

std::vector<CoordinatorEffect> CoordinatorCore::handle(const CoordinatorMessage& message, Instant now) {
  std::vector<CoordinatorEffect> effects;
  auto add = [&](std::optional<CoordinatorEffect> e) {
    if (e) effects.push_back(std::move(*e));
  };
  std::visit(Overloaded{
                 [&](const Input& in) { effects = handle_input(in); },
                 [&](const Cancel&) {
                   // A cancel also forgets the waiting release and the remembered press, so
                   // neither can act on a later take. A busy state stays busy: its pipeline still
                   // has to report that it drained.
                   state_.pending_release.reset();
                   state_.remembered_press.reset();
                   if (recording(state_.take)) state_.take = TakeIdle{};
                 },
                 [&](const PipelineDrained&) { add(handle_drained()); },
                 [&](const Silence& s) { add(handle_silence(s, now)); },
                 [&](const PartOfShortcut& p) { add(handle_part_of_shortcut(p)); },
             },
             message);
  return effects;
}

std::vector<CoordinatorEffect> CoordinatorCore::handle_input(const Input& in) {
  std::vector<CoordinatorEffect> effects;
  // Edges queued behind a slow start are judged by their own times.
  if (state_.pending_release && state_.pending_release->deadline <= in.at) {
    // A release at 1000 ms has its deadline at 1050. A press stamped 1060 settles that release
    // first, so a resulting Stop precedes the press's own effect; a press stamped 1040 leaves it
    // pending for the bounce check below.
    if (auto e = resolve_pending_release()) effects.push_back(std::move(*e));
  }
  const std::string& b = in.binding_id;

  // The binding whose release matters now: the one recording or, while busy, the one whose press
  // is remembered. Releases of other bindings must not be held back.
  const std::string* active = nullptr;
  if (const auto* take = recording(state_.take)) active = &take->binding_id;
  else if (std::holds_alternative<TakeBusy>(state_.take) && state_.remembered_press)
    active = &state_.remembered_press->binding_id;

  const bool take_latched = recording(state_.take) && recording(state_.take)->latched;
  const bool remembered_latched = state_.remembered_press && state_.remembered_press->latched;
  const bool toggle = in.activation == ShortcutActivation::toggle;

  // Hold logic applies while nothing is locked on. For toggles and locked-on takes a release means
  // nothing and is dropped, while a press goes on to the checks below.
  if (!toggle && !take_latched && !remembered_latched) {
    auto& pending = state_.pending_release;
    if (in.pressed && pending && pending->binding_id == b) {
      // A bounce: the take goes on as if neither edge happened.
      pending.reset();
      return effects;
    }
    if (!in.pressed && active && *active == b && !pending) {
      const Duration threshold =
          in.activation == ShortcutActivation::push_to_talk ? Duration::zero() : in.hold_threshold;
      // Nothing stops yet; the take goes on until the deadline passes or a later input settles it.
      // The real release time is kept beside the deadline, so the 50 ms hold-back does not
      // lengthen the measured hold. A zero threshold makes push-to-talk stop on release however
      // short the press.
      pending = PendingRelease{b, in.shortcut, in.at + kReleaseHoldBack, in.at, threshold};
      return effects;
    }
  } else if (!in.pressed) {
    return effects;
  }

  if (in.pressed && !in.programmatic) {
    // start_returned sets mic_ready_at. If a start returned at 1400 ms, a press stamped 1200 was
    // queued while it ran and is dropped, since it would otherwise stop a locked-on take the
    // moment it began. Programmatic presses skip this check and the debounce.
    if (const auto* take = recording(state_.take);
        take && take->binding_id == b && take->mic_ready_at && in.at < *take->mic_ready_at) {
      log::debug(kTarget, "Ignoring press for '{}': made {} before the microphone was ready", b,
                 ms_text(*take->mic_ready_at - in.at));
      return effects;
    }
    // The last press time is shared by all bindings, and a dropped press does not move it: after a
    // press at 1000 ms, one at 1020 is dropped and one at 1030 is accepted. A press stamped
    // earlier than the last one is dropped too.
    if (state_.last_press_at && (in.at < *state_.last_press_at || in.at - *state_.last_press_at < kDebounce)) {
      log::debug(kTarget, "Debounced press for '{}'", b);
      return effects;
    }
    state_.last_press_at = in.at;
  }

  if (std::holds_alternative<TakeIdle>(state_.take)) {
    if (!in.pressed) return effects;
    // A toggle take is locked on from the outset; any other waits for its release to decide. The
    // state says recording before the Start has run, and start_returned takes it back if recording
    // did not begin.
    state_.take = TakeRecording{b, in.shortcut, in.at, toggle, std::nullopt, std::nullopt};
    effects.push_back({CoordinatorEffect::Kind::Start, b, in.shortcut, in.at});
    return effects;
  }

  if (auto* take = recording(state_.take)) {
    if (take->binding_id != b) {
      if (in.pressed) log::debug(kTarget, "Ignoring press for '{}': another binding is recording", b);
      return effects;
    }
    if (in.pressed) {
      if (take->latched || toggle) {
        // Copied before the next line, which destroys the take that the pointer refers to. The
        // Stop carries the shortcut that started the take, not that of the press ending it.
        std::string shortcut = take->shortcut;
        state_.take = TakeBusy{};
        effects.push_back({CoordinatorEffect::Kind::Stop, b, std::move(shortcut), in.at});
      } else {
        log::debug(kTarget, "Ignoring press for '{}': key is held", b);
      }
      return effects;
    }
    const Duration threshold =
        in.activation == ShortcutActivation::hold_or_toggle ? in.hold_threshold : Duration::zero();
    if (auto e = release_rule(*take, in.at, threshold)) effects.push_back(std::move(*e));
    return effects;
  }

  // Busy.
  auto& remembered = state_.remembered_press;
  // There is room for one remembered press. Until it is forgotten or started, input from another
  // binding is ignored and does not replace it.
  if (remembered && remembered->binding_id != b) {
    log::debug(kTarget, "Ignoring input for '{}': '{}' is already pending", b, remembered->binding_id);
  } else if (remembered) {
    // The second press would have stopped the take, so here it cancels the start that is still to
    // come. A remembered press that is neither locked on nor met by a toggle counts as a key still
    // held.
    if (in.pressed && (remembered->latched || toggle)) {
      remembered.reset();
      log::debug(kTarget, "Forgetting remembered press for '{}'", b);
    } else {
      log::debug(kTarget, "Ignoring input for '{}': pipeline busy", b);
    }
  } else if (in.pressed) {
    remembered = RememberedPress{b, in.shortcut, in.at, toggle};
    log::debug(kTarget, "Remembering press for '{}': pipeline busy", b);
  } else {
    log::debug(kTarget, "Ignoring input for '{}': pipeline busy", b);
  }
  return effects;
}

// Tells a tap from a hold. With a 300 ms threshold, a press at 1000 released at 1200 was held 200
// ms and locks the take on, with no effect returned; released at 1300 it was held 300 ms, which is
// not below the threshold, so the take stops.
std::optional<CoordinatorEffect> CoordinatorCore::release_rule(TakeRecording& take, Instant released_at,
                                                               Duration threshold) {
  if (take.pressed_at) {
    // Clamped so that a release stamped before the press counts as a hold of zero; with a zero
    // threshold it then still stops the take instead of locking it on.
    const Duration held = std::max(Duration::zero(), Duration(released_at - *take.pressed_at));
    if (held < threshold) {
      take.latched = true;
      log::debug(kTarget, "Tap ({}) for '{}': recording locked on until the next press", ms_text(held),
                 take.binding_id);
      return std::nullopt;
    }
  }
  // Built before the state changes, because take refers into state_.take and is gone after the
  // assignment.
  CoordinatorEffect stop{CoordinatorEffect::Kind::Stop, take.binding_id, take.shortcut, released_at};
  state_.take = TakeBusy{};
  return stop;
}

std::optional<CoordinatorEffect> CoordinatorCore::resolve_pending_release() {
  if (!state_.pending_release) return std::nullopt;
  // Taken out and cleared before anything is decided, whichever branch follows. A passed deadline
  // left in place would keep the thread loop coming back here without reading messages.
  const PendingRelease p = std::move(*state_.pending_release);
  state_.pending_release.reset();
  auto& remembered = state_.remembered_press;
  // The press being released has not started a take yet. With a 300 ms threshold, a 500 ms hold is
  // over before the pipeline was free, so it is forgotten; a 100 ms tap is marked as locked on and
  // starts a take at the drain.
  if (std::holds_alternative<TakeBusy>(state_.take) && remembered && remembered->binding_id == p.binding_id) {
    const Duration held = p.released_at - remembered->pressed_at;
    if (held >= p.threshold) {
      log::debug(kTarget, "Forgetting remembered press for '{}': released after a {} hold while busy",
                 p.binding_id, ms_text(held));
      remembered.reset();
    } else {
      remembered->latched = true;
      log::debug(kTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                 ms_text(held), p.binding_id);
    }
    return std::nullopt;
  }
  if (auto* take = recording(state_.take); take && take->binding_id == p.binding_id)
    return release_rule(*take, p.released_at, p.threshold);
  return std::nullopt;
}

std::optional<CoordinatorEffect> CoordinatorCore::handle_drained() {
  state_.take = TakeIdle{};
  if (!state_.remembered_press) return std::nullopt;
  RememberedPress press = std::move(*state_.remembered_press);
  state_.remembered_press.reset();
  log::debug(kTarget, "Pipeline drained; starting remembered press for '{}'", press.binding_id);
  // Keeps the original press time, so a release still to come is measured from the real press. A
  // release already pending survives the drain and is then judged against this new take.
  state_.take = TakeRecording{press.binding_id, press.shortcut, press.pressed_at, press.latched, std::nullopt,
                              std::nullopt};
  return CoordinatorEffect{CoordinatorEffect::Kind::Start, press.binding_id, press.shortcut, press.pressed_at};
}

std::optional<CoordinatorEffect> CoordinatorCore::handle_silence(const Silence& s, Instant now) {
  auto* take = recording(state_.take);
  if (!take) {
    log::debug(kTarget, "Ignoring silence stop for take {}: not recording", s.take);
    return std::nullopt;
  }
  // A notice can arrive after its take ended and another began, so the numbers must match. A take
  // whose number is not known yet is not stopped by silence.
  if (!take->take_number || *take->take_number != s.take) {
    log::debug(kTarget, "Ignoring silence stop for take {}: not the take recording", s.take);
    return std::nullopt;
  }
  // While the key is held, its release decides the end, so a pause in speech does not cut the take
  // short.
  if (!take->latched) {
    log::debug(kTarget, "Ignoring silence stop for take {}: the key is held", s.take);
    return std::nullopt;
  }
  CoordinatorEffect stop{CoordinatorEffect::Kind::Stop, take->binding_id, take->shortcut, now};
  state_.take = TakeBusy{};
  log::debug(kTarget, "Silence after speech ended take {}", s.take);
  return stop;
}

std::optional<CoordinatorEffect> CoordinatorCore::handle_part_of_shortcut(const PartOfShortcut& p) {
  state_.pending_release.reset();
  auto& remembered = state_.remembered_press;
  // This press is still waiting for the pipeline, so nothing has started and there is nothing to
  // cancel; forgetting it is enough. One already locked on by a tap is kept.
  if (remembered && remembered->binding_id == p.binding_id && !remembered->latched) {
    remembered.reset();
    return std::nullopt;
  }
  auto* take = recording(state_.take);
  if (take && take->binding_id == p.binding_id && !take->latched && !(remembered && remembered->latched)) {
    // Idle is set before the effect runs, so the Cancel message that the application's cancel
    // routine sends back finds no recording of this take to end.
    state_.take = TakeIdle{};
    log::debug(kTarget, "Discarding '{}': the press was part of a shortcut", p.binding_id);
    return CoordinatorEffect{CoordinatorEffect::Kind::CancelOperation, p.binding_id, {}, {}};
  }
  return std::nullopt;
}

// Ignored unless the same binding is still recording. A start that did not begin recording returns
// to idle, so the next press starts afresh instead of being taken for a stop. Take number 0 means
// unknown and is not stored.
void CoordinatorCore::start_returned(const std::string& binding_id, bool recording_began, Instant returned_at,
                                     std::uint64_t take_number) {
  auto* take = recording(state_.take);
  if (!take || take->binding_id != binding_id) return;
  if (!recording_began) {
    state_.take = TakeIdle{};
    return;
  }
  take->mic_ready_at = returned_at;
  if (take_number != 0) take->take_number = take_number;
}

// ---- running ----

template <typename F>
void CoordinatorRunner::guarded(F&& body) {
  // An exception leaving the thread's function would end the whole process, so both kinds are
  // caught here. The reset drops the pending release, the remembered press and the last press time
  // along with the take.
  try {
    body();
  } catch (const std::exception& e) {
    // The dictation key must keep working: forget the take and go on with the next message.
    log::error(kTarget, "Transcription coordinator panicked: {}", e.what());
    core_.reset();
  } catch (...) {
    log::error(kTarget, "Transcription coordinator panicked: {}", "unknown exception");
    core_.reset();
  }
}

void CoordinatorRunner::handle(const CoordinatorMessage& message) {
  guarded([&] {
    // Sampled before the message and compared after its effects have run. A toggle start that
    // failed has gone back to idle by then and is not announced as hands-free.
    const bool was_latched = core_.latched();
    run_effects(core_.handle(message, clock_.now()));
    announce_hands_free(was_latched);
  });
}

void CoordinatorRunner::pending_deadline_passed() {
  guarded([&] {
    const bool was_latched = core_.latched();
    if (auto e = core_.resolve_pending_release()) run_effect(*e);
    announce_hands_free(was_latched);
  });
}

void CoordinatorRunner::announce_hands_free(bool was_latched) {
  if (!was_latched && core_.latched() && env_.overlay_enabled()) env_.post_hands_free();
}

void CoordinatorRunner::run_effects(const std::vector<CoordinatorEffect>& effects) {
  for (const auto& e : effects) run_effect(e);
}

void CoordinatorRunner::run_effect(const CoordinatorEffect& effect) {
  using Kind = CoordinatorEffect::Kind;
  // Returns before the timeline is touched: a discard has no edge time to record.
  if (effect.kind == Kind::CancelOperation) {
    env_.cancel_current_operation();
    return;
  }
  {
    SharedPressTimeline& shared = env_.press_timeline();
    // The lock ends with this block, before the action is called. The action shares this timeline,
    // and locking the mutex again on the same thread would deadlock.
    std::lock_guard lock(shared.mutex);
    auto& slot = effect.kind == Kind::Start ? shared.timeline.start_edge : shared.timeline.stop_edge;
    slot = local_time_of(clock_, effect.at);
  }
  shortcut::ShortcutAction* action = env_.action(effect.binding_id);
  if (effect.kind == Kind::Stop) {
    if (!action) log::warn(kTarget, "No action in ACTION_MAP for '{}'", effect.binding_id);
    else action->stop(env_.app(), effect.binding_id, effect.shortcut);
    return;
  }
  Duration took{};
  if (!action) {
    log::warn(kTarget, "No action in ACTION_MAP for '{}'", effect.binding_id);
  } else {
    const Instant began = clock_.now();
    action->start(env_.app(), effect.binding_id, effect.shortcut);
    took = clock_.now() - began;
  }
  // Presses stamped before this moment were made while the start was running; handle_input
  // compares them with it. It is read even when there is no action, so that start_returned can
  // still settle the state.
  const Instant returned_at = clock_.now();
  const bool recording_began = env_.is_recording();
  if (!recording_began) log::debug(kTarget, "Start for '{}' did not begin recording; staying idle", effect.binding_id);
  if (took > kSlowStart)
    log::warn(kTarget, "Start for '{}' took {}; key edges queued meanwhile keep their own times", effect.binding_id,
              ms_text(took));
  core_.start_returned(effect.binding_id, recording_began, returned_at, recording_began ? env_.current_take() : 0);
}

// ---- the managed coordinator ----

std::unique_ptr<TranscriptionCoordinator> TranscriptionCoordinator::start(CoordinatorEnv& env, const Clock& clock) {
  // The thread's lambda holds its own share of the inbox, while env and clock are captured by
  // reference.
  auto inbox = std::make_shared<Inbox>();
  std::unique_ptr<TranscriptionCoordinator> c(new TranscriptionCoordinator(inbox, clock));
  c->thread_ = spawn_named_thread("vorsaline-coord", std::string(kTarget),
                                  [inbox, &env, &clock] { run(inbox, env, clock); });
  return c;
}

void TranscriptionCoordinator::shutdown() {
  // Closing comes first, because the thread leaves its loop on a closed channel and the join would
  // otherwise wait for good. A repeated call, as from the destructor, finds the thread no longer
  // joinable and skips the join.
  inbox_->close();
  if (thread_.joinable()) thread_.join();
}

void TranscriptionCoordinator::run(std::shared_ptr<Inbox> inbox, CoordinatorEnv& env, const Clock& clock) {
  CoordinatorRunner runner(env, clock);
  for (;;) {
    std::optional<CoordinatorMessage> message;
    if (auto deadline = runner.pending_deadline()) {
      const Instant now = clock.now();
      // Settling the release clears its deadline, so going back to the loop head moves on to the
      // next message.
      if (*deadline <= now) {
        runner.pending_deadline_passed();
        continue;
      }
      // Waits no longer than the release has left: with a deadline at 1050 ms and now at 1010, 40
      // ms. An empty result means either a timeout or a closed channel, hence the check below;
      // when closed, the loop ends without settling the release.
      message = inbox->receive_for(*deadline - now);
      if (!message) {
        if (inbox->closed()) break;
        // Timed out: the loop head finds the deadline passed (or, on a clock that has not moved
        // yet, waits again).
        continue;
      }
    } else {
      message = inbox->receive();
      if (!message) break;
    }
    runner.handle(*message);
  }
  log::debug(kTarget, "Transcription coordinator exited");
}

void TranscriptionCoordinator::send_or_warn(CoordinatorMessage message) {
  if (!inbox_->send(std::move(message))) log::warn(kTarget, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::send_input(shortcut::ShortcutInput input) {
  // The two parts add up: 0 s and 300,000,000 ns give 300 ms.
  const Duration threshold =
      std::chrono::seconds(input.hold_threshold.seconds) + std::chrono::nanoseconds(input.hold_threshold.nanoseconds);
  send_or_warn(Input{std::move(input.binding_id), std::move(input.shortcut), threshold, input.pressed,
                     input.programmatic, input.activation, clock_.now()});
}

// Hands a closed channel back to the caller as false, where send_input logs a warning itself.
bool TranscriptionCoordinator::send_discard(std::string binding_id) {
  return inbox_->send(PartOfShortcut{std::move(binding_id)});
}

void TranscriptionCoordinator::notify_silence(std::uint64_t take) { send_or_warn(Silence{take}); }

void TranscriptionCoordinator::notify_pipeline_drained() { send_or_warn(PipelineDrained{}); }

bool TranscriptionCoordinator::send_cancel(bool was_recording) { return inbox_->send(Cancel{was_recording}); }

}  // namespace vorsaline::transcription_coordinator
