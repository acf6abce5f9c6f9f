/*
 * Streams a take to the native engine while it is being recorded and emits the growing text as
 * preview events. start_stream opens a channel and a worker thread; feed_live_stream queues copies
 * of the samples, and the worker borrows the engine, feeds the stream and answers a Finish with
 * the transcript or with a fallback to batch. stream_owner_ and engine_holder_ carry the worker's
 * id, with 0 for free, so one worker at a time streams. The engine goes back before an answer is
 * sent or the channel is drained, so that a batch run can have it.
 */
#include "src/managers/transcription/live_stream.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/log_target.h"
#include "src/qos.h"
#include "transcribe.h"

namespace vorsaline::managers {

namespace detail {
// Shared by the two halves of a reply. The mutex guards the reply, and done is set once the
// outcome is final; done with an empty reply means that the sender went away without answering.
// The clock is not owned and must outlive the halves that use it.
struct ReplyState {
  const Clock* clock = nullptr;
  std::mutex mutex;
  std::optional<LiveStreamReply> reply;
  std::atomic<bool> done{false};
};
}  // namespace detail

namespace {

constexpr auto kPerformanceEvery = std::chrono::seconds(5);

StreamFigures figures_of(const stenari::StreamUpdate& u) {
  return {u.stable_changed, u.tail_changed, u.revision, u.audio_ms, u.committed_ms, u.lag_ms};
}

// Owns the stream but only refers to the session, so it must be destroyed before the engine that
// holds the session is moved or given back.
class NativeStream final : public EngineStream {
 public:
  NativeStream(stenari::Stream stream, const stenari::Session& session)
      : stream_(std::move(stream)), session_(session) {}
  Result<StreamFigures> feed(std::span<const float> samples) override {
    auto update = stream_.feed(samples);
    if (!update) return fail(update.error().message);
    return figures_of(*update);
  }
  StreamTexts text() override {
    auto t = stream_.text();
    return {std::move(t.text), std::move(t.stable), std::move(t.tail)};
  }
  Result<StreamFigures> finalize() override {
    auto update = stream_.finalize();
    if (!update) return fail(update.error().message);
    return figures_of(*update);
  }
  void reset() override { stream_.reset(); }
  // The worker holds the engine outright, so nothing else runs on the session meanwhile.
  std::optional<std::string> detected_language() override {
    // A null pointer means that no language was reported and must not reach the string conversion.
    const char* language = transcribe_detected_language(session_.handle());
    if (language == nullptr) return std::nullopt;
    return stenari::lenient_string(language);
  }

 private:
  stenari::Stream stream_;
  const stenari::Session& session_;
};

class NativeModel final : public StreamableModel {
 public:
  explicit NativeModel(StenariEngine& engine) : engine_(engine) {}
  std::string architecture() const override { return engine_.model.architecture(); }
  std::string variant() const override { return engine_.model.variant(); }
  std::string backend() const override { return engine_.model.backend(); }
  stenari::Capabilities capabilities() const override { return engine_.model.capabilities(); }
  Result<std::unique_ptr<EngineStream>> begin(const stenari::RunParams& params) override {
    auto stream = stenari::Stream::begin(engine_.session, params);
    if (!stream) return fail(stream.error().message);
    return std::unique_ptr<EngineStream>(std::make_unique<NativeStream>(std::move(*stream), engine_.session));
  }

 private:
  StenariEngine& engine_;
};

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: a two-byte
// letter has one lead byte and counts as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Until every sender is gone: samples are dropped, a finish is answered with batch at once.
void drain(LiveStreamReceiver& receiver) {
  while (auto message = receiver.receive()) {
    if (auto* finish = std::get_if<LiveStreamMessage::Finish>(&message->message))
      finish->reply.send(LiveStreamReply{LiveStreamReply::Fallback{}});
  }
}

// What the worker counts for its log lines.
struct StreamCounters {
  std::uint64_t frames_fed = 0;
  std::uint64_t samples_fed = 0;
  std::uint64_t updates_emitted = 0;
  std::chrono::nanoseconds compute{0};
  StreamFigures last;

