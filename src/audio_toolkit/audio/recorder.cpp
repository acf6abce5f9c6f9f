/*
 * Records takes from a microphone on a dedicated worker thread. The AudioRecorder methods send
 * commands over a channel and receive results through one-shot replies, while the Worker owns the
 * stream and the ring's consumer end. Captured audio passes from the ring through metering and the
 * optional resampler into fixed 16 kHz frames, which the detector then filters into the take. open
 * has to succeed before start and stop are accepted. A failed stream or an ended worker is noticed
 * through shared atomic flags, and the next open rebuilds it.
 */
#include "src/audio_toolkit/audio/recorder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "src/audio_toolkit/audio/log_target.h"
#include "src/audio_toolkit/audio/resampler.h"
#include "src/audio_toolkit/audio/visualizer.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::audio_toolkit::audio {

namespace {

// At the 16000 Hz take rate this is 8 seconds of raw audio; a longer take gives up its raw copy.
constexpr std::size_t kRawLimit = 128000;
// 4800 / 16000 = 0.3 s, the shortest raw take that may stand in for an empty filtered one.
constexpr std::size_t kRawFallbackMin = 4800;
// Longest time a stop keeps draining while it waits for the data callback to acknowledge the
// pause.
constexpr auto kPauseBudget = std::chrono::seconds(2);
// Upper bound on a sleep with an empty ring, so newly arrived audio waits at most about this long
// for the worker.
constexpr auto kCommandWait = std::chrono::milliseconds(10);
constexpr std::uint32_t kTakeRate = 16000;

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string elapsed_text(Clock::time_point since) { return fmt::format("{:.1f}ms", ms_between(since, Clock::now())); }

using Cmd = AudioRecorder::Cmd;

// Copied from the recorder when a worker is opened, so callbacks or a detector set later reach
// only the next worker. The cache, the flags and the detector are shared by pointer and survive
// the worker.
struct WorkerSetup {
  std::shared_ptr<platform::AudioHost> host;
  platform::DeviceHandle device;
  std::optional<unsigned> selected_channel;
  std::shared_ptr<InputConfigCache> cache;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<Channel<Cmd>> commands;
  OneShotSender<Status> startup;
  std::shared_ptr<SharedDetector> detector;
  std::size_t frame_length = 0;
  std::size_t normal_hangover = 0;
  std::size_t long_hangover = 0;
  LevelCallback level_cb;
  SamplesCallback samples_cb;
  PeakCallback peak_cb;
  SignalCallback signal_cb;
  SilenceNotifier silence_cb;
};

// Present only while a take may still be ended by silence; threshold is counted in detector
// frames, not milliseconds.
struct SilenceWatch {
  std::uint64_t take_id = 0;
  std::uint32_t threshold = 0;
};

// Everything the microphone worker owns; touched by its thread alone.
class Worker {
 public:
  explicit Worker(WorkerSetup setup) : s_(std::move(setup)) {}

