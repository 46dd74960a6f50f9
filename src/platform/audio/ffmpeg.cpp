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

Resampler makeResampler(const AVChannelLayout& fromLayout, AVSampleFormat fromFormat, int fromRate,
                        const AVChannelLayout& toLayout, AVSampleFormat toFormat, int toRate) {
  silence();
  SwrContext* context = nullptr;
  // FFmpeg 5.1 takes the layouts through non-const pointers but only reads them.
  if (swr_alloc_set_opts2(&context, const_cast<AVChannelLayout*>(&toLayout), toFormat, toRate,
                          const_cast<AVChannelLayout*>(&fromLayout), fromFormat, fromRate,
                          0, nullptr) < 0) {
    return nullptr;
  }
  Resampler owner(context);
  // A good filter: speech is resampled once, and its band edge matters.
  av_opt_set_int(context, "filter_size", 32, 0);
  av_opt_set_int(context, "phase_shift", 10, 0);
  if (swr_init(context) < 0) return nullptr;
  return owner;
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
