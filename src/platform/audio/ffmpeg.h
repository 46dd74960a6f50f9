// Small helpers shared by the parts built on FFmpeg's libraries: owners of
// their handles, error texts, and silencing their log.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

#include "platform/audio/pcm_buffer.h"

namespace listener::ffmpeg {

// FFmpeg's readable description of an error code.
std::string errorText(int code);

// Switches FFmpeg's own logging off, once; before any other call.
void silence();

struct SwrFree {
  void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFree>;

// A resampler between two interleaved formats, with channel layouts as
// FFmpeg's defaults for the channel counts; none when FFmpeg refuses.
Resampler makeResampler(const AVChannelLayout& fromLayout, AVSampleFormat fromFormat, int fromRate,
                        const AVChannelLayout& toLayout, AVSampleFormat toFormat, int toRate);

AVSampleFormat sampleFormat(SampleType type);

}  // namespace listener::ffmpeg
