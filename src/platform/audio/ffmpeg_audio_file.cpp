#include "platform/audio/ffmpeg_audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
}

#include "platform/audio/ffmpeg.h"
#include "platform/file_descriptor.h"

namespace listener {
namespace {

// The containers a recording comes in. Probing looks at every format FFmpeg
// knows, but only these are opened: playlists, concat lists, image and video
// sequences and raw streams are not audio files.
constexpr const char* kAudioContainers =
    "wav,w64,aiff,caf,au,flac,mp3,ogg,matroska,webm,mov,mp4,m4a,3gp,aac,ac3,eac3,amr,amrnb,amrwb,"
    "wv,ape,tta,asf,dts,dtshd,mpc,mpc8,voc,dsf,truehd,loas,xwma,oma,aea,mpegts";

// Packets the decoder may reject in a row, as the damaged stretch of an
// otherwise good file; more, and the file is not audio the decoder can read.
constexpr int kMostRejectedInARow = 100;

int readFile(void* opaque, uint8_t* buffer, int size) {
  const int fd = static_cast<const FileDescriptor*>(opaque)->get();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<const FileDescriptor*>(opaque)->get();
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at >= 0 ? at : AVERROR(errno);
}

// A container asking for another file gets none.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The rate of the sound an opus stream was made from, from its header
// (OpusHead: the magic, a version, the channels, the pre-skip, then the rate as
// 32 bits little-endian; 0 when unknown).
std::optional<double> codedRate(const AVCodecParameters& stream) {
  constexpr std::string_view kMagic = "OpusHead";
  constexpr int kRateAt = 12;
  if (stream.codec_id != AV_CODEC_ID_OPUS || stream.extradata == nullptr || stream.extradata_size < kRateAt + 4 ||
      std::string_view(reinterpret_cast<const char*>(stream.extradata), kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  const uint8_t* at = stream.extradata + kRateAt;
  const uint32_t rate = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
  if (rate == 0) return std::nullopt;
  return rate;
}

class FfmpegAudioFile final : public AudioFile {
 public:
  // Opens the file and its decoder; see openFfmpegAudioFile.
  static Result<std::unique_ptr<AudioFile>> open(const std::string& path);

  // Owns the decoder's state, and FFmpeg reads through a pointer to fd_.
  FfmpegAudioFile(const FfmpegAudioFile&) = delete;
  FfmpegAudioFile& operator=(const FfmpegAudioFile&) = delete;

  AudioFormat processingFormat() const override { return outputFormat_; }
  double sourceRate() const override { return sourceRate_; }
  Result<std::shared_ptr<PcmBuffer>> read(uint32_t frames) override;

 private:
  FfmpegAudioFile() = default;
  // Decodes until `pending_` has grown or the stream has ended.
  Status decodeMore();
  // Appends a decoded frame to `pending_`, mixed to mono at the file's rate.
  Status append(const AVFrame& frame);
  // Appends what the resampler still holds, and lets it go.
  Status flushResampler();
  // Counts one more rejected packet in a row; fails with `code` past the limit.
  Status rejected(int code);
  // No more packets: the decoder gives what it holds.
  Status endInput();

  FileDescriptor fd_;
  ffmpeg::IOContext io_;            // reads fd_; owned here, not by container_
  ffmpeg::FormatContext container_;
  ffmpeg::CodecContext codec_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame frame_;
  int streamIndex_ = -1;            // the audio stream decoded
  AudioFormat outputFormat_;
  double sourceRate_ = 0;

  ffmpeg::Resampler resampler_;  // from a rate the stream changed to, back to outputFormat_'s
  int resamplerRate_ = 0;
  std::vector<float> mono_;      // one decoded frame, mixed down

  std::vector<float> pending_;   // decoded samples not yet read, from pendingAt_ on
  size_t pendingAt_ = 0;
  int rejectedInARow_ = 0;
  int64_t soundEnd_ = 0;         // where the header says the sound ends, in the stream's time base; 0: unknown
  bool inputEnded_ = false;      // no more packets
  bool decoderDrained_ = false;  // and no more frames
};

}  // namespace

Result<std::unique_ptr<AudioFile>> FfmpegAudioFile::open(const std::string& path) {
  ffmpeg::silence();
  std::unique_ptr<FfmpegAudioFile> file(new FfmpegAudioFile);
  // Non-blocking, so that a FIFO with no writer cannot hold the open; only
  // regular files are read, in blocking mode.
  file->fd_ = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file->fd_.valid()) return Error{std::strerror(errno)};
  struct stat info {};
  if (fstat(file->fd_.get(), &info) != 0) return Error{std::strerror(errno)};
  if (S_ISDIR(info.st_mode)) return Error{std::strerror(EISDIR)};
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  fcntl(file->fd_.get(), F_SETFL, fcntl(file->fd_.get(), F_GETFL) & ~O_NONBLOCK);

  // The context reads through a pointer to the descriptor, which lives as
  // long as the file object.
  auto reader = ffmpeg::makeReader(&file->fd_, readFile, seekFile);
  if (!reader.ok()) return reader.error();
  file->io_ = std::move(reader.value());

  // The name only lends its extension to the guess, as it would to FFmpeg's
  // own probing; nothing is opened by it.
  const AVInputFormat* container = nullptr;
  if (const int probed = av_probe_input_buffer2(file->io_.get(), &container, path.c_str(), nullptr, 0, 0);
      probed < 0) {
    return Error{ffmpeg::errorText(probed)};
  }
  if (av_match_list(container->name, kAudioContainers, ',') <= 0) {
    return Error{ffmpeg::errorText(AVERROR_INVALIDDATA)};
  }
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  context->pb = file->io_.get();
  context->io_open = refuseOpen;
  context->format_whitelist = av_strdup(kAudioContainers);
  context->protocol_whitelist = av_strdup("none");
  // A WAV file's reader, when it may seek, looks for chunks after the sound's to the end of the file, 8
  // bytes at a time over padding (a preallocated or half-written recording: a 1 GB file of zeros took
  // minutes before its first sample). Nothing after the sound is wanted here, so it reads the header as
  // from a stream, which stops at the sound.
  const bool headerAsStream = std::string_view(container->name) == "wav";
  if (headerAsStream) file->io_->seekable = 0;
  // On failure FFmpeg frees the context itself.
  if (const int opened = avformat_open_input(&context, nullptr, container, nullptr); opened < 0) {
    return Error{ffmpeg::errorText(opened)};
  }
  if (headerAsStream) file->io_->seekable = AVIO_SEEKABLE_NORMAL;
  file->container_.reset(context);
  if (const int found = avformat_find_stream_info(context, nullptr); found < 0) {
    return Error{ffmpeg::errorText(found)};
  }
  const AVCodec* decoder = nullptr;
  file->streamIndex_ = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (file->streamIndex_ < 0) return Error{ffmpeg::errorText(file->streamIndex_)};
  if (decoder == nullptr) return Error{ffmpeg::errorText(AVERROR_DECODER_NOT_FOUND)};
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (static_cast<int>(i) != file->streamIndex_) context->streams[i]->discard = AVDISCARD_ALL;
  }
  // At the end of the sound its header gives, the WAV reader looks for more sound to the end of the file,
  // as slowly as its header's search would have; the reading ends there instead.
  if (headerAsStream) file->soundEnd_ = std::max<int64_t>(context->streams[file->streamIndex_]->duration, 0);

