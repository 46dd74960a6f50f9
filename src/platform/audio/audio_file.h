// Audio files, opened and decoded with FFmpeg: any container FFmpeg knows that
// holds an audio stream. The path is a local regular file and only that: no
// protocol of FFmpeg's (http:, concat:, pipe: ...) is reachable through it, so
// "http://host/x.wav" is a file name like any other.
//
// The file is decoded a chunk at a time, so memory stays flat however long it
// is. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/ffmpeg.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/result.h"

namespace listener {

class AudioFile {
 public:
  // Opens `path` (relative paths from the working directory) and its best
  // audio stream. Fails with the system's or FFmpeg's description.
  static Result<std::unique_ptr<AudioFile>> openForReading(const std::string& path);

  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // The format `read` delivers: the stream's rate and channels (mixed to mono
  // above 8), as 32-bit float.
  const AudioFormat& processingFormat() const { return format_; }

  // The next frames of the file, at most `frames`; a buffer with no frames at
  // the end of the file. Fails on a read or decoding error.
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames);

 private:
  AudioFile() = default;
  // Decodes until `pending_` holds frames or the stream ends.
  Status decodeMore();
  Status drainDecoder();
  Status resample(const AVFrame* frame);

  AVFormatContext* format_context_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  ffmpeg::Resampler resampler_;
  AVChannelLayout resamplerInput_{};  // the layout and format the resampler was made for
  int resamplerInputFormat_ = -1;
  int stream_ = -1;
  AudioFormat format_;
  std::vector<float> pending_;  // decoded interleaved samples not yet read
  size_t pendingAt_ = 0;        // the first unread sample in pending_
  bool inputEnded_ = false;     // no more packets
  bool decoderDrained_ = false;
};

}  // namespace listener
