// The audio engine on PulseAudio's asynchronous client API.
//
// A threaded main loop runs the library; every call into it is made with the
// loop's lock held, as the library requires, and its callbacks (the tap's
// among them) run on the loop's thread with that lock held. Capture reads the
// default source in 32-bit float at the source's own rate and channels.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/audio/audio_engine.h"

namespace listener {
namespace {

// Longest fragment asked of the server, whatever the tap asks: how late the
// tap hears the newest audio, and how much a stop waits for.
constexpr double kLongestFragment = 0.05;  // seconds

class PulseAudioEngine final : public AudioEngine, private AudioEngine::InputNode {
 public:
  PulseAudioEngine() = default;
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;
  ~PulseAudioEngine() override;

  AudioEngine::InputNode& inputNode() override { return *this; }
  Status start() override;
  void stop() override;

 private:
  AudioFormat outputFormat(int bus) override;
  void installTap(int bus, uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  void removeTap(int bus) override;

  // Connects to the server and finds the default source, once.
  void connect();
  // Waits, with the loop locked, until `done` holds or the context failed.
  template <class Done>
  bool waitFor(Done done);
  // Waits, with the loop locked, for a query the server answers through
  // `done`, then lets go of it.
  void complete(pa_operation* operation, const bool& done);
  void onRead(size_t bytes);
  std::string contextError() const;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool connectTried_ = false;
  std::string source_;  // the default source's name
  AudioFormat sourceFormat_;

  // Set before capture starts; used on the loop's thread while it runs.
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

// A read of the loop's state from a callback: signal the waiting caller.
void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

PulseAudioEngine::~PulseAudioEngine() {
  if (loop_ == nullptr) return;
  stop();
  pa_threaded_mainloop_lock(loop_);
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string PulseAudioEngine::contextError() const {
  return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "No sound server";
}

void PulseAudioEngine::complete(pa_operation* operation, const bool& done) {
  if (operation == nullptr) return;
  waitFor([&] { return done; });
  pa_operation_unref(operation);
}

template <class Done>
bool PulseAudioEngine::waitFor(Done done) {
  for (;;) {
    if (done()) return true;
    const auto state = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
}

void PulseAudioEngine::connect() {
  if (connectTried_) return;
  connectTried_ = true;
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "listen");
  if (context_ == nullptr) {
    pa_threaded_mainloop_unlock(loop_);
    return;
  }
  pa_context_set_state_callback(
      context_, [](pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  // No server is started for the listener: a desktop without one has no microphone.
  const bool started = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                       pa_threaded_mainloop_start(loop_) >= 0;
  if (!started || !waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
    pa_threaded_mainloop_unlock(loop_);
    return;
  }

  struct Query {
    PulseAudioEngine* engine;
    bool done = false;
  } query{this};
  complete(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query*>(data);
        if (info != nullptr && info->default_source_name != nullptr) q->engine->source_ = info->default_source_name;
        q->done = true;
        signalLoop(q->engine->loop_);
      },
      &query), query.done);
  if (!source_.empty()) {
    query.done = false;
    complete(pa_context_get_source_info_by_name(
        context_, source_.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info != nullptr) {
            q->engine->sourceFormat_ = AudioFormat{static_cast<double>(info->sample_spec.rate),
                                                   info->sample_spec.channels, SampleType::kFloat32};
          } else {
            q->done = true;
          }
          signalLoop(q->engine->loop_);
        },
        &query), query.done);
  }
  pa_threaded_mainloop_unlock(loop_);
}

AudioFormat PulseAudioEngine::outputFormat(int) {
  connect();
  return sourceFormat_;
}

void PulseAudioEngine::installTap(int, uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  tap_ = std::move(block);
  bufferSize_ = std::max<uint32_t>(bufferSize, 1);
  tapFormat_ = format;
}

void PulseAudioEngine::removeTap(int) {
  if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  TapBlock released = std::move(tap_);
  tap_ = nullptr;
  if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  // `released`, and what it holds, goes here, outside the loop's lock.
}

Status PulseAudioEngine::start() {
  connect();
  if (loop_ == nullptr || context_ == nullptr) return Error{"No sound server"};
  if (!(tapFormat_.sampleRate > 0) || tapFormat_.channelCount == 0 ||
      tapFormat_.channelCount > PA_CHANNELS_MAX || tapFormat_.sampleType != SampleType::kFloat32) {
    return Error{pa_strerror(PA_ERR_NOTSUPPORTED)};
  }
  pa_threaded_mainloop_lock(loop_);
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(tapFormat_.sampleRate),
                            static_cast<uint8_t>(tapFormat_.channelCount)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(context_, "listen", &sampleSpec, &map);
  if (stream_ == nullptr) {
    Error error{contextError()};
    pa_threaded_mainloop_unlock(loop_);
    return error;
  }
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  pa_stream_set_read_callback(
      stream_, [](pa_stream*, size_t bytes, void* engine) { static_cast<PulseAudioEngine*>(engine)->onRead(bytes); },
      this);
  const auto fragment =
      std::min<uint32_t>(bufferSize_, static_cast<uint32_t>(sampleSpec.rate * kLongestFragment));
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // the server's defaults, but:
  attributes.fragsize = std::max<uint32_t>(fragment, 1) * static_cast<uint32_t>(pa_frame_size(&sampleSpec));
  const bool connected =
      pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &attributes,
                               PA_STREAM_ADJUST_LATENCY) >= 0 &&
      waitFor([&] {
        const auto state = pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      }) &&
      pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!connected) {
    Error error{contextError()};
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(loop_);
    return error;
  }
  pa_threaded_mainloop_unlock(loop_);
  return success();
}

void PulseAudioEngine::onRead(size_t) {
  const size_t frameBytes = tapFormat_.bytesPerFrame();
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const auto frames = static_cast<uint32_t>(bytes / frameBytes);
    auto buffer = frames > 0 ? PcmBuffer::make(tapFormat_, frames) : nullptr;
    if (buffer) {
      // A hole in the stream (data lost by the server) stays on the timeline as silence.
      if (data != nullptr) {
        std::memcpy(buffer->data(), data, size_t{frames} * frameBytes);
      } else {
        std::memset(buffer->data(), 0, size_t{frames} * frameBytes);
      }
      buffer->setFrameLength(frames);
    }
    pa_stream_drop(stream_);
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
  if (loop_ == nullptr || stream_ == nullptr) return;
  // The server hands audio over a fragment at a time: wait for the fragment
  // that holds what was captured up to now, so its words are not lost.
  {
    std::unique_lock<std::mutex> lock(deliveryMutex_);
    const uint64_t before = deliveries_;
    delivered_.wait_for(lock, std::chrono::duration<double>(kLongestFragment * 2.5),
                        [&] { return deliveries_ > before; });
  }
  pa_threaded_mainloop_lock(loop_);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  pa_threaded_mainloop_unlock(loop_);
}

}  // namespace

std::unique_ptr<AudioEngine> makePulseAudioEngine() { return std::make_unique<PulseAudioEngine>(); }

}  // namespace listener