  file->codec_.reset(avcodec_alloc_context3(decoder));
  if (!file->codec_) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  if (const int copied = avcodec_parameters_to_context(file->codec_.get(), context->streams[file->streamIndex_]->codecpar);
      copied < 0) {
    return Error{ffmpeg::errorText(copied)};
  }
  if (const int ready = avcodec_open2(file->codec_.get(), decoder, nullptr); ready < 0) {
    return Error{ffmpeg::errorText(ready)};
  }
  const int rate = file->codec_->sample_rate;
  if (rate <= 0 || file->codec_->ch_layout.nb_channels <= 0) return Error{ffmpeg::errorText(AVERROR_INVALIDDATA)};
  file->outputFormat_ = AudioFormat{static_cast<double>(rate), 1, SampleType::kFloat32};
  file->sourceRate_ = std::min<double>(rate, codedRate(*context->streams[file->streamIndex_]->codecpar).value_or(rate));
  file->packet_.reset(av_packet_alloc());
  file->frame_.reset(av_frame_alloc());
  if (!file->packet_ || !file->frame_) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  return std::unique_ptr<AudioFile>(std::move(file));
}

Result<std::shared_ptr<PcmBuffer>> FfmpegAudioFile::read(uint32_t frames) {
  // What was read goes, so the pending samples never outgrow a decoded frame
  // or two, whatever the codec's frame size.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_));
  pendingAt_ = 0;
  while (pending_.size() < frames && !decoderDrained_) {
    if (auto status = decodeMore(); !status.ok()) return status.error();
  }
  const auto available = static_cast<uint32_t>(std::min<size_t>(frames, pending_.size()));
  auto made = PcmBuffer::make(outputFormat_, std::max<uint32_t>(available, 1));
  if (!made.ok()) return made.error();
  PcmBuffer& buffer = *made.value();
  if (available > 0) std::memcpy(buffer.floatData(), pending_.data(), size_t{available} * sizeof(float));
  buffer.setFrameLength(available);
  pendingAt_ = available;
  return made;
}

Status FfmpegAudioFile::rejected(int code) {
  if (++rejectedInARow_ > kMostRejectedInARow) return Error{ffmpeg::errorText(code)};
  return success();
}

Status FfmpegAudioFile::decodeMore() {
  AVCodecContext* codec = codec_.get();
  for (;;) {
    // Frames the decoder already holds come first.
    const int received = avcodec_receive_frame(codec, frame_.get());
    if (received == 0) {
      rejectedInARow_ = 0;
      const Status status = append(*frame_);
      av_frame_unref(frame_.get());
      return status;
    }
    if (received == AVERROR_EOF) {
      decoderDrained_ = true;
      return flushResampler();
    }
    if (received != AVERROR(EAGAIN)) {
      if (auto status = rejected(received); !status.ok()) return status;
      continue;
    }
    if (inputEnded_) return Error{ffmpeg::errorText(AVERROR_BUG)};

    const int read = av_read_frame(container_.get(), packet_.get());
    if (read == AVERROR_EOF) {
      if (auto status = endInput(); !status.ok()) return status;
      continue;
    }
    if (read < 0) return Error{ffmpeg::errorText(read)};
    const bool ours = packet_->stream_index == streamIndex_;
    const bool last = ours && soundEnd_ > 0 && packet_->pts != AV_NOPTS_VALUE &&
                      packet_->pts + packet_->duration >= soundEnd_;
    // Every frame the decoder held was taken above, so it takes the packet
    // whole: its reference can go at once.
    const int sent = ours ? avcodec_send_packet(codec, packet_.get()) : 0;
    av_packet_unref(packet_.get());
    // A packet the decoder rejects is skipped, as a damaged stretch.
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      if (auto status = rejected(sent); !status.ok()) return status;
    }
    if (last) {
      if (auto status = endInput(); !status.ok()) return status;
    }
  }
}

