#pragma once
// The live preview of a take: while a take records on a native model that can stream, one worker
// per take feeds the audio to the model's stream and shows its committed and tentative text in the
// overlay; when the take ends the stream's final text is the take's transcript. Here: the messages
// that reach the worker, its answer, the handle the recorder's sample callback feeds, and the seam
// through which the worker drives a loaded model's stream (the engine's own, or a scripted one in
// tests). The worker itself is part of the transcription manager.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/wrapper/stenari.h"
#include "src/audio_toolkit/text/language_source.h"
#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/managers/transcription/loaded_engine.h"

namespace vorsaline::managers {

// The answer to `Finish`.
struct LiveStreamReply {
  // The take's transcript, as a batch run would have produced it.
  struct Transcript {
    text::LanguageSource language_source;
    std::string text;
    std::vector<std::string> model_languages;
  };
  // Transcribe the recording in batch.
  struct Fallback {};
  std::variant<Transcript, Fallback> reply;
};

namespace detail {
struct ReplyState;
}

// The one answer of a `Finish`. Dropped unanswered, it tells the receiver so.
class LiveStreamReplySender {
 public:
  explicit LiveStreamReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  LiveStreamReplySender(LiveStreamReplySender&&) noexcept = default;
  LiveStreamReplySender& operator=(LiveStreamReplySender&& other) noexcept;
  LiveStreamReplySender(const LiveStreamReplySender&) = delete;
  LiveStreamReplySender& operator=(const LiveStreamReplySender&) = delete;
  ~LiveStreamReplySender();
  void send(LiveStreamReply reply);

 private:
  void finish(std::optional<LiveStreamReply> reply);
  std::shared_ptr<detail::ReplyState> state_;
};

class LiveStreamReplyReceiver {
 public:
  explicit LiveStreamReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  enum class Outcome { received, closed, timed_out };
  // Waits on the channel's clock until the answer came, the sender went unanswered, or the deadline.
  Outcome wait_until(Clock::Monotonic deadline);
  // The answer, once wait_until said it was received.
  LiveStreamReply take();

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// A reply channel whose receiver waits on `clock`.
std::pair<LiveStreamReplySender, LiveStreamReplyReceiver> make_live_stream_reply(const Clock& clock);

// What reaches the worker, in the order sent.
struct LiveStreamMessage {
  // A copy of one recorder chunk, 16 kHz mono.
  struct Samples {
    std::vector<float> samples;
  };
  // Finalize, answer, end.
  struct Finish {
    LiveStreamReplySender reply;
  };
  // Discard the stream and end without an answer.
  struct Cancel {};
  std::variant<Samples, Finish, Cancel> message;
};

class LiveStreamReceiver;

// The sending end of the worker's channel. Copies share it; when the last one goes the channel
// closes, and the worker sees the end once it has taken what is queued.
class LiveStreamSender {
 public:
  // False when the worker has gone; the message is dropped.
  bool send(LiveStreamMessage message) const;

 private:
  struct Link;
  explicit LiveStreamSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  std::shared_ptr<Link> link_;
  friend std::pair<LiveStreamSender, LiveStreamReceiver> make_live_stream_channel();
};

class LiveStreamReceiver {
 public:
  LiveStreamReceiver(LiveStreamReceiver&&) noexcept = default;
  LiveStreamReceiver& operator=(LiveStreamReceiver&&) = delete;
  LiveStreamReceiver(const LiveStreamReceiver&) = delete;
  // Later sends fail.
  ~LiveStreamReceiver();
  // The next message; none once every sender is gone and the queue is empty.
  std::optional<LiveStreamMessage> receive();

 private:
  explicit LiveStreamReceiver(std::shared_ptr<Channel<LiveStreamMessage>> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<Channel<LiveStreamMessage>> channel_;
  friend std::pair<LiveStreamSender, LiveStreamReceiver> make_live_stream_channel();
};

// An unbounded channel with many senders and one receiver.
std::pair<LiveStreamSender, LiveStreamReceiver> make_live_stream_channel();

// The handle through which audio and control messages reach the current worker. The recorder's
// sample callback holds it too: with no stream running, a chunk costs one atomic load.
class LiveStreamHandle {
 public:
  // Recorder's worker thread: sends a copy of the chunk to the worker, if one streams.
  void feed_live_stream(std::span<const float> samples);
  // A new worker's sender replaces any earlier one; the handle is active afterwards.
  void install(LiveStreamSender sender);
  // Inactive afterwards; the sender, if one was there.
  std::optional<LiveStreamSender> take();
  // Inactive and empty afterwards: nothing more is fed and the take goes to batch.
  void clear();
  bool active() const { return active_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  std::optional<LiveStreamSender> sender_;
};

// What a feed or a finalize of a stream reports.
struct StreamFigures {
  bool stable_changed = false;
  bool tail_changed = false;
  std::int32_t revision = 0;
  std::int64_t input_received_ms = 0;
  std::int64_t committed_audio_ms = 0;
  std::int64_t buffered_ms = 0;
};

// The stream's text: the committed prefix only grows; the tentative suffix may still change.
struct StreamTexts {
  std::string full;
  std::string committed;
  std::string tentative;
};

// A stream that has begun on a loaded model. Errors are the engine's texts. Dropping one that is
// still active resets it.
class EngineStream {
 public:
  virtual ~EngineStream() = default;
  virtual Result<StreamFigures> feed(std::span<const float> samples) = 0;
  virtual StreamTexts text() = 0;
  virtual Result<StreamFigures> finalize() = 0;
  virtual void reset() = 0;
  // The language the model detected in its last result, if it told one.
  virtual std::optional<std::string> detected_language() = 0;
};

// A loaded native model as the live preview sees it.
class StreamableModel {
 public:
  virtual ~StreamableModel() = default;
  virtual std::string architecture() const = 0;
  virtual std::string variant() const = 0;
  virtual std::string backend() const = 0;
  virtual stenari::Capabilities capabilities() const = 0;
  // Refused while another stream is active on the model.
  virtual Result<std::unique_ptr<EngineStream>> begin(const stenari::RunParams& params) = 0;
};

// The view of a native engine the worker took out of the slot; it lives no longer than the engine.
using StreamOpener = std::function<std::unique_ptr<StreamableModel>(StenariEngine& engine)>;
// The engine's own streams.
std::unique_ptr<StreamableModel> native_streamable_model(StenariEngine& engine);

// The payload of `stream-text-event`.
struct StreamTextEvent {
  std::string committed;
  std::string tentative;
};
Json to_json(const StreamTextEvent& event);

}  // namespace vorsaline::managers
