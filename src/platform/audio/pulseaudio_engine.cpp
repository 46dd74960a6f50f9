// The audio engine on PulseAudio's asynchronous client API.
//
// A threaded main loop runs the library; every call into it is made with the
// loop's lock held, as the library requires, and its callbacks (the tap's
// among them) run on the loop's thread with that lock held.
//
// Capture records from the source the server gives any client that names
// none: the one PULSE_SOURCE names, the one chosen for this program in the
// desktop's sound settings, or the default. The record stream is connected
// (corked) when the format is first asked for, with the rate and channels
// fixed to that source's, so the format reported is the one of the source
// actually recorded; `start` uncorks it. Samples come in 32-bit float.
//
// Every wait for the server is bounded (kServerWait): a server that accepts
// the connection and then never answers would otherwise hold the listener
// for the library's own timeout, half a minute.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio/pulseaudio_engine.h"

namespace listener {
namespace {

// Owners of the library's objects. Contexts and streams are let go with the
// loop locked, as every call into the library is made.
struct MainLoopFree {
  void operator()(pa_threaded_mainloop* loop) const noexcept {
    pa_threaded_mainloop_stop(loop);  // joins the loop's thread: never called with the lock held
    pa_threaded_mainloop_free(loop);
  }
};
using MainLoop = std::unique_ptr<pa_threaded_mainloop, MainLoopFree>;
struct ContextFree {
  void operator()(pa_context* context) const noexcept {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
using Context = std::unique_ptr<pa_context, ContextFree>;
struct StreamFree {
  void operator()(pa_stream* stream) const noexcept {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamFree>;
struct OperationFree {
  void operator()(pa_operation* operation) const noexcept { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationFree>;

// Holds the main loop's lock for a scope; nothing when there is no loop.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* const loop_;
};

// Longest fragment asked of the server, whatever the tap asks: how late the
// tap may hear the newest audio. PulseAudio hands a source's audio on as it
// comes; PipeWire runs its whole graph at the period of its most demanding
// client, the fragment asked, and hands a burst written into the source on up
// to two fragments later. 10 ms fragments made that period 256 frames at
// 48 kHz, and on a busy machine (four live calls beside each other on twelve
// cores) the server missed periods, each one 256 frames lost from every
// recording client: 12 calls of 12 lost audio, 8 of them words. With the
// tap's 4096 frames (85 ms at 48 kHz) none of 48 did, and a call's finals
// came as soon (bench/live_bench.py on PipeWire, median 0.20 s after the
// audio, 0.22 s at 10 ms) while the server took 1 % of a core instead of 7 %.
constexpr double kLongestFragment = 0.1;  // seconds
// A stop waits for this many deliveries: the fragment that holds what was
// captured up to the stop may be two behind.
constexpr uint64_t kStopDeliveries = 2;
// How long a stop waits for them at most: several fragments, so a delivery
// late on a loaded machine is still waited for, while a server that went
// silent can't hold the stop.
constexpr double kStopWait = 0.3;  // seconds
// How long connecting (the context, and the record stream ready), or
// starting, may wait for the server's answers. A server answers in
// milliseconds; this leaves room for one on a loaded two-core machine, or
// under the sanitizers, while a hung one is given up in a few seconds.
constexpr pa_usec_t kServerWait = 5 * PA_USEC_PER_SEC;

// A time event on the loop that marks the waits it bounds as over once
// `wait` has passed, and wakes the waiter. Made and let go with the loop
// locked; its event runs on the loop's thread, with the lock held.
class Deadline {
 public:
  Deadline(pa_context* context, pa_threaded_mainloop* loop, pa_usec_t wait)
      : loop_(loop), api_(pa_threaded_mainloop_get_api(loop)) {
    event_ = pa_context_rttime_new(context, pa_rtclock_now() + wait, &Deadline::onTime, this);
  }
  ~Deadline() {
    if (event_ != nullptr) api_->time_free(event_);
  }
  // The event holds this object's address.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the wait is over; with no event made, at once, so nothing waits unbounded.
  bool passed() const { return passed_ || event_ == nullptr; }

 private:
  static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* deadline = static_cast<Deadline*>(data);
    deadline->passed_ = true;
    pa_threaded_mainloop_signal(deadline->loop_, 0);
  }

  pa_threaded_mainloop* const loop_;
  pa_mainloop_api* const api_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

class PulseAudioEngine final : public AudioEngine, private AudioEngine::InputNode {
 public:
  PulseAudioEngine() = default;
  // Owns the connection to the server; the library calls back into it.
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;
  ~PulseAudioEngine() override;

  AudioEngine::InputNode& inputNode() override { return *this; }
  Status start() override;
  void stop() override;

 private:
  Result<AudioFormat> outputFormat(int bus) override;
  void installTap(int bus, uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap(int bus) override;

  // Connects to the server and the record stream, corked, once.
  void connect();
  // Connects a corked record stream to the source a client gets, within
  // `deadline`; fails with the server's reason.
  Status connectStream(const Deadline& deadline);
  // Waits, with the loop locked, until `done` holds; fails when the context
  // failed first or `deadline` passed.
  template <class Done>
  Status waitFor(const Deadline& deadline, Done done);
  // Waits, with the loop locked, for a query the server answers through
  // `done`; one not answered by `deadline` is cancelled, so that its answer,
  // should it come, reaches no one.
  Status complete(const Deadline& deadline, Operation operation, const bool& done);
  // Hands what `stream` holds to the tap; on the loop's thread.
  void onRead(pa_stream* stream);
  std::string contextError() const;

  MainLoop loop_;
  Context context_;  // made, used and let go with the loop locked
  Stream stream_;    // likewise; connected corked, uncorked while capture runs
  bool connectTried_ = false;
  Status connected_ = Error{"No sound server"};  // what `connect` came to
  AudioFormat streamFormat_;                     // the stream's, once connected
  bool capturing_ = false;                       // uncorked by `start`, until `stop`

  // Set before `start` uncorks the stream (which orders them before every
  // read); used on the loop's thread while capture runs.
  TapBlock tap_;
  uint32_t bufferSize_ = 4096;
  AudioFormat tapFormat_;
  int64_t framesCaptured_ = 0;

  // Deliveries, counted for the stop: it waits for the audio captured up to
  // the moment it was called.
  std::mutex deliveryMutex_;
  std::condition_variable delivered_;
  uint64_t deliveries_ = 0;  // guarded by deliveryMutex_
};

// A change the loop's callbacks report: wake the caller waiting on the loop.
void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

PulseAudioEngine::~PulseAudioEngine() {
  stop();
  if (context_) {
    LoopLock lock(loop_.get());
    context_.reset();
  }
  // loop_ goes last, stopping its thread.
}

std::string PulseAudioEngine::contextError() const {
  return context_ ? pa_strerror(pa_context_errno(context_.get())) : "No sound server";
}

Status PulseAudioEngine::complete(const Deadline& deadline, Operation operation, const bool& done) {
  if (!operation) return Error{contextError()};
  Status answered = waitFor(deadline, [&] { return done; });
  if (!answered.ok()) pa_operation_cancel(operation.get());
  return answered;
}

template <class Done>
Status PulseAudioEngine::waitFor(const Deadline& deadline, Done done) {
  for (;;) {
    if (done()) return success();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return Error{contextError()};
    if (deadline.passed()) return Error{pa_strerror(PA_ERR_TIMEOUT)};
    pa_threaded_mainloop_wait(loop_.get());
  }
}

void PulseAudioEngine::connect() {
  if (connectTried_) return;
  connectTried_ = true;
  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_) return;
  pa_threaded_mainloop* loop = loop_.get();
  LoopLock lock(loop);
  context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop), "listen"));
  if (!context_) return;
  pa_context_set_state_callback(
      context_.get(), [](pa_context*, void* data) { signalLoop(static_cast<pa_threaded_mainloop*>(data)); }, loop);
  // One bound for the whole connection: the context ready, then the stream.
  const Deadline deadline(context_.get(), loop, kServerWait);
  // No server is started for the listener: a desktop without one has no microphone.
  const bool started = pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                       pa_threaded_mainloop_start(loop) >= 0;
  if (!started) {
    connected_ = Error{contextError()};
    return;
  }
  connected_ = waitFor(deadline, [&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; });
  if (connected_.ok()) connected_ = connectStream(deadline);
}

Status PulseAudioEngine::connectStream(const Deadline& deadline) {
  // A source named by PULSE_SOURCE must exist: PipeWire would quietly record
  // the default one instead, which is not the microphone the user chose.
  if (const char* chosen = std::getenv("PULSE_SOURCE"); chosen != nullptr && *chosen != '\0') {
    struct Query {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool found = false;
    } query{loop_.get()};
    Operation asked(pa_context_get_source_info_by_name(
        context_.get(), chosen,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr) q->found = true;
          if (eol != 0) q->done = true;
          signalLoop(q->loop);
        },
        &query));
    if (auto answered = complete(deadline, std::move(asked), query.done); !answered.ok()) return answered;
    if (!query.found) return Error{std::string(pa_strerror(PA_ERR_NOENTITY)) + ": " + chosen};
  }
  // A placeholder format: the server fixes rate and channels (and their map)
  // to the source's as the stream connects.
  pa_sample_spec placeholder{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, placeholder.channels, PA_CHANNEL_MAP_DEFAULT);
  Stream stream(pa_stream_new(context_.get(), "listen", &placeholder, &map));
  if (!stream) return Error{contextError()};
  pa_stream_set_state_callback(
      stream.get(), [](pa_stream*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
      loop_.get());
  pa_stream_set_read_callback(
      stream.get(), [](pa_stream* s, size_t, void* engine) { static_cast<PulseAudioEngine*>(engine)->onRead(s); },
      this);
  // No source named: the server picks it, as for any client (PULSE_SOURCE is
  // read by the library itself).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_FIX_RATE |
                                                    PA_STREAM_FIX_CHANNELS | PA_STREAM_ADJUST_LATENCY);
  // On a failure the stream goes here, with the loop still locked.
  if (pa_stream_connect_record(stream.get(), nullptr, nullptr, flags) < 0) return Error{contextError()};
  const Status settled = waitFor(deadline, [&] {
    const auto state = pa_stream_get_state(stream.get());
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled.ok()) return settled;
  if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) return Error{contextError()};
  const pa_sample_spec* connected = pa_stream_get_sample_spec(stream.get());
  streamFormat_ = AudioFormat{static_cast<double>(connected->rate), connected->channels, SampleType::kFloat32};
  stream_ = std::move(stream);
  return success();
}

Result<AudioFormat> PulseAudioEngine::outputFormat(int) {
  connect();
  if (!connected_.ok()) return connected_.error();
  return streamFormat_;
}

void PulseAudioEngine::installTap(int, uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  tap_ = std::move(block);
  bufferSize_ = std::max<uint32_t>(bufferSize, 1);
  tapFormat_ = format;
}

void PulseAudioEngine::removeTap(int) {
  TapBlock released;
  {
    LoopLock lock(loop_.get());
    released = std::exchange(tap_, nullptr);
  }
  // `released`, and what it holds, goes here, outside the loop's lock.
}

Status PulseAudioEngine::start() {
  connect();
  if (!connected_.ok()) return connected_.error();
  if (!(tapFormat_ == streamFormat_)) return Error{pa_strerror(PA_ERR_NOTSUPPORTED)};
  LoopLock lock(loop_.get());
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) return Error{contextError()};
  // Fragments of at most kLongestFragment, and no longer than the tap asks.
  const auto fragment =
      std::min<uint32_t>(bufferSize_, static_cast<uint32_t>(streamFormat_.sampleRate * kLongestFragment));
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // the server's defaults, but:
  attributes.fragsize = std::max<uint32_t>(fragment, 1) * static_cast<uint32_t>(streamFormat_.bytesPerFrame());
  struct Done {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool ok = false;
  } attributed{loop_.get()}, uncorked{loop_.get()};
  const auto finished = [](pa_stream*, int success, void* data) {
    auto* d = static_cast<Done*>(data);
    d->done = true;
    d->ok = success != 0;
    signalLoop(d->loop);
  };
  const Deadline deadline(context_.get(), loop_.get(), kServerWait);
  // A server that won't take the fragment size keeps its own: no reason to give up the call.
  (void)complete(deadline, Operation(pa_stream_set_buffer_attr(stream_.get(), &attributes, finished, &attributed)),
                 attributed.done);
  if (auto answered =
          complete(deadline, Operation(pa_stream_cork(stream_.get(), 0, finished, &uncorked)), uncorked.done);
      !answered.ok()) {
    return answered;
  }
  if (!uncorked.ok) return Error{contextError()};
  capturing_ = true;
  return success();
}

void PulseAudioEngine::onRead(pa_stream* stream) {
  const size_t frameBytes = tapFormat_.bytesPerFrame();
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const auto frames = static_cast<uint32_t>(bytes / frameBytes);
    std::shared_ptr<PcmBuffer> buffer;
    if (auto made = PcmBuffer::make(tapFormat_, frames); frames > 0 && made.ok()) {
      buffer = std::move(made.value());
      // A hole in the stream (data lost by the server) stays on the timeline as silence.
      if (data != nullptr) {
        std::memcpy(buffer->data(), data, size_t{frames} * frameBytes);
      } else {
        std::memset(buffer->data(), 0, size_t{frames} * frameBytes);
      }
      buffer->setFrameLength(frames);
    }
    pa_stream_drop(stream);
    if (buffer && tap_) {
      tap_(std::move(buffer), AudioTime{framesCaptured_, tapFormat_.sampleRate});
      framesCaptured_ += frames;
    }
  }
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    ++deliveries_;
  }
  delivered_.notify_all();
}

void PulseAudioEngine::stop() {
  if (capturing_) {
    capturing_ = false;
    // The server hands audio over a fragment at a time: wait for the
    // fragment that holds what was captured up to now, so its words are not
    // lost.
    std::unique_lock<std::mutex> lock(deliveryMutex_);
    const uint64_t before = deliveries_;
    delivered_.wait_for(lock, std::chrono::duration<double>(kStopWait),
                        [&] { return deliveries_ >= before + kStopDeliveries; });
  }
  if (stream_) {
    LoopLock lock(loop_.get());
    stream_.reset();
  }
}

}  // namespace

std::unique_ptr<AudioEngine> makePulseAudioEngine() { return std::make_unique<PulseAudioEngine>(); }

}  // namespace listener
