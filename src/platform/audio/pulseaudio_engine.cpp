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
  // Connects a corked record stream to the source a client gets; fails with
  // the server's reason.
  Status connectStream();
  // Waits, with the loop locked, until `done` holds or the context failed.
  template <class Done>
  bool waitFor(Done done);
  // Waits, with the loop locked, for a query the server answers through `done`.
  void complete(Operation operation, const bool& done);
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

void PulseAudioEngine::complete(Operation operation, const bool& done) {
  if (operation) waitFor([&] { return done; });
}

template <class Done>
bool PulseAudioEngine::waitFor(Done done) {
  for (;;) {
    if (done()) return true;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return false;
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
  // No server is started for the listener: a desktop without one has no microphone.
  const bool started = pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                       pa_threaded_mainloop_start(loop) >= 0;
  if (!started || !waitFor([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; })) {
    connected_ = Error{contextError()};
    return;
  }
  connected_ = connectStream();
}

Status PulseAudioEngine::connectStream() {
  // A source named by PULSE_SOURCE must exist: PipeWire would quietly record
  // the default one instead, which is not the microphone the user chose.
  if (const char* chosen = std::getenv("PULSE_SOURCE"); chosen != nullptr && *chosen != '\0') {
    struct Query {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool found = false;
    } query{loop_.get()};
    complete(Operation(pa_context_get_source_info_by_name(
                 context_.get(), chosen,
                 [](pa_context*, const pa_source_info* info, int eol, void* data) {
                   auto* q = static_cast<Query*>(data);
                   if (eol == 0 && info != nullptr) q->found = true;
                   if (eol != 0) q->done = true;
                   signalLoop(q->loop);
                 },
                 &query)),
             query.done);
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
  const bool ready = pa_stream_connect_record(stream.get(), nullptr, nullptr, flags) >= 0 &&
                     waitFor([&] {
                       const auto state = pa_stream_get_state(stream.get());
                       return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                     }) &&
                     pa_stream_get_state(stream.get()) == PA_STREAM_READY;
  if (!ready) return Error{contextError()};  // the stream goes, with the loop still locked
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
  complete(Operation(pa_stream_set_buffer_attr(stream_.get(), &attributes, finished, &attributed)), attributed.done);
  complete(Operation(pa_stream_cork(stream_.get(), 0, finished, &uncorked)), uncorked.done);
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
