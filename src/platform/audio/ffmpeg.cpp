#include "platform/audio/ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <mutex>

namespace listener::ffmpeg {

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

AVSampleFormat sampleFormat(SampleType type) {
  return type == SampleType::kInt16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
}

}  // namespace listener::ffmpeg
