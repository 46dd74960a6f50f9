// Audio files, opened and decoded with FFmpeg.
//
// The path names one local regular file, and that file is all that is ever
// read: the listener opens it itself and hands FFmpeg its bytes, so no
// protocol of FFmpeg's (http:, concat:, pipe: ...) is reachable through the
// name, and a container that points at other files (a playlist, a concat
// list, a movie's external references) can open none of them. Only audio
// containers are accepted; anything else is "Invalid data".
//
// Whatever the file holds (any sample format, any channel count, a rate or
// layout that changes part-way, packets the decoder rejects here and there),
// `read` delivers one timeline of mono 32-bit float at the stream's first
// rate, a chunk at a time, so memory stays flat however long the file is.
// One thread at a time.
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

  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // The format `read` delivers: mono float at the stream's first sample rate.
  const AudioFormat& processingFormat() const { return format_; }

  // The next frames of the file, at most `frames`; a buffer with no frames at
  // the end of the file. Fails on a read error, or when the decoder rejects
  // too many packets in a row to be decoding audio at all.
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames);

 private:
  AudioFile() = default;
  // Decodes until `pending_` has grown or the stream has ended.
  Status decodeMore();
  // Appends a decoded frame to `pending_`, mixed to mono at the file's rate.
  Status append(const AVFrame& frame);
  // Appends what the resampler still holds, and lets it go.
  Status flushResampler();
  Status rejected(int code);

  FileDescriptor fd_;
  ffmpeg::IOContext io_;            // reads fd_; owned here, not by format_
  ffmpeg::FormatContext format_context_;
  ffmpeg::CodecContext codec_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame frame_;
  int stream_ = -1;
  AudioFormat format_;

  ffmpeg::Resampler resampler_;  // from a rate the stream changed to, back to format_'s
  int resamplerRate_ = 0;
  std::vector<float> mono_;      // one decoded frame, mixed down

  std::vector<float> pending_;   // decoded samples not yet read, from pendingAt_ on
  size_t pendingAt_ = 0;
  int rejectedInARow_ = 0;
  bool inputEnded_ = false;      // no more packets
  bool decoderDrained_ = false;  // and no more frames
};

}  // namespace listener