  double streamed_seconds() const { return static_cast<double>(samples_fed) / 16000.0; }
  // Seconds of audio per second of compute: 10 s of audio in 2 s gives 5.0, and above 1 the model
  // keeps up. Before any compute is measured it is 0, which avoids the division by zero.
  double real_time_factor() const {
    const double compute_seconds = seconds_of(compute);
    return compute_seconds > 0 ? streamed_seconds() / compute_seconds : 0.0;
  }
};

}  // namespace

// The reply held so far is closed first, so its receiver is not left waiting. Without the
// self-assignment test the sender would close its own reply.
LiveStreamReplySender& LiveStreamReplySender::operator=(LiveStreamReplySender&& other) noexcept {
  if (this != &other) {
    finish(std::nullopt);
    state_ = std::move(other.state_);
  }
  return *this;
}

// A sender dropped without an answer makes its receiver see closed; after a send the state is gone
// and this does nothing.
LiveStreamReplySender::~LiveStreamReplySender() { finish(std::nullopt); }

void LiveStreamReplySender::send(LiveStreamReply reply) { finish(std::move(reply)); }

// Gives the outcome at most once, since the state is let go at the end and a later call returns at
// once. The order matters: the reply is stored, then done is set, then the waiter is woken. A
// waiter that sees done must find the reply in place, and one that is woken must find done set.
void LiveStreamReplySender::finish(std::optional<LiveStreamReply> reply) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
  }
  state_->done.store(true);
  state_->clock->wake();
  state_.reset();
}

LiveStreamReplyReceiver::Outcome LiveStreamReplyReceiver::wait_until(Clock::Monotonic deadline) {
  if (!state_->done.load()) state_->clock->sleep_until_unless(deadline, state_->done);
  // The flag is read again after the sleep, so an answer that arrives right at the deadline still
  // counts as received.
  if (!state_->done.load()) return Outcome::timed_out;
  std::lock_guard lock(state_->mutex);
  return state_->reply ? Outcome::received : Outcome::closed;
}

// Call it once, and only after wait_until returned received: the optional is dereferenced without
// a test, and the reply is cleared here.
LiveStreamReply LiveStreamReplyReceiver::take() {
  std::lock_guard lock(state_->mutex);
  LiveStreamReply reply = std::move(*state_->reply);
  state_->reply.reset();
  return reply;
}

std::pair<LiveStreamReplySender, LiveStreamReplyReceiver> make_live_stream_reply(const Clock& clock) {
  auto state = std::make_shared<detail::ReplyState>();
  state->clock = &clock;
  return {LiveStreamReplySender(state), LiveStreamReplyReceiver(state)};
}

// Held through a shared_ptr, so the channel closes when the last owner goes. That ends the
// worker's receive loop even when neither Finish nor Cancel was sent.
struct LiveStreamSender::Link {
  std::shared_ptr<Channel<LiveStreamMessage>> channel;
  ~Link() { channel->close(); }
};

bool LiveStreamSender::send(LiveStreamMessage message) const { return link_->channel->send(std::move(message)); }

LiveStreamReceiver::~LiveStreamReceiver() {
  if (channel_) channel_->close();
}

std::optional<LiveStreamMessage> LiveStreamReceiver::receive() { return channel_->receive(); }

std::pair<LiveStreamSender, LiveStreamReceiver> make_live_stream_channel() {
  auto channel = std::make_shared<Channel<LiveStreamMessage>>();
  auto link = std::make_shared<LiveStreamSender::Link>();
  // The channel must be set before the link can be destroyed, because its destructor uses the
  // pointer untested.
  link->channel = channel;
  return {LiveStreamSender(std::move(link)), LiveStreamReceiver(std::move(channel))};
}

// The flag turns calls away without locking while no stream is active. The sender is tested again
// under the lock, since take or clear may have emptied it in between. The samples are copied
// because the span belongs to the caller, and a failed send just loses the chunk.
void LiveStreamHandle::feed_live_stream(std::span<const float> samples) {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (sender_)
    (void)sender_->send(LiveStreamMessage{LiveStreamMessage::Samples{std::vector<float>(samples.begin(), samples.end())}});
}

