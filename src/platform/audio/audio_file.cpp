#include "platform/audio/audio_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
}

namespace listener {
namespace {

constexpr uint32_t kMaxChannels = 8;

}  // namespace

Result<std::unique_ptr<AudioFile>> AudioFile::openForReading(const std::string& path) {
  ffmpeg::silence();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Error{std::strerror(errno)};
  if (S_ISDIR(info.st_mode)) return Error{std::strerror(EISDIR)};
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};

  std::unique_ptr<AudioFile> file(new AudioFile);
  // "file:" makes the whole path a file name; the whitelist keeps a container
  // from reaching out to other protocols on its own.
  const std::string url = "file:" + path;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&file->format_context_, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return Error{ffmpeg::errorText(opened)};
  if (const int found = avformat_find_stream_info(file->format_context_, nullptr); found < 0) {
    return Error{ffmpeg::errorText(found)};
  }
  const AVCodec* decoder = nullptr;
  file->stream_ = av_find_best_stream(file->format_context_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (file->stream_ < 0) return Error{ffmpeg::errorText(file->stream_)};
  if (decoder == nullptr) return Error{ffmpeg::errorText(AVERROR_DECODER_NOT_FOUND)};
  const AVStream* stream = file->format_context_->streams[file->stream_];
  for (unsigned i = 0; i < file->format_context_->nb_streams; ++i) {
    if (static_cast<int>(i) != file->stream_) file->format_context_->streams[i]->discard = AVDISCARD_ALL;
  }

  file->codec_ = avcodec_alloc_context3(decoder);
  if (file->codec_ == nullptr) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  if (const int copied = avcodec_parameters_to_context(file->codec_, stream->codecpar); copied < 0) {
    return Error{ffmpeg::errorText(copied)};
  }
  if (const int ready = avcodec_open2(file->codec_, decoder, nullptr); ready < 0) {
    return Error{ffmpeg::errorText(ready)};
  }
  const int rate = file->codec_->sample_rate;
  const int channels = file->codec_->ch_layout.nb_channels;
  if (rate <= 0 || channels <= 0) return Error{ffmpeg::errorText(AVERROR_INVALIDDATA)};
  file->format_ = AudioFormat{static_cast<double>(rate),
                              channels <= static_cast<int>(kMaxChannels) ? static_cast<uint32_t>(channels) : 1,
                              SampleType::kFloat32};
  file->packet_ = av_packet_alloc();
  file->frame_ = av_frame_alloc();
  if (file->packet_ == nullptr || file->frame_ == nullptr) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  return file;
}

AudioFile::~AudioFile() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_close_input(&format_context_);
  av_channel_layout_uninit(&resamplerInput_);
}

Result<std::shared_ptr<PcmBuffer>> AudioFile::read(uint32_t frames) {
  const size_t channels = format_.channelCount;
  while ((pending_.size() - pendingAt_) / channels < frames && !decoderDrained_) {
    if (auto status = decodeMore(); !status.ok()) return status.error();
  }
  const auto available = static_cast<uint32_t>(std::min<size_t>(frames, (pending_.size() - pendingAt_) / channels));
  auto buffer = PcmBuffer::make(format_, std::max<uint32_t>(available, 1));
  if (!buffer) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  if (available > 0) {
    std::memcpy(buffer->floatData(), pending_.data() + pendingAt_, size_t{available} * channels * sizeof(float));
  }
  buffer->setFrameLength(available);
  pendingAt_ += size_t{available} * channels;
  if (pendingAt_ == pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
  }
  return buffer;
}

Status AudioFile::decodeMore() {
  // Frames the decoder already holds come first.
  for (;;) {
    const int received = avcodec_receive_frame(codec_, frame_);
    if (received == 0) {
      const Status status = resample(frame_);
      av_frame_unref(frame_);
      return status;
    }
    if (received == AVERROR_EOF) {
      decoderDrained_ = true;
      return drainDecoder();
    }
    if (received != AVERROR(EAGAIN)) return Error{ffmpeg::errorText(received)};
    if (inputEnded_) return Error{ffmpeg::errorText(AVERROR_BUG)};

    const int read = av_read_frame(format_context_, packet_);
    if (read == AVERROR_EOF) {
      inputEnded_ = true;
      if (const int sent = avcodec_send_packet(codec_, nullptr); sent < 0 && sent != AVERROR_EOF) {
        return Error{ffmpeg::errorText(sent)};
      }
      continue;
    }
    if (read < 0) return Error{ffmpeg::errorText(read)};
    if (packet_->stream_index == stream_) {
      const int sent = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (sent < 0) return Error{ffmpeg::errorText(sent)};
    } else {
      av_packet_unref(packet_);
    }
  }
}

Status AudioFile::drainDecoder() {
  // What the resampler still holds at the end of the stream.
  if (!resampler_) return success();
  const size_t channels = format_.channelCount;
  for (;;) {
    const int room = 4096;
    const size_t at = pending_.size();
    pending_.resize(at + room * channels);
    auto* out = reinterpret_cast<uint8_t*>(pending_.data() + at);
    const int made = swr_convert(resampler_.get(), &out, room, nullptr, 0);
    if (made < 0) return Error{ffmpeg::errorText(made)};
    pending_.resize(at + static_cast<size_t>(made) * channels);
    if (made < room) return success();
  }
}

Status AudioFile::resample(const AVFrame* frame) {
  if (frame->nb_samples <= 0) return success();
  if (frame->sample_rate != static_cast<int>(format_.sampleRate)) {
    // A stream that changes its rate part-way would need a new timeline.
    return Error{ffmpeg::errorText(AVERROR_INVALIDDATA)};
  }
  // The decoder's format may change between frames; the resampler follows.
  if (!resampler_ || frame->format != resamplerInputFormat_ ||
      av_channel_layout_compare(&frame->ch_layout, &resamplerInput_) != 0) {
    AVChannelLayout out{};
    av_channel_layout_default(&out, static_cast<int>(format_.channelCount));
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    } else {
      av_channel_layout_copy(&in, &frame->ch_layout);
    }
    resampler_ = ffmpeg::makeResampler(in, static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                       out, AV_SAMPLE_FMT_FLT, frame->sample_rate);
    av_channel_layout_uninit(&in);
    if (!resampler_) return Error{ffmpeg::errorText(AVERROR(EINVAL))};
    av_channel_layout_uninit(&resamplerInput_);
    av_channel_layout_copy(&resamplerInput_, &frame->ch_layout);
    resamplerInputFormat_ = frame->format;
  }
  const size_t channels = format_.channelCount;
  const int room = swr_get_out_samples(resampler_.get(), frame->nb_samples);
  if (room < 0) return Error{ffmpeg::errorText(room)};
  const size_t at = pending_.size();
  pending_.resize(at + static_cast<size_t>(room) * channels);
  auto* out = reinterpret_cast<uint8_t*>(pending_.data() + at);
  const int made = swr_convert(resampler_.get(), &out, room, const_cast<const uint8_t**>(frame->extended_data),
                               frame->nb_samples);
  if (made < 0) return Error{ffmpeg::errorText(made)};
  pending_.resize(at + static_cast<size_t>(made) * channels);
  return success();
}

}  // namespace listener
