/*
 * Lists audio devices, records, plays, mutes and watches for changes through one PulseAudio
 * connection that the host shares with its streams and watches. Requests are issued with the main
 * loop's lock held; the loop thread runs the callbacks, which fill a record or stream and signal,
 * and the waiting caller then rechecks its condition. A connection must be opened before anything
 * else uses it, and a stream must be connected before it plays or is written to. Captured samples,
 * stream errors and device changes reach their callbacks on the loop thread, so those callbacks
 * must not make calls that wait for the server.
 */
#include "platform/linux/pulse_audio_host.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <list>
#include <mutex>

#include <fmt/format.h>

namespace vorsaline::platform {

namespace {

// Every query and stream set-up is bounded, so a sound server that stops answering gives an
// error instead of a hung caller.
constexpr pa_usec_t kWaitLimitUs = 5 * PA_USEC_PER_SEC;
// Capture buffers of about 10 ms: PulseAudio's default fragment is close to two seconds.
constexpr std::uint32_t kCaptureFragmentMs = 10;

// The NE formats follow the byte order of this machine, so callers can read samples as ordinary
// integers and floats. A format without a mapping gives nullopt, which build_input_stream turns
// into an error.
std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// Picks the nearest sample type for what the device runs at, ignoring byte order. A-law and mu-law
// are 8 bits wide but cover a wider range than linear 8-bit samples, hence I16. Float formats, and
// whatever else is not listed, come out as F32.
SampleFormat from_pulse(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    default: return SampleFormat::F32;
  }
}

// What one source or sink reports about itself.
struct DeviceInfo {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec sample_spec{};
};

// Copies the strings, because the server's structures are valid only while the reply callback
// runs. A null name or description becomes empty.
DeviceInfo info_of(const char* name, const char* description, bool monitor, const pa_sample_spec& sample_spec) {
  return DeviceInfo{name ? name : "", description ? description : "", monitor, sample_spec};
}

// The formats a PulseAudio client may ask for at any rate: the server converts.
std::vector<SupportedConfigRange> ranges_for(const DeviceInfo& info) {
  std::vector<SupportedConfigRange> out;
  // The channel count stays that of the device while rate and format are free: a stereo sink gives
  // four ranges, each with 2 channels and rates from 1 to PA_RATE_MAX.
  for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U8}) {
    out.push_back(SupportedConfigRange{static_cast<std::uint16_t>(info.sample_spec.channels), 1, PA_RATE_MAX,
                                       std::nullopt, f});
  }
  return out;
}

StreamConfig config_of(const DeviceInfo& info) {
  return StreamConfig{static_cast<std::uint16_t>(info.sample_spec.channels), info.sample_spec.rate, std::nullopt,
                      from_pulse(info.sample_spec.format)};
}

// A missing list and a missing key both read as an empty string, which matches none of the values
// mic_kind_of_source compares with.
std::string property(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

}  // namespace

// The order of the tests decides, since one source can satisfy several. A USB microphone on a card
// is usually also created by a module; the card test comes before the module test, so it is
// Hardware and not Virtual.
MicKind mic_kind_of_source(const PulseSourceFacts& facts) {
  // Tested first because the monitor of a sound card's output can carry that card's index and bus,
  // yet it records what is played and is no microphone.
  if (facts.monitor) return MicKind::Virtual;
  // Has to precede the card test: a Bluetooth headset is a card too and would otherwise count as
  // Hardware.
  if (facts.bus == "bluetooth") return MicKind::Bluetooth;
  // A card is a physical device (built-in, USB, PCI, HDMI); so is a source on one of those buses.
  if (facts.on_card || facts.bus == "pci" || facts.bus == "usb" || facts.bus == "firewire" ||
      facts.form_factor == "internal")
    return MicKind::Hardware;
  // Null, pipe, remap, echo-cancelling and the like: the server makes them from software.
  if (facts.from_module || facts.device_class == "abstract" || facts.device_class == "filter" ||
      facts.device_class == "monitor")
    return MicKind::Virtual;
  // Reached when the source has no card, no module and no telling property, so neither answer has
  // any evidence.
  return MicKind::Unknown;
}