Status FfmpegAudioFile::endInput() {
  inputEnded_ = true;
  if (const int sent = avcodec_send_packet(codec_.get(), nullptr); sent < 0 && sent != AVERROR_EOF) {
    return Error{ffmpeg::errorText(sent)};
  }
  return success();
}

Status FfmpegAudioFile::append(const AVFrame& frame) {
  const int frames = frame.nb_samples;
  if (frames <= 0) return success();
  mono_.resize(static_cast<size_t>(frames));
  if (!ffmpeg::mixToMono(frame.extended_data, static_cast<AVSampleFormat>(frame.format),
                         frame.ch_layout.nb_channels, frames, mono_.data())) {
    return rejected(AVERROR_INVALIDDATA);
  }
  const int rate = frame.sample_rate > 0 ? frame.sample_rate : static_cast<int>(outputFormat_.sampleRate);
  if (rate == static_cast<int>(outputFormat_.sampleRate)) {
    if (auto status = flushResampler(); !status.ok()) return status;
    pending_.insert(pending_.end(), mono_.begin(), mono_.end());
    return success();
  }
  // The stream changed its rate part-way (a chained Ogg file, say): the new
  // part is resampled onto the timeline the file started with.
  if (rate != resamplerRate_) {
    if (auto status = flushResampler(); !status.ok()) return status;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    auto made = ffmpeg::makeResampler(mono, AV_SAMPLE_FMT_FLT, rate, mono, AV_SAMPLE_FMT_FLT,
                                      static_cast<int>(outputFormat_.sampleRate));
    if (!made.ok()) return made.error();
    resampler_ = std::move(made.value());
    resamplerRate_ = rate;
  }
  return ffmpeg::resampleMono(resampler_.get(), mono_.data(), frames, pending_);
}

Status FfmpegAudioFile::flushResampler() {
  if (!resampler_) return success();
  if (auto status = ffmpeg::resampleMono(resampler_.get(), nullptr, 0, pending_); !status.ok()) return status;
  resampler_.reset();
  resamplerRate_ = 0;
  return success();
}


Result<std::unique_ptr<AudioFile>> openFfmpegAudioFile(const std::string& path) {
  return FfmpegAudioFile::open(path);
}

}  // namespace listener