void LiveStreamHandle::install(LiveStreamSender sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
  // Raised last, so that a feeder that sees the flag also finds the sender.
  active_.store(true, std::memory_order_release);
}

std::optional<LiveStreamSender> LiveStreamHandle::take() {
  // Lowered before locking, so new feeds turn back early; one that is already past the flag either
  // sends first or finds no sender.
  active_.store(false, std::memory_order_release);
  std::lock_guard lock(mutex_);
  return std::exchange(sender_, std::nullopt);
}

void LiveStreamHandle::clear() {
  active_.store(false, std::memory_order_release);
  // Declared before the lock, so it is destroyed after the unlock: dropping the last sender closes
  // the channel, and that happens outside the mutex.
  std::optional<LiveStreamSender> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(sender_, std::nullopt);
}

// The returned model refers to the engine and does not own it, so the engine must stay where it is
// for as long as the model is used.
std::unique_ptr<StreamableModel> native_streamable_model(StenariEngine& engine) {
  return std::make_unique<NativeModel>(engine);
}

Json to_json(const StreamTextEvent& event) { return Json{{"committed", event.committed}, {"tentative", event.tentative}}; }

void TranscriptionManager::start_stream() {
  if (live_stream_->active() || stream_owner_.load() != 0) {
    log::warn(kTranscriptionTarget, "start_stream called while a stream worker is already active");
    return;
  }
  const std::uint64_t id = stream_worker_ids_.fetch_add(1);
  std::uint64_t none = 0;
  // The test above is only a quick exit; this exchange decides. Of two callers that both saw 0,
  // one sets its id and the other returns.
  if (!stream_owner_.compare_exchange_strong(none, id)) {
    log::warn(kTranscriptionTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [sender, receiver] = make_live_stream_channel();
  // Installed before the thread exists, so samples fed while the worker is still waiting for the
  // engine queue up in the channel.
  live_stream_->install(std::move(sender));
  live_stream_running_.store(false);
  std::lock_guard lock(stream_thread_mutex_);
  // The worker before has released its ids, which is the last thing it does.
  if (stream_thread_.joinable()) stream_thread_.join();
  stream_thread_ = std::thread([this, receiver = std::move(receiver), id]() mutable {
    // An exception that left the thread function would end the whole program, so it stops here;
    // the worker's locals have already been unwound and have released what they held.
    try {
      live_stream_worker(std::move(receiver), id);
    } catch (const std::exception& e) {
      log::error(kTranscriptionTarget, "Live preview worker stopped: {}", e.what());
    }
  });
}

std::optional<LiveStreamSender> TranscriptionManager::take_live_stream() { return live_stream_->take(); }

// The sender is taken out first, so later samples are turned away; the worker then resets the
// stream and gives no answer.
void TranscriptionManager::stop_live_stream() {
  if (auto sender = take_live_stream()) (void)sender->send(LiveStreamMessage{LiveStreamMessage::Cancel{}});
}

void TranscriptionManager::live_stream_worker(LiveStreamReceiver receiver, std::uint64_t id) {
  // Whichever way the worker ends, it lets go of its ids and the priority, so the next take can
  // stream again and the thread runs as it did.
  struct Release {
    // This is the first local of the worker and so the last one destroyed: the stream is gone and
    // the engine is back before the ids become free.
    TranscriptionManager& manager;
    std::uint64_t id;
    qos::QosGuard priority;
    ~Release() {
      if (manager.stream_owner_.load() == id) manager.live_stream_running_.store(false);
      std::uint64_t held = id;
      // The exchange clears an id only where it is still this worker's own, so a newer holder is
      // left alone.
      manager.engine_holder_.compare_exchange_strong(held, 0);
      std::uint64_t owned = id;
      manager.stream_owner_.compare_exchange_strong(owned, 0);
      qos::restore(priority, manager.env_.thread_priority);
    }
  } release{*this, id, qos::raise_to_user_initiated(env_.thread_priority)};

  std::uint64_t free_holder = 0;
  if (!engine_holder_.compare_exchange_strong(free_holder, id)) {
    log::warn(kTranscriptionTarget, "Live preview: another worker already holds the transcription engine");
    // The handle's sender is dropped before draining; otherwise it would keep the channel open,
    // and drain would not return until someone took it. A take that already has the sender gets
    // its Fallback from drain.
    live_stream_->clear();
    drain(receiver);
    return;
  }
  // A load in progress is waited for; an engine another run holds is not: the take is better
  // served by batch than by a stream that begins late.
  auto taken = take_engine(WhenHeld::fail);
  if (!taken) {
    log::info(kTranscriptionTarget,
              "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch transcription",
              get_current_model().value_or(""));
    live_stream_->clear();
    drain(receiver);
    return;
  }
  // The engine goes back (or is dropped, when the model changed meanwhile) on every path.
  struct Borrowed {
    TranscriptionManager& manager;
    std::optional<CheckedOutEngine> engine;
    // Can be called more than once. The reset is needed because a moved-from optional still counts
    // as filled, and the destructor would return the engine a second time.
    void give_back() {
      if (!engine) return;
      manager.return_engine(std::move(*engine));
      engine.reset();
    }
    ~Borrowed() { give_back(); }
  } borrowed{*this, std::move(*taken)};
  const std::string model_id = borrowed.engine->model_id;

  auto* native = std::get_if<StenariEngine>(&borrowed.engine->engine.engine());
  if (!native) {
    log::info(kTranscriptionTarget, "Live preview: model '{}' is not a stenari model; streaming is unavailable, using batch transcription",
              model_id);
    // Given back before drain, which lasts as long as a take holds the sender; that take may need
    // the engine for its batch run.
    borrowed.give_back();
    live_stream_->clear();
    drain(receiver);
    return;
  }
  // The hook in env_ replaces the native model when it is set. The native one points into the
  // borrowed engine, so it must not be used after give_back.
  std::unique_ptr<StreamableModel> model = env_.open_stream ? env_.open_stream(*native) : native_streamable_model(*native);
  const stenari::Capabilities caps = model->capabilities();
  log::info(kTranscriptionTarget,
            "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
            model_id, model->architecture(), model->variant(), caps.streaming, caps.translate, debug_text(caps.languages));
  if (!caps.streaming) {
    borrowed.give_back();
    live_stream_->clear();
    drain(receiver);
    return;
  }

  // The run a batch pass on this model would make.
  const auto settings = env_.get_settings();
  const std::string intent = model_language_intent(language_intent(settings), *model_manager_, model_id);
  const RunLanguages langs = select_run_languages(settings.translate_to_english, intent, caps.languages, caps.translate);
  stenari::RunParams params;
  params.task = langs.translate ? 1 : 0;
  params.language = langs.source;
  params.target_language = langs.target;
  // The source passed to the run stands in the place of a detected language. With intent "zh-Hans"
  // and source "zh" this gives user_selected("zh"). With no source and several model languages it
  // is Unknown, and the Finish branch then asks the stream.
  const text::LanguageSource evidence = output_language_evidence(langs.target == "en", intent, langs.source, caps.languages);

  auto begun = model->begin(params);
  if (!begun) {
    log::error(kTranscriptionTarget, "Failed to begin stream: {}", begun.error());
    borrowed.give_back();
    // The handle stays, so the take's finish is answered with batch.
    drain(receiver);
    return;
  }
  std::unique_ptr<EngineStream> stream = std::move(*begun);
  // Raised only once the stream has really begun; the exits above leave it false.
  live_stream_running_.store(true, std::memory_order_release);
  touch();
  log::info(kTranscriptionTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id, model->backend());

  const Clock& clock = *env_.clock;
  StreamCounters counters;
  Clock::Monotonic performance_at = clock.now();
  // The answer and its sender are kept beyond the loop, so that they can be used after the engine
  // is back.
  std::optional<LiveStreamReplySender> reply_to;
  std::optional<LiveStreamReply> reply;
  // Ends at a Finish or a Cancel, or when the last sender is gone; in the last two cases nobody is
  // answered.
  while (auto message = receiver.receive()) {
    if (auto* chunk = std::get_if<LiveStreamMessage::Samples>(&message->message)) {
      touch();
      ++counters.frames_fed;
      counters.samples_fed += chunk->samples.size();
      // Only the feed is timed; fetching the text and emitting the event do not count as model
      // compute.
      const auto fed_at = clock.now();
      auto update = stream->feed(chunk->samples);
      counters.compute += clock.now() - fed_at;
      // A failed chunk does not end the stream: no event is sent, the figures of the last good
      // update stay, and the next message is taken.
      if (!update) {
        log::warn(kTranscriptionTarget, "stream feed failed: {}", update.error());
        continue;
      }
      counters.last = *update;
      if (update->stable_changed || update->tail_changed) {
        StreamTexts texts = stream->text();
        ++counters.updates_emitted;
        if (env_.events)
          env_.events->emit("stream-text-event",
                            to_json(StreamTextEvent{std::move(texts.committed), std::move(texts.tentative)}));
      }
      // Tested only after a chunk that was fed well, so a pause in the audio logs nothing.
      if (clock.now() - performance_at >= kPerformanceEvery) {
        log::debug(kTranscriptionTarget,
                   "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
                   "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
                   "{} updates emitted",
                   counters.streamed_seconds(), seconds_of(counters.compute), counters.real_time_factor(),
                   static_cast<double>(counters.last.input_received_ms) / 1000.0,
                   static_cast<double>(counters.last.committed_audio_ms) / 1000.0, counters.last.buffered_ms,
                   counters.last.revision, counters.frames_fed, counters.updates_emitted);
        performance_at = clock.now();
      }
      continue;
    }
    if (auto* finish = std::get_if<LiveStreamMessage::Finish>(&message->message)) {
      const auto finalized_at = clock.now();
      auto done = stream->finalize();
      counters.compute += clock.now() - finalized_at;
      std::size_t chars = 0;
      if (done) {
        counters.last = *done;
        text::LanguageSource source = evidence;
        // The stream is asked only when nothing is known from the run's languages; an empty code
        // or "auto" leaves the source Unknown.
        if (source.kind == text::LanguageSource::Kind::Unknown) {
          auto detected = stream->detected_language();
          if (detected && !detected->empty() && *detected != "auto") source = text::LanguageSource::model_detected(*detected);
        }
        StreamTexts texts = stream->text();
        chars = char_count(texts.full);
        reply = LiveStreamReply{LiveStreamReply::Transcript{std::move(source), std::move(texts.full), caps.languages}};
      } else {
        log::error(kTranscriptionTarget, "stream finalize failed: {}; falling back to batch transcription", done.error());
        // The take still gets an answer, one that sends it to batch.
        reply = LiveStreamReply{LiveStreamReply::Fallback{}};
      }
      log::info(kTranscriptionTarget,
                "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
                "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
                "{} updates emitted, {} chars",
                seconds_of(counters.compute), counters.streamed_seconds(), counters.real_time_factor(),
                static_cast<double>(counters.last.input_received_ms) / 1000.0,
                static_cast<double>(counters.last.committed_audio_ms) / 1000.0, counters.last.buffered_ms,
                counters.last.revision, counters.frames_fed, counters.updates_emitted, chars);
      // Moved out before the message is destroyed at the break, as the sender's destructor would
      // otherwise close the reply unanswered.
      reply_to = std::move(finish->reply);
      break;
    }
    stream->reset();  // Cancel: the take is gone, and so is its answer.
    break;
  }
  // The stream refers to the session inside the borrowed engine, so it must go before the engine
  // does.
  stream.reset();
  // Back in its slot before the take sees the answer.
  borrowed.give_back();
  if (reply_to && reply) reply_to->send(std::move(*reply));
}

}  // namespace vorsaline::managers