// The threaded main loop and context shared by the host and every stream it made, so a stream
// stays valid even when the host object goes first.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    // Null when open never ran or could not create the loop; then there is nothing to release. The
    // other early failures of open leave their clean-up to this destructor.
    if (!loop_) return;
    // Stopping joins the loop thread, so no callback can run from here on and the rest needs no
    // lock. It must not be called with the lock held, or the join could wait forever.
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      // Disconnecting changes the context's state, which would call back into this half-destroyed
      // object if the callbacks were still set.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // Last, because the context works through the API of this loop.
    pa_threaded_mainloop_free(loop_);
  }

  Status open(const std::string& application_name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("could not create the PulseAudio main loop");
    pa_threaded_mainloop_set_name(loop_, "pulse-audio");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), application_name.c_str());
    if (!context_) return fail("could not create a PulseAudio context");
    // Callbacks are set before connecting so that no state change is missed. The loop thread does
    // not run yet, so these steps need no lock.
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::on_subscription, this);
    // NOAUTOSPAWN keeps the library from starting a sound server of its own; without a running
    // one, opening fails.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(error_text());
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("could not start the PulseAudio main loop");
    // The loop thread is running now, so the context may be touched only under the lock.
    Lock lock(*this);
    // A failed context also ends this wait, so `ready` is false only when the time limit passed.
    // That is how the two error messages below are told apart.
    bool ready = wait([this] {
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return fail(ready ? "could not connect to the sound server: " + error_text()
                        : std::string("could not connect to the sound server: no answer"));
    }
    return {};
  }

  // Holds the main loop's lock; a no-op on the loop's own thread, which already holds it.
  class Lock {
   public:
    // Taking the lock on the loop's own thread is an error in PulseAudio, so the choice is made
    // once here and remembered for the destructor. This lets callbacks run code that uses Lock.
    explicit Lock(PulseConnection& c) : c_(c), held_(!pa_threaded_mainloop_in_thread(c.loop_)) {
      if (held_) pa_threaded_mainloop_lock(c_.loop_);
    }
    ~Lock() {
      if (held_) pa_threaded_mainloop_unlock(c_.loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseConnection& c_;
    bool held_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Wakes every waiter, not a particular one. Each rechecks its own condition, so a signal meant
  // for another wait costs only an extra pass. The 0 means the loop does not pause until a waiter
  // has reacted.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits, with the lock held, until `done` holds, the context fails or the limit passes.
  // Answers whether `done` held.
  template <typename Done>
  bool wait(Done done) {
    // Lives on this stack frame while the loop holds its address, so the time event has to be
    // freed before returning. The limit covers the whole wait: signals that arrive earlier do not
    // restart it.
    struct Timer {
      PulseConnection* self;
      bool fired = false;
    } timer{this};
    pa_time_event* ev = pa_context_rttime_new(
        context_, pa_rtclock_now() + kWaitLimitUs,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          t->self->signal();
        },
        &timer);
    bool ok = false;
    while (true) {
      // Checked before the timer and the context, so a condition that came true together with
      // either still counts as met. It is also checked before the first sleep, since a signal sent
      // earlier would not be repeated.
      if (done()) {
        ok = true;
        break;
      }
      if (timer.fired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
      // Gives up the lock while asleep and takes it back before returning, so shared state can
      // change across this call. It must not run on the loop thread, which is the one that has to
      // deliver the signal.
      pa_threaded_mainloop_wait(loop_);
    }
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return ok;
  }

  // Runs one operation to its end with the lock held.
  Status finish(pa_operation* op) {
    // A null operation means the request could not even be issued; the context's error says why.
    if (!op) return fail(error_text());
    // Leaving the running state says nothing about the outcome: callers read that from the record
    // their callback filled. The callback has to signal, since this wait is not told of the
    // operation's end in any other way.
    bool done = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling keeps a late reply from calling back with a pointer to the caller's record, which
    // is usually a local variable about to vanish.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return fail("the sound server did not answer: " + error_text());
    return {};
  }

  // The answer of an operation that only reports success, for `on_*_success` to fill.
  struct SuccessReply {
    PulseConnection* c;
    int success = 0;
  };
  // Common tail of the two adapters below, which only drop the stream or context argument that
  // PulseAudio passes first.
  static void on_success(int success, void* ud) {
    auto* r = static_cast<SuccessReply*>(ud);
    r->success = success;
    r->c->signal();
  }
  static void on_stream_success(pa_stream*, int success, void* ud) { on_success(success, ud); }
  static void on_context_success(pa_context*, int success, void* ud) { on_success(success, ud); }

  // Runs such an operation to its end with the lock held; its refusal is an error.
  Status finish_success(pa_operation* op, const SuccessReply& r) {
    // The reply is passed by reference because it is filled during this call; a copy taken at the
    // call would still hold success 0.
    if (auto st = finish(op); !st) return st;
    if (!r.success) return fail(error_text());
    return {};
  }

  // Sources (outputs: sinks) in the server's order.
  Result<std::vector<DeviceInfo>> list(bool output) {
    // Filled by the loop thread while finish waits. It can live on the stack because finish either
    // sees the operation end or cancels it.
    struct Query {
      PulseConnection* self;
      std::vector<DeviceInfo> found;
      bool failed = false;
    } q{this, {}};
    Lock lock(*this);
    pa_operation* op;
    if (output) {
      op = pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            auto* q = static_cast<Query*>(ud);
            // The callback runs once per device with eol 0, then once more with a positive eol at
            // the end or a negative one on failure. For two sinks that makes three calls, and only
            // the last one signals.
            if (eol == 0 && i) q->found.push_back(info_of(i->name, i->description, false, i->sample_spec));
            if (eol < 0) q->failed = true;
            if (eol != 0) q->self->signal();
          },
          &q);
    } else {
      op = pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            auto* q = static_cast<Query*>(ud);
            if (eol == 0 && i) {
              // Monitor sources are kept but marked, so find can still resolve one by name while
              // devices leaves them out.
              q->found.push_back(info_of(i->name, i->description, i->monitor_of_sink != PA_INVALID_INDEX,
                                         i->sample_spec));
            }
            if (eol < 0) q->failed = true;
            if (eol != 0) q->self->signal();
          },
          &q);
    }
    if (auto st = finish(op); !st) return fail(st.error());
    if (q.failed) return fail(error_text());
    return q.found;
  }

  // Fetches the whole list on each call and compares names exactly, so a device unplugged since
  // its handle was made gives an error and not stale data.
  Result<DeviceInfo> find(const DeviceHandle& device) {
    auto all = list(device.output);
    if (!all) return fail(all.error());
    for (auto& info : *all) {
      if (info.name == device.id) return info;
    }
    return fail("no such audio device: " + device.id);
  }

  // First the source, then the sink. A name the server does not give stays empty, and the callers
  // turn that into their own error.
  Result<std::pair<std::string, std::string>> defaults() {
    struct Query {
      PulseConnection* self;
      std::string source, sink;
    } q{this, {}, {}};
    Lock lock(*this);
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* q = static_cast<Query*>(ud);
          if (i && i->default_source_name) q->source = i->default_source_name;
          if (i && i->default_sink_name) q->sink = i->default_sink_name;
          q->self->signal();
        },
        &q);
    if (auto st = finish(op); !st) return fail(st.error());
    return std::pair{q.source, q.sink};
  }

  // Device-change watchers; touched only with the lock held.
  std::list<std::function<void()>> watchers;
  // Set by the first successful watch_devices and never cleared, so later watches share the one
  // subscription even after earlier ones are gone.
  bool subscribed = false;

 private:
  static void on_context_state(pa_context*, void* ud) { static_cast<PulseConnection*>(ud)->signal(); }
  // Runs on the loop thread with the lock held, so the list cannot be changed by another thread
  // during the walk. The event's kind and index are dropped: a watcher learns only that something
  // changed.
  static void on_subscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* ud) {
    for (auto& w : static_cast<PulseConnection*>(ud)->watchers) w();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

namespace {

// Capture is pushed: on_read hands each buffer to on_data_ on the loop thread. The stream is
// created corked by connect, and data flows only after play.
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> c, InputDataCallback on_data, StreamErrorCallback on_error,
                   std::size_t sample_bytes)
      : c_(std::move(c)), on_data_(std::move(on_data)), on_error_(std::move(on_error)), sample_bytes_(sample_bytes) {}

  ~PulseInputStream() override {
    // Waits for a callback in progress to finish, so on_data_ and on_error_ are not destroyed
    // under it. The lock is released before the members go, while c_ still keeps the connection
    // alive.
    PulseConnection::Lock lock(*c_);
    if (!stream_) return;
    closing_ = true;
    // Cleared before disconnecting, so that a deliberate close is not reported as a stream error.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Status connect(const DeviceHandle& device, const pa_sample_spec& sample_spec) {
    PulseConnection::Lock lock(*c_);
    pa_channel_map map;
    // The extending variant also makes a map for channel counts that have no standard layout,
    // filling the rest with auxiliary channels.
    pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(c_->context(), "Microphone", &sample_spec, &map);
    if (!stream_) return fail(c_->error_text());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    // All ones leaves a value to the server. The three on the next line concern playback and have
    // no effect on a recording.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz, mono F32, 10 ms is 480 frames of 4 bytes, so the fragment is 1920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentMs * PA_USEC_PER_MSEC, &sample_spec));
    // ADJUST_LATENCY lets the source itself be tuned to the small fragment, DONT_MOVE ties the
    // stream to the chosen device, and START_CORKED holds back data until play.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags) < 0) return fail(c_->error_text());
    bool ready = c_->wait([this] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    // The state is checked and not just the wait's answer, because a failed stream ends the wait
    // as well. In that case `ready` is true and the context's error explains it.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return fail(ready ? c_->error_text() : std::string("the sound server did not open the stream"));
    }
    // From here on a broken stream is reported through on_error_; until now the caller learns of
    // it from the returned status.
    ready_ = true;
    return {};
  }

  Status play() override {
    PulseConnection::Lock lock(*c_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("the stream is not running");
    PulseConnection::SuccessReply r{c_.get()};
    // Uncorks the stream and waits for the server to confirm. Uncorking one that already runs
    // changes nothing.
    return c_->finish_success(pa_stream_cork(stream_, 0, &PulseConnection::on_stream_success, &r), r);
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // Comes first because connect may be waiting for this very change.
    self->c_->signal();
    auto state = pa_stream_get_state(s);
    if (self->ready_ && !self->closing_ && !self->failed_ && !PA_STREAM_IS_GOOD(state)) {
      // Set before the callback so the error is reported at most once, even if the stream passes
      // through further bad states.
      self->failed_ = true;
      self->on_error_(state == PA_STREAM_FAILED ? self->c_->error_text() : std::string("the stream was closed"));
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // One notification can cover several fragments, so the buffer is emptied before returning.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A null pointer with a size is a hole in the recording: it is skipped, but still has to be
      // dropped to reach what follows. The count is in samples over all channels, not frames: 1920
      // bytes of stereo I16 are 960 samples, or 480 frames.
      if (data) self->on_data_(data, bytes / self->sample_bytes_);
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<PulseConnection> c_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool closing_ = false;
  bool failed_ = false;
};

// Playback is pulled along by the writer: write blocks its own thread until the server has room,
// and the stream's callbacks do nothing but wake it.
class PulsePlaybackStream : public PlaybackStream {
 public:
  PulsePlaybackStream(std::shared_ptr<PulseConnection> c, StreamConfig config) : c_(std::move(c)), config_(config) {}

  ~PulsePlaybackStream() override {
    PulseConnection::Lock lock(*c_);
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Status connect(const DeviceHandle& device) {
    PulseConnection::Lock lock(*c_);
    // Samples are always native floats, matching the span that write takes; the server converts
    // them for the device.
    pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32NE, config_.sample_rate, static_cast<std::uint8_t>(config_.channels)};
    if (!pa_sample_spec_valid(&sample_spec)) return fail("invalid playback configuration");
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(c_->context(), "Sound", &sample_spec, &map);
    if (!stream_) return fail(c_->error_text());
    auto signal = [](pa_stream*, void* ud) { static_cast<PulseConnection*>(ud)->signal(); };
    pa_stream_set_state_callback(stream_, signal, c_.get());
    // Called when the server wants more data; the signal lets a write that waits for room look
    // again.
    pa_stream_set_write_callback(
        stream_, [](pa_stream*, std::size_t, void* ud) { static_cast<PulseConnection*>(ud)->signal(); }, c_.get());
    if (pa_stream_connect_playback(stream_, device.id.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      return fail(c_->error_text());
    }
    // The answer is ignored because the state checked next covers a timeout as well as a failure.
    c_->wait([this] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(c_->error_text());
    return {};
  }

  const StreamConfig& config() const override { return config_; }

  Status write(std::span<const float> interleaved) override {
    PulseConnection::Lock lock(*c_);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(interleaved.data());
    std::size_t left = interleaved.size_bytes();
    while (left > 0) {
      // A stream that stops being ready ends the wait too, so a lost device does not use up the
      // time limit. Each pass of the loop has a limit of its own, so a long sound may take longer
      // than five seconds in total.
      bool writable = c_->wait([this] {
        return pa_stream_get_state(stream_) != PA_STREAM_READY || pa_stream_writable_size(stream_) > 0;
      });
      if (!writable || pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("playback stopped: " + c_->error_text());
      std::size_t n = std::min(left, pa_stream_writable_size(stream_));
      n -= n % sizeof(float);
      if (n == 0) n = std::min(left, sizeof(float) * config_.channels);
      // With no free callback PulseAudio copies the bytes, so the span need only live until this
      // call returns.
      if (pa_stream_write(stream_, bytes, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return fail(c_->error_text());
      bytes += n;
      left -= n;
    }
    return {};
  }

  Status drain() override {
    PulseConnection::Lock lock(*c_);
    PulseConnection::SuccessReply r{c_.get()};
    // Waits until everything written has been played. That falls under the same five second limit,
    // so more sound than that still in the buffer gives an error.
    return c_->finish_success(pa_stream_drain(stream_, &PulseConnection::on_stream_success, &r), r);
  }

 private:
  std::shared_ptr<PulseConnection> c_;
  StreamConfig config_;
  pa_stream* stream_ = nullptr;
};

class PulseDeviceWatch : public DeviceWatch {
 public:
  PulseDeviceWatch(std::shared_ptr<PulseConnection> c, std::list<std::function<void()>>::iterator it)
      : c_(std::move(c)), it_(it) {}
  ~PulseDeviceWatch() override {
    // Holding the lock means on_subscription is not walking the list on another thread; once this
    // returns, the callback is not called again. The iterator stays valid while other watches come
    // and go, as std::list guarantees.
    PulseConnection::Lock lock(*c_);
    c_->watchers.erase(it_);
  }

 private:
  std::shared_ptr<PulseConnection> c_;
  std::list<std::function<void()>>::iterator it_;
};

}  // namespace

Result<std::unique_ptr<PulseAudioHost>> PulseAudioHost::connect(const std::string& application_name) {
  auto c = std::make_shared<PulseConnection>();
  // On failure the shared pointer goes out of scope here, and its destructor takes down whatever
  // open had built.
  if (auto st = c->open(application_name); !st) return fail(st.error());
  return std::unique_ptr<PulseAudioHost>(new PulseAudioHost(std::move(c)));
}

PulseAudioHost::PulseAudioHost(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}
PulseAudioHost::~PulseAudioHost() = default;

Result<std::vector<DeviceHandle>> PulseAudioHost::devices() {
  auto sources = connection_->list(false);
  if (!sources) return fail(sources.error());
  auto sinks = connection_->list(true);
  if (!sinks) return fail(sinks.error());
  std::vector<DeviceHandle> out;
  for (const auto& s : *sources) {
    // Every sink has a monitor source that records its output; listed as inputs they would show up
    // beside the real microphones.
    if (!s.monitor) out.push_back(DeviceHandle{s.name, false});
  }
  for (const auto& s : *sinks) out.push_back(DeviceHandle{s.name, true});
  return out;
}

Result<std::string> PulseAudioHost::device_name(const DeviceHandle& device) {
  auto info = connection_->find(device);
  if (!info) return fail(info.error());
  // The description is the readable text; the name, which also serves as the handle's id, stands
  // in when there is none.
  if (info->description.empty()) return info->name;
  return info->description;
}

Result<DeviceHandle> PulseAudioHost::default_input_device() {
  auto d = connection_->defaults();
  if (!d) return fail(d.error());
  // The name is passed on as the server gives it, so unlike in devices it may be a monitor;
  // input_kind then calls it Virtual.
  if (d->first.empty()) return fail("the sound server names no default input");
  return DeviceHandle{d->first, false};
}

Result<DeviceHandle> PulseAudioHost::default_output_device() {
  auto d = connection_->defaults();
  if (!d) return fail(d.error());
  if (d->second.empty()) return fail("the sound server names no default output");
  return DeviceHandle{d->second, true};
}

Result<MicKind> PulseAudioHost::input_kind(const DeviceHandle& device) {
  if (device.output) return fail("the device has no input");
  struct Query {
    PulseConnection* self;
    std::optional<PulseSourceFacts> facts;
  } q{connection_.get(), std::nullopt};
  // Held from issuing the request until its answer is read. The wait inside finish releases it so
  // the loop thread can reply.
  PulseConnection::Lock lock(*connection_);
  pa_operation* op = pa_context_get_source_info_by_name(
      connection_->context(), device.id.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i) {
          // The properties are copied here because the property list is gone once the callback
          // returns.
          q->facts = PulseSourceFacts{i->monitor_of_sink != PA_INVALID_INDEX, i->card != PA_INVALID_INDEX,
                                      i->owner_module != PA_INVALID_INDEX, property(i->proplist, PA_PROP_DEVICE_BUS),
                                      property(i->proplist, PA_PROP_DEVICE_FORM_FACTOR),
                                      property(i->proplist, PA_PROP_DEVICE_CLASS)};
        }
        if (eol != 0) q->self->signal();
      },
      &q);
  if (auto st = connection_->finish(op); !st) return fail(st.error());
  // An unknown name makes the server end the query without an entry, so the facts are still unset.
  if (!q.facts) return fail("no such audio device: " + device.id);
  return mic_kind_of_source(*q.facts);
}

Result<std::vector<SupportedConfigRange>> PulseAudioHost::supported_input_configs(const DeviceHandle& device) {
  // Asking for the wrong direction gives an empty list here, whereas the default_*_config methods
  // treat it as an error.
  if (device.output) return std::vector<SupportedConfigRange>{};
  auto info = connection_->find(device);
  if (!info) return fail(info.error());
  return ranges_for(*info);
}

Result<std::vector<SupportedConfigRange>> PulseAudioHost::supported_output_configs(const DeviceHandle& device) {
  if (!device.output) return std::vector<SupportedConfigRange>{};
  auto info = connection_->find(device);
  if (!info) return fail(info.error());
  return ranges_for(*info);
}

Result<StreamConfig> PulseAudioHost::default_input_config(const DeviceHandle& device) {
  if (device.output) return fail("the device has no input");
  auto info = connection_->find(device);
  if (!info) return fail(info.error());
  return config_of(*info);
}

Result<StreamConfig> PulseAudioHost::default_output_config(const DeviceHandle& device) {
  if (!device.output) return fail("the device has no output");
  auto info = connection_->find(device);
  if (!info) return fail(info.error());
  return config_of(*info);
}

Result<std::unique_ptr<InputStream>> PulseAudioHost::build_input_stream(const DeviceHandle& device,
                                                                        const StreamConfig& config,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback on_error) {
  if (device.output) return fail("the device has no input");
  auto format = to_pulse(config.sample_format);
  if (!format) {
    return fail(fmt::format("the sound server does not deliver {} samples", sample_format_name(config.sample_format)));
  }
  pa_sample_spec sample_spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The channel count is compared before narrowing matters: 257 channels would become 1 in the
  // 8-bit field and pass as a valid spec.
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
    return fail(fmt::format("the sound server does not take {} channels at {} Hz", config.channels, config.sample_rate));
  }
  auto stream = std::make_unique<PulseInputStream>(connection_, std::move(on_data), std::move(on_error),
                                                   sample_format_bytes(config.sample_format));
  // On failure the stream is destroyed on return, and its destructor disconnects and releases
  // whatever connect had made.
  if (auto st = stream->connect(device, sample_spec); !st) return fail(st.error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

Result<std::unique_ptr<PlaybackStream>> PulseAudioHost::open_playback(const DeviceHandle& device,
                                                                      const StreamConfig& config) {
  StreamConfig f32 = config;
  // Overrides the caller's format so that config() reports what write really takes.
  f32.sample_format = SampleFormat::F32;
  auto stream = std::make_unique<PulsePlaybackStream>(connection_, f32);
  if (auto st = stream->connect(device); !st) return fail(st.error());
  return std::unique_ptr<PlaybackStream>(std::move(stream));
}

Result<bool> PulseAudioHost::default_output_muted() {
  // The default is looked up first and then queried by name, in two round trips. If the default
  // changes in between, the answer is for the earlier device.
  auto d = connection_->defaults();
  if (!d) return fail(d.error());
  if (d->second.empty()) return fail("the sound server names no default output");
  struct Query {
    PulseConnection* self;
    std::optional<bool> muted;
  } q{connection_.get(), std::nullopt};
  PulseConnection::Lock lock(*connection_);
  pa_operation* op = pa_context_get_sink_info_by_name(
      connection_->context(), d->second.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i) q->muted = i->mute != 0;
        if (eol != 0) q->self->signal();
      },
      &q);
  if (auto st = connection_->finish(op); !st) return fail(st.error());
  // Still unset when the sink has vanished since the lookup, since no entry arrives then.
  if (!q.muted) return fail("the default output did not report its mute state");
  return *q.muted;
}

Status PulseAudioHost::set_default_output_muted(bool muted) {
  auto d = connection_->defaults();
  if (!d) return fail(d.error());
  if (d->second.empty()) return fail("the sound server names no default output");
  // Declared before the lock, so it outlives the locked section in which the loop thread may write
  // to it.
  PulseConnection::SuccessReply r{connection_.get()};
  PulseConnection::Lock lock(*connection_);
  return connection_->finish_success(
      pa_context_set_sink_mute_by_name(connection_->context(), d->second.c_str(), muted ? 1 : 0,
                                       &PulseConnection::on_context_success, &r),
      r);
}

Result<std::unique_ptr<DeviceWatch>> PulseAudioHost::watch_devices(std::function<void()> on_change) {
  PulseConnection::Lock lock(*connection_);
  // Subscribing comes before the watcher is added, so a refusal leaves no callback behind and the
  // next call tries again.
  if (!connection_->subscribed) {
    // The server events are included because a change of the default source or sink arrives as
    // one, with no device added or removed.
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    PulseConnection::SuccessReply r{connection_.get()};
    if (auto st = connection_->finish_success(
            pa_context_subscribe(connection_->context(), mask, &PulseConnection::on_context_success, &r), r);
        !st) {
      return fail(st.error());
    }
    connection_->subscribed = true;
  }
  // The list owns the callback, and the returned watch removes it when destroyed, so the caller
  // must keep the watch for as long as it wants notices.
  auto it = connection_->watchers.insert(connection_->watchers.end(), std::move(on_change));
  return std::unique_ptr<DeviceWatch>(std::make_unique<PulseDeviceWatch>(connection_, it));
}

}  // namespace vorsaline::platform