  // finish runs on both ways out, so a thrown error also releases every caller waiting on a reply
  // before it propagates.
  void run() {
    try {
      body();
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

 private:
  void body() {
    control_ = std::make_shared<CaptureControl>();
    auto built = build_input_stream(*s_.host, s_.device, *s_.cache, s_.selected_channel, control_, s_.stream_failed);
    if (!built) {
      log::error(kTarget, "{}", built.error());
      {
        // Forget the cached configuration, so the next attempt asks the device afresh and does not
        // repeat one that may no longer work.
        std::lock_guard lock(s_.cache->mutex);
        s_.cache->entry.reset();
      }
      s_.startup.send(fail(built.error()));
      return;
    }
    stream_ = std::move(built->stream);
    consumer_ = built->consumer;
    rate_ = built->sample_rate;
    // Answers the waiting open() as soon as the stream runs; the remaining setup happens after the
    // caller may have continued.
    s_.startup.send(Status{});
    stream_start_ = Clock::now();

    // Frames follow the detector when there is one: a length of 512 gives 512 / 16000 s and rounds
    // back to 512 samples. Without a detector, 0.03 s gives 480.
    const double duration = s_.detector ? static_cast<double>(s_.frame_length) / kTakeRate : 0.03;
    frame_samples_ = static_cast<std::size_t>(std::llround(duration * kTakeRate));
    if (frame_samples_ == 0) throw std::logic_error("frame duration too short");
    if (rate_ != kTakeRate) {
      auto r = FrameResampler::create(rate_);
      if (!r) throw std::logic_error("Failed to create resampler");
      resampler_.emplace(std::move(*r));
    }
    frame_.reserve(frame_samples_);
    visualiser_.emplace(rate_);
    // About 50 ms of device audio per pass, 2400 samples at 48000 Hz. The minimum of 1 keeps rates
    // below 20 from yielding an empty chunk that would never drain the ring.
    drain_chunk_ = std::max<std::size_t>(rate_ / 20, 1);

    while (!end_) {
      if (s_.stream_failed->load() && !error_reported_) {
        error_reported_ = true;
        log::error(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
      }
      std::optional<Cmd> cmd;
      // With audio waiting, only a glance at the commands; otherwise sleep until a command arrives
      // or the wait runs out.
      cmd = consumer_.readable() > 0 ? s_.commands->try_receive() : s_.commands->receive_for(kCommandWait);
      // A closed channel with nothing left in it ends the worker; this is how one abandoned during
      // startup finds its way out.
      if (!cmd && s_.commands->closed()) return;
      if (cmd) handle(std::move(*cmd));
      if (end_) return;
      if (auto again = s_.commands->try_receive()) handle(std::move(*again));
      if (end_) return;
      // Commands come first, so audio still in the ring when a start is handled belongs to that
      // take. Between takes the audio is read and thrown away, which keeps the ring from filling
      // with old sound.
      drain_once(!recording_);
      collect_drops();
    }
  }

  // Ends the worker: no command is taken any more and every waiting requester is disconnected.
  void finish() {
    s_.commands->close();
    // Discarding a queued command destroys the reply sender inside it, so its requester sees a
    // disconnect and does not wait forever. The channel is closed first so that nothing new can be
    // queued behind this loop.
    while (s_.commands->try_receive()) {
    }
    stream_.reset();
    s_.startup = OneShotSender<Status>();
    pending_ack_ = OneShotSender<Ack>();
    // Set last, after the stream is gone, so whoever reads true knows that capture has stopped.
    s_.ended->store(true);
  }

  void handle(Cmd cmd) {
    if (cmd.kind == Cmd::Kind::Start) {
      on_start(cmd.start);
    } else if (cmd.kind == Cmd::Kind::Stop) {
      on_stop(cmd.stop);
    } else {
      // Asks the callback to stop pushing while the worker leaves its loop and drops the stream.
      control_->pause_requested.store(true, std::memory_order_release);
      end_ = true;
    }
  }

  void on_start(AudioRecorder::StartCmd& cmd) {
    log::debug(kTarget, "Cmd::Start processed {} after send; capture begins with {} samples", elapsed_text(cmd.sent_at),
               consumer_.readable() > 0 ? "the in-flight" : "the next available");
    // Drops counted before this point belong to no take.
    control_->dropped_samples.store(0);
    start_time_ = Clock::now();
    // The acknowledgement is held back until process_chunk has handled the first audio of the
    // take, so it confirms flowing sound and not merely a received command.
    pending_ack_ = std::move(cmd.ack);
    take_dropped_ = 0;
    drop_warned_ = false;
    vad_mode_ = cmd.vad_mode;
    raw_.clear();
    raw_overflowed_ = false;
    take_.clear();
    visualiser_->reset();
    if (resampler_) resampler_->reset();
    frame_.clear();
    if (vad_mode_ != 0 && s_.detector) {
      std::lock_guard lock(s_.detector->mutex);
      // Mode 2 selects the long hangover and any other non-zero mode the normal one; mode 0
      // bypasses the detector altogether.
      s_.detector->detector->set_hangover(vad_mode_ == 2 ? s_.long_hangover : s_.normal_hangover);
      s_.detector->detector->reset();
    }
    watch_.reset();
    if (s_.detector && vad_mode_ != 0 && cmd.silence_stop_ms != 0 && s_.silence_cb) {
      watch_ = SilenceWatch{cmd.take_id, static_cast<std::uint32_t>(vad::frames_for_ms(cmd.silence_stop_ms, s_.frame_length))};
    }
    recording_ = true;
  }

  void on_stop(AudioRecorder::StopCmd& cmd) {
    // Disarmed first, so the audio drained below cannot trigger a silence stop for a take that is
    // already stopping.
    watch_.reset();
    collect_drops();
    pending_ack_ = OneShotSender<Ack>();
    start_time_.reset();

    const bool failed = s_.stream_failed->load();
    if (failed && !error_reported_) {
      error_reported_ = true;
      log::error(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
    }
    // The old acknowledgement must be cleared before the new request is raised. In the other order
    // the callback could answer in between and have its answer erased, and it would then return
    // early without setting it again.
    control_->paused.store(false, std::memory_order_release);
    control_->pause_requested.store(true, std::memory_order_release);
    const auto asked = Clock::now();
    bool paused = control_->paused.load(std::memory_order_acquire);
    // A failed stream may never call back again, so waiting out the budget would only delay the
    // reply. The worker ends after this take instead.
    if (failed) {
      if (!paused) {
        log::warn(kTarget, "The capture stream had already failed; not waiting {} for a pause nobody can acknowledge",
                  "2s");
        end_ = true;
        s_.stream_failed->store(true);
      }
    } else {
      while (!paused) {
        if (Clock::now() - asked >= kPauseBudget) break;
        // Keep draining during the wait, so the ring does not fill up and drop the end of the
        // take.
        if (!drain_once(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        paused = control_->paused.load(std::memory_order_acquire);
      }
      if (!paused) {
        log::warn(kTarget, "Timed out waiting for the microphone callback to pause");
        end_ = true;
        // Marking the stream failed makes the next open rebuild it; the audio gathered so far is
        // still returned.
        s_.stream_failed->store(true);
      }
    }
    // The callback sets paused after committing its buffer, so once that is seen the last samples
    // are already in the ring and this loop collects them.
    while (drain_once(false)) {
    }
    collect_drops();

    if (resampler_) {
      // Only after the ring is empty can the resampler release what it still holds; this may fill
      // further frames, so it precedes the padding.
      resampler_->flush([&](std::span<const float> out) { add_16k(out); });
    }
    if (!frame_.empty()) {
      // The last partial frame is padded with silence to full length: with 480-sample frames, 200
      // leftover samples get 280 zeros. Without this the tail would never reach deliver.
      frame_.resize(frame_samples_, 0.0f);
      deliver(frame_);
      frame_.clear();
    }
    if (vad_mode_ != 0 && s_.detector) {
      std::lock_guard lock(s_.detector->mutex);
      if (auto tail = s_.detector->detector->withheld_tail()) {
        log::debug(kTarget,
                   "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                   "hangover_counter={}",
                   tail->frames, tail->frames * s_.frame_length / 16, tail->voiced, tail->in_speech,
                   tail->onset_counter, tail->hangover_counter);
      }
    }
    if (take_dropped_ != 0) log::warn(kTarget, "Active recording completed after dropping {} microphone samples", take_dropped_);

    TakeAudio out;
    // The raw copy replaces the take only if the detector kept nothing, the take stayed within the
    // raw limit, it is long enough, and at least one sample is not zero. A fully digital-silent
    // take therefore stays empty.
    if (vad_mode_ != 0 && take_.empty() && !raw_overflowed_ && raw_.size() >= kRawFallbackMin &&
        std::any_of(raw_.begin(), raw_.end(), [](float x) { return x != 0.0f; })) {
      take_ = std::move(raw_);
      log::info(kTarget, "detector confirmed no speech in a {:.1f} s take; sending the raw audio to the model",
                static_cast<double>(take_.size()) / kTakeRate);
      out.raw_fallback = true;
    }
    raw_ = {};
    raw_overflowed_ = false;
    out.samples = std::move(take_);
    take_ = {};
    // Let the callback push again only if this worker goes on; an ending worker leaves the request
    // standing until its stream is dropped.
    if (!end_) {
      control_->paused.store(false, std::memory_order_release);
      control_->pause_requested.store(false, std::memory_order_release);
    }
    cmd.reply.send(std::move(out));
    recording_ = false;
  }

  void collect_drops() {
    // The exchange empties the counter even between takes, so idle drops are discarded and never
    // charged to the next take.
    const std::uint64_t dropped = control_->dropped_samples.exchange(0);
    if (dropped == 0 || !recording_) return;
    // Saturates at the maximum instead of wrapping round to a small count.
    take_dropped_ = take_dropped_ > UINT64_MAX - dropped ? UINT64_MAX : take_dropped_ + dropped;
    if (!drop_warned_) {
      drop_warned_ = true;
      log::warn(kTarget, "Microphone capture ring dropped {} samples; continuing the active recording", dropped);
    }
  }

  // Hands at most one drain chunk to process_chunk; answers whether anything was readable.
  bool drain_once(bool skip) {
    RingSlices slices = consumer_.peek(drain_chunk_);
    const std::size_t n = slices.size();
    if (n == 0) return false;
    process_chunk(slices.first, slices.second, skip);
    // The slices point into the ring's own storage, so the slots are released only after the chunk
    // has been processed.
    consumer_.skip(n);
    return true;
  }

  // The chunk comes in two parts because it may wrap round the end of the ring; a is the older
  // one, and every step handles a before b to keep the samples in order.
  void process_chunk(std::span<const float> a, std::span<const float> b, bool skip) {
    const double chunk_ms = static_cast<double>(a.size() + b.size()) * 1000.0 / rate_;
    if (!first_seen_) {
      first_seen_ = true;
      log::debug(kTarget, "first audio samples arrived {} after stream start ({:.1f}ms drained)",
                 elapsed_text(stream_start_), chunk_ms);
    }
    if (skip) return;
    float peak = 0.0f;
    for (auto part : {a, b}) {
      for (float x : part) {
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
      }
    }
    if (s_.peak_cb) s_.peak_cb(peak);
    for (auto part : {a, b}) {
      if (part.empty()) continue;
      if (auto levels = visualiser_->feed(part); levels && s_.level_cb) s_.level_cb(std::move(*levels));
    }
    for (auto part : {a, b}) {
      if (resampler_) {
        resampler_->push(part, [&](std::span<const float> out) { add_16k(out); });
      } else {
        add_16k(part);
      }
    }
    if (watch_ && s_.detector) {
      vad::SpeechStatus status;
      {
        std::lock_guard lock(s_.detector->mutex);
        status = s_.detector->detector->speech_status();
      }
      if (status.speech_seen && status.silent_frames >= watch_->threshold) {
        const std::uint64_t id = watch_->take_id;
        // Cleared before the call, so a take reports silence at most once. The detector lock has
        // been released by then, so the callback does not run under it.
        watch_.reset();
        s_.silence_cb(id);
      }
    }
    if (start_time_) {
      log::debug(kTarget, "first captured samples ({:.1f}ms) processed {} after Cmd::Start", chunk_ms,
                 elapsed_text(*start_time_));
      start_time_.reset();
    }
    if (pending_ack_) pending_ack_.send(Ack{});
  }

  // Cuts 16 kHz samples into frames.
  void add_16k(std::span<const float> samples) {
    while (!samples.empty()) {
      // frame_ is never full on entry, so each pass takes at least one sample. With 480-sample
      // frames, 300 held and 400 arriving, 180 complete a frame and 220 start the next.
      const std::size_t take = std::min(samples.size(), frame_samples_ - frame_.size());
      frame_.insert(frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (frame_.size() == frame_samples_) {
        deliver(frame_);
        frame_.clear();
      }
    }
  }

  void keep(std::span<const float> samples) {
    const std::size_t at = take_.size();
    take_.insert(take_.end(), samples.begin(), samples.end());
    // The callback sees only the newly added samples. The span points into take_, whose storage
    // may move on the next insert, so it is valid only during the call.
    if (s_.samples_cb) s_.samples_cb(std::span<const float>(take_).subspan(at));
  }

  void deliver(std::span<const float> frame) {
    if (s_.signal_cb) {
      float level = 0.0f;
      for (float x : frame) level = std::max(level, std::fabs(x));
      s_.signal_cb(level);
    }
    if (vad_mode_ != 0 && !raw_overflowed_) {
      if (raw_.size() + frame.size() > kRawLimit) {
        raw_ = {};
        raw_overflowed_ = true;
      } else {
        raw_.insert(raw_.end(), frame.begin(), frame.end());
      }
    }
    if (vad_mode_ != 0 && s_.detector) {
      std::vector<float>& kept = scratch_;
      kept.clear();
      bool speech = false;
      {
        std::lock_guard lock(s_.detector->mutex);
        auto r = s_.detector->detector->push_frame(frame);
        // A detector error counts as speech, so the frame is kept and no audio is lost to it.
        if (!r) {
          speech = true;
          kept.assign(frame.begin(), frame.end());
        } else if (r->is_speech()) {
          speech = true;
          // Copied into scratch_ because r ends with this block, while keep and its callback run
          // after the lock is released.
          kept.assign(r->samples().begin(), r->samples().end());
        }
      }
      if (speech) keep(kept);
      return;
    }
    keep(frame);
  }

  WorkerSetup s_;
  std::shared_ptr<CaptureControl> control_;
  std::unique_ptr<platform::InputStream> stream_;
  CaptureRingConsumer consumer_;
  std::uint32_t rate_ = 0;
  std::size_t frame_samples_ = 0;
  std::size_t drain_chunk_ = 1;
  std::optional<FrameResampler> resampler_;
  // The frame being filled; it carries leftover samples from one chunk to the next.
  std::vector<float> frame_;
  std::vector<float> scratch_;
  std::optional<AudioVisualiser> visualiser_;
  bool recording_ = false;
  std::uint8_t vad_mode_ = 0;
  std::vector<float> take_;
  std::vector<float> raw_;
  bool raw_overflowed_ = false;
  std::optional<SilenceWatch> watch_;
  OneShotSender<Ack> pending_ack_;
  std::optional<Clock::time_point> start_time_;
  Clock::time_point stream_start_;
  std::uint64_t take_dropped_ = 0;
  bool drop_warned_ = false;
  bool first_seen_ = false;
  // Keeps a stream error from being logged on every pass of the loop.
  bool error_reported_ = false;
  bool end_ = false;
};

}  // namespace

// Matches on message text, ignoring ASCII case; the hexadecimal value is the Windows access-denied
// result code.
bool is_permission_denied_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("access is denied") != std::string::npos || lower.find("permission denied") != std::string::npos ||
         lower.find("0x80070005") != std::string::npos;
}

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioHost> host, std::optional<unsigned> selected_channel)
    : host_(std::move(host)),
      selected_channel_(selected_channel),
      config_cache_(std::make_shared<InputConfigCache>()),
      stream_failed_(std::make_shared<std::atomic<bool>>(false)) {}

AudioRecorder::~AudioRecorder() {
  close();
  // A worker given up on at its start ends once its device call returns and it sees its channel
  // closed.
  for (auto& worker : abandoned_) worker.join();
}

AudioRecorder& AudioRecorder::with_vad(std::unique_ptr<vad::VoiceActivityDetector> detector, std::size_t normal_hangover,
                                       std::size_t long_hangover) {
  // Read before the detector is moved into its shared holder below.
  const std::size_t len = detector->frame_len();
  if (len == 0) throw std::logic_error("VAD frame size must be non-zero");
  detector_ = std::make_shared<SharedDetector>();
  detector_->detector = std::move(detector);
  frame_length_ = len;
  normal_hangover_ = normal_hangover;
  long_hangover_ = long_hangover;
  return *this;
}

AudioRecorder& AudioRecorder::with_level_callback(LevelCallback cb) {
  level_cb_ = std::move(cb);
  return *this;
}

AudioRecorder& AudioRecorder::with_samples_callback(SamplesCallback cb) {
  samples_cb_ = std::move(cb);
  return *this;
}

AudioRecorder& AudioRecorder::with_peak_callback(PeakCallback cb) {
  peak_cb_ = std::move(cb);
  return *this;
}

AudioRecorder& AudioRecorder::with_signal_callback(SignalCallback cb) {
  signal_cb_ = std::move(cb);
  return *this;
}

AudioRecorder& AudioRecorder::with_silence_notifier(SilenceNotifier cb) {
  silence_cb_ = std::move(cb);
  return *this;
}

std::expected<void, OpenError> AudioRecorder::open(std::optional<platform::DeviceHandle> device) {
  if (commands_ || worker_.joinable()) {
    // A healthy running worker is kept as it is, whichever device is passed.
    if (!stream_failed_->load() && !worker_ended_->load()) return {};
    log::warn(kTarget, "Capture stream failed; rebuilding microphone stream");
    close();
  }
  stream_failed_->store(false);
  auto commands = std::make_shared<Channel<Cmd>>();
  auto [startup_tx, startup_rx] = make_one_shot<Status>();
  if (!device) {
    auto d = host_->default_input_device();
    if (!d) return std::unexpected(OpenError{"No input device found", OpenErrorKind::other});
    device = *d;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  WorkerSetup setup{host_,       *device,          selected_channel_, config_cache_,   stream_failed_,
                    ended,       commands,         std::move(startup_tx), detector_,  frame_length_,
                    normal_hangover_, long_hangover_, level_cb_,      samples_cb_,     peak_cb_,
                    signal_cb_,       silence_cb_};
  std::thread worker = spawn_named_thread("mic-worker", std::string(kTarget),
                                          [w = std::make_shared<Worker>(std::move(setup))] { w->run(); });
  // The worker answers once the stream plays or has failed to. On a timeout it may still be stuck
  // in a device call, so it is set aside for the destructor to join and not joined here, which
  // could block the caller.
  switch (startup_rx.wait_for(kStartupLimit)) {
    case OneShotReceiver<Status>::Outcome::timed_out:
      // The worker ends by itself once it sees its command channel closed.
      commands->close();
      abandoned_.push_back(std::move(worker));
      return std::unexpected(OpenError{"Microphone did not start within 5 s", OpenErrorKind::other});
    case OneShotReceiver<Status>::Outcome::disconnected:
      worker.join();
      return std::unexpected(OpenError{"Failed to initialize microphone worker: receiving on a closed channel",
                                       OpenErrorKind::other});
    case OneShotReceiver<Status>::Outcome::received: break;
  }
  Status st = *startup_rx.wait();
  if (!st) {
    worker.join();
    return std::unexpected(OpenError{st.error(), is_permission_denied_error(st.error()) ? OpenErrorKind::permission_denied
                                                                                       : OpenErrorKind::other});
  }
  // The members are set only on success, so after a failed open start and stop still report that
  // the recorder is not open.
  commands_ = std::move(commands);
  device_ = *device;
  worker_ = std::move(worker);
  worker_ended_ = std::move(ended);
  return {};
}

// Returns once the command is queued; the caller waits on the receiver to learn that audio has
// arrived. A worker that has ended closed its channel, which makes the send fail.
Result<AckReceiver> AudioRecorder::start(std::uint64_t take_id, std::uint32_t silence_stop_ms, std::uint8_t vad_mode) {
  if (!commands_) return fail("Recorder is not open");
  auto [tx, rx] = make_one_shot<Ack>();
  Cmd cmd;
  cmd.kind = Cmd::Kind::Start;
  cmd.start = StartCmd{std::move(tx), std::chrono::steady_clock::now(), take_id, silence_stop_ms, vad_mode};
  if (!commands_->send(std::move(cmd))) {
    return fail("sending on a closed channel");
  }
  return std::move(rx);
}

Result<TakeAudio> AudioRecorder::stop() {
  if (!commands_) return fail("Recorder is not open");
  auto [tx, rx] = make_one_shot<TakeAudio>();
  Cmd cmd;
  cmd.kind = Cmd::Kind::Stop;
  cmd.stop.reply = std::move(tx);
  if (!commands_->send(std::move(cmd))) return fail("sending on a closed channel");
  // Blocks while the worker pauses the callback, drains the ring and finishes the take. If the
  // worker ends first, its reply sender is destroyed and this returns empty.
  auto out = rx.wait();
  if (!out) return fail("receiving on a closed channel");
  return std::move(*out);
}

void AudioRecorder::close() {
  if (auto commands = std::move(commands_)) {
    commands_.reset();
    commands->send(Cmd{});
    // Closing after the send ensures that the worker leaves its loop once the queue is empty. A
    // take still running is discarded.
    commands->close();
  }
  if (worker_.joinable()) worker_.join();
  device_.reset();
}

bool AudioRecorder::is_stream_lost() const {
  if (stream_failed_->load()) return true;
  // The pointer is null until an open has succeeded, so a recorder that was never opened does not
  // count as lost on this ground.
  return worker_ended_ && worker_ended_->load();
}

}  // namespace vorsaline::audio_toolkit::audio
