#include "platform/audio/ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <mutex>

namespace listener::ffmpeg {
namespace {

// One sample as float in [-1, 1).
float sampleAt(const uint8_t* plane, size_t index, AVSampleFormat packed) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<float>(plane[index]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      int16_t v;
      std::memcpy(&v, plane + index * sizeof v, sizeof v);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t v;
      std::memcpy(&v, plane + index * sizeof v, sizeof v);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      int64_t v;
      std::memcpy(&v, plane + index * sizeof v, sizeof v);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, plane + index * sizeof v, sizeof v);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, plane + index * sizeof v, sizeof v);
      return static_cast<float>(v);
    }
    default:
      return 0;
  }
}

}  // namespace

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  if (av_strerror(code, text, sizeof text) < 0) return "Unknown error " + std::to_string(code);
  return text;
}

void silence() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

Result<IOContext> makeReader(void* opaque, int (*read)(void*, uint8_t*, int),
                             int64_t (*seek)(void*, int64_t, int)) {
  constexpr int kBufferSize = 64 * 1024;
  struct Free {
    void operator()(unsigned char* p) const noexcept { av_free(p); }
  };
  std::unique_ptr<unsigned char, Free> buffer(static_cast<unsigned char*>(av_malloc(kBufferSize)));
  if (!buffer) return Error{errorText(AVERROR(ENOMEM))};
  IOContext context(avio_alloc_context(buffer.get(), kBufferSize, 0, opaque, read, nullptr, seek));
  if (!context) return Error{errorText(AVERROR(ENOMEM))};
  buffer.release();  // the context holds it now
  return context;
}

Result<Resampler> makeResampler(const AVChannelLayout& fromLayout, AVSampleFormat fromFormat, int fromRate,
                                const AVChannelLayout& toLayout, AVSampleFormat toFormat, int toRate) {
  silence();
  SwrContext* context = nullptr;
  // FFmpeg 5.1 takes the layouts through non-const pointers but only reads them.
  if (const int made = swr_alloc_set_opts2(&context, const_cast<AVChannelLayout*>(&toLayout), toFormat, toRate,
                                           const_cast<AVChannelLayout*>(&fromLayout), fromFormat, fromRate, 0,
                                           nullptr);
      made < 0) {
    return Error{errorText(made)};
  }
  Resampler owner(context);
  // A good filter: speech is resampled once, and its band edge matters.
  av_opt_set_int(context, "filter_size", 32, 0);
  av_opt_set_int(context, "phase_shift", 10, 0);
  if (const int ready = swr_init(context); ready < 0) return Error{errorText(ready)};
  return owner;
}

Result<int> resample(SwrContext* resampler, uint8_t* out, int room, const uint8_t* in, int frames) {
  // A null input array is FFmpeg's signal to drain.
  const uint8_t* const* input = in != nullptr ? &in : nullptr;
  const int made = swr_convert(resampler, &out, room, const_cast<const uint8_t**>(input), in != nullptr ? frames : 0);
  if (made < 0) return Error{errorText(made)};
  return made;
}

Status resampleMono(SwrContext* resampler, const float* in, int frames, std::vector<float>& out) {
  // Room for what this input makes, or for a drain: it may take several rounds.
  for (;;) {
    const int room = in != nullptr ? swr_get_out_samples(resampler, frames) : 4096;
    if (room < 0) return Error{errorText(room)};
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(room));
    auto made = resample(resampler, reinterpret_cast<uint8_t*>(out.data() + at), room,
                         reinterpret_cast<const uint8_t*>(in), frames);
    if (!made.ok()) {
      out.resize(at);
      return made.error();
    }
    out.resize(at + static_cast<size_t>(made.value()));
    if (in != nullptr || made.value() < room) return success();
  }
}

bool mixToMono(const uint8_t* const* data, AVSampleFormat format, int channels, int frames, float* out) {
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
      break;
    default:
      return false;
  }
  if (channels <= 0 || frames < 0) return false;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const auto count = static_cast<size_t>(channels);
  // Summed in double: 512 channels of float lose nothing a listener hears.
  for (size_t i = 0; i < static_cast<size_t>(frames); ++i) {
    double sum = 0;
    for (size_t c = 0; c < count; ++c) {
      sum += planar ? sampleAt(data[c], i, packed) : sampleAt(data[0], i * count + c, packed);
    }
    out[i] = static_cast<float>(sum / static_cast<double>(count));
  }
  return true;
}

AVSampleFormat sampleFormat(SampleType type) {
  return type == SampleType::kInt16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
}

}  // namespace listener::ffmpeg
