#include "platform/audio/ffmpeg_audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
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

// What opening a file may cost. Opening reads the header, then packets until
// every stream's parameters are known; a header may claim a gigabyte of
// metadata, and a file of zeros named .mp3 has its parser keep what it reads
// while it looks for a frame that never comes, at many times its size (4.6 MB
// of zeros: 128 MB). So the bytes read while opening are bounded, and so is
// every single allocation FFmpeg makes, opening or reading. A container's
// header may be large (a ten-hour AAC file's index: 40 MB in memory); a bare
// stream of frames (MP3, AC-3, DTS, ADTS AAC...) shows its first frames at
// once, so its bound is far smaller.
constexpr int64_t kOpeningReadLimit = int64_t{32} << 20;
constexpr int64_t kBareStreamOpeningReadLimit = int64_t{2} << 20;
// The largest single block is an MP4 track's index of its frames, 24 bytes
// each: 2.8 million frames of AAC at 48 kHz (16 hours) take 64 MB, 66 hours
// take this.
constexpr size_t kLargestAllocation = size_t{256} << 20;
// The readers of bare streams of frames, which a parser looks through.
constexpr const char* kBareStreams = "mp3,aac,ac3,eac3,dts,dtshd,truehd,loas";
// Bytes read past the last packet of the sound before the file is taken to
// end: a recording followed by gigabytes of zeros, which a parser would keep
// looking through for a frame, ends with its sound. Even a video's frames
// between two packets of its sound come to far less.
constexpr int64_t kMostReadWithoutSound = int64_t{64} << 20;
// While opening, reads are this small, so that the bound is kept closely.
constexpr size_t kOpeningReadSize = 4096;
// Chunks or boxes followed at one level of a file's structure to find the
// ones holding no sound.
constexpr int kMostChunks = 1000;
// A file with more streams than this is no recording; each costs a decoder
// while opening.
constexpr unsigned kMostStreams = 64;

// What FFmpeg is given of the file: the bytes from `start` to `end`, with the
// four-byte names of chunks that hold no sound replaced so that its readers
// step over them instead of loading them (a cover picture, a tag), and while
// opening, a budget of bytes and memory.
struct Source {
  FileDescriptor fd;
  int64_t start = 0;
  int64_t end = 0;
  int64_t at = 0;  // from `start`
  std::vector<std::pair<int64_t, std::array<char, 4>>> renamed;  // at these offsets in the file, these names

  bool opening = true;
  int64_t openingReadLimit = kOpeningReadLimit;
  int64_t readWhileOpening = 0;
  bool readLimitReached = false;
  int64_t readSinceSound = 0;  // once open

  // Whether `count` bytes from `from` (in the file) are there.
  bool has(int64_t from, int64_t count) const { return from >= start && count <= end - from; }
  // Reads exactly `count` bytes at `from` in the file, as they are on disk.
  bool peek(int64_t from, void* into, size_t count) const {
    if (!has(from, static_cast<int64_t>(count))) return false;
    return pread(fd.get(), into, count, from) == static_cast<ssize_t>(count);
  }
  void rename(int64_t from, const char (&name)[5]) { renamed.push_back({from, {name[0], name[1], name[2], name[3]}}); }
};

int readFile(void* opaque, uint8_t* buffer, int size) {
  auto& source = *static_cast<Source*>(opaque);
  const int64_t left = source.end - source.start - source.at;
  if (left <= 0) return AVERROR_EOF;
  size_t count = static_cast<size_t>(std::min<int64_t>(size, left));
  if (source.opening) {
    // Past a budget the file ends, for the reader; opening then fails with the reason.
    if (source.readWhileOpening >= source.openingReadLimit) source.readLimitReached = true;
    if (source.readLimitReached) return AVERROR_EOF;
    count = std::min(count, kOpeningReadSize);
  } else if (source.readSinceSound >= kMostReadWithoutSound) {
    return AVERROR_EOF;
  }
  const int64_t from = source.start + source.at;
  ssize_t n;
  do {
    n = pread(source.fd.get(), buffer, count, from);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  for (const auto& [offset, name] : source.renamed) {
    for (int64_t i = std::max(offset, from); i < std::min(offset + 4, from + n); ++i) {
      buffer[i - from] = static_cast<uint8_t>(name[static_cast<size_t>(i - offset)]);
    }
  }
  source.at += n;
  if (source.opening) source.readWhileOpening += n;
  source.readSinceSound += n;
  return static_cast<int>(n);
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
  auto& source = *static_cast<Source*>(opaque);
  const int64_t length = source.end - source.start;
  if (whence & AVSEEK_SIZE) return length;
  int64_t to = offset;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: break;
    case SEEK_CUR: to += source.at; break;
    case SEEK_END: to += length; break;
    default: return AVERROR(EINVAL);
  }
  if (to < 0) return AVERROR(EINVAL);
  source.at = to;
  return to;
}

uint32_t littleEndian32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint32_t bigEndian32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
}

// Leading ID3v2 tags (an MP3's, often before other formats too) hold nothing
// to hear, and a cover picture of up to 256 MB: the file starts after them.
void stepOverId3(Source& source) {
  for (;;) {
    uint8_t header[10];
    if (!source.peek(source.start, header, sizeof header)) return;
    if (std::memcmp(header, "ID3", 3) != 0 || header[3] == 0xff || header[4] == 0xff) return;
    if ((header[6] | header[7] | header[8] | header[9]) & 0x80) return;
    const int64_t size = int64_t{header[6]} << 21 | header[7] << 14 | header[8] << 7 | header[9];
    const bool footer = (header[5] & 0x10) != 0;
    source.start = std::min(source.end, source.start + 10 + size + (footer ? 10 : 0));
  }
}

// A WAV file's chunks before its sound, other than the sound's format, are
// renamed so that the reader skips them unread (a LIST chunk's item may claim
// 4 GB), and the file ends where its sound does: otherwise the reader looks for
// more chunks to the end of the file, 8 bytes at a time over any padding (a
// preallocated or half-written recording: minutes for 1 GB of zeros). False
// when the chunks lead to no sound of a known length; the names stay renamed
// when they lead to sound at all.
bool endWaveAtItsSound(Source& source) {
  uint8_t riff[12];
  if (!source.peek(source.start, riff, sizeof riff)) return false;
  const bool rf64 = std::memcmp(riff, "RF64", 4) == 0;
  if ((std::memcmp(riff, "RIFF", 4) != 0 && !rf64) || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
  const size_t renamedBefore = source.renamed.size();
  const auto notFollowed = [&] {
    source.renamed.resize(renamedBefore);
    return false;
  };
  // A recording has a handful of chunks before its sound; a file of thousands is not followed.
  for (int64_t at = source.start + 12, chunks = 0; chunks < kMostChunks; ++chunks) {
    uint8_t chunk[8];
    if (!source.peek(at, chunk, sizeof chunk)) return notFollowed();
    const int64_t size = littleEndian32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // A size of 0 or all ones is a recording's whose length was not known;
      // an RF64 file keeps its sound's in another chunk.
      if (rf64 || size == 0 || size == 0xffffffff) return false;
      source.end = std::min(source.end, at + 8 + size);
      return true;
    }
    if (std::memcmp(chunk, "fmt ", 4) != 0 && std::memcmp(chunk, "fact", 4) != 0 &&
        std::memcmp(chunk, "ds64", 4) != 0) {
      source.rename(at, "JUNK");
    }
    at += 8 + size + (size & 1);
  }
  return notFollowed();
}

// The children of an MP4 box whose content runs from `from` to `to`: where
// each starts and its name, to `visit`.
template <class Visit>
void mp4Boxes(const Source& source, int64_t from, int64_t to, Visit&& visit) {
  for (int64_t at = from, boxes = 0; at + 8 <= to && boxes < kMostChunks; ++boxes) {
    uint8_t header[16];
    if (!source.peek(at, header, 8)) return;
    int64_t size = bigEndian32(header);
    int64_t headerSize = 8;
    if (size == 1) {
      if (!source.peek(at, header, 16)) return;
      size = static_cast<int64_t>(uint64_t{bigEndian32(header + 8)} << 32 | bigEndian32(header + 12));
      headerSize = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < headerSize || size > to - at) return;
    visit(at, std::string_view(reinterpret_cast<const char*>(header + 4), 4), at + headerSize, at + size);
    at += size;
  }
}

// An MP4 file's cover pictures (moov/udta/meta/ilst/covr, and moov/meta/ilst
// /covr) are renamed to free space, which the reader steps over.
void stepOverMp4Covers(Source& source) {
  const auto ilst = [&](int64_t, std::string_view name, int64_t from, int64_t to) {
    if (name != "ilst") return;
    mp4Boxes(source, from, to, [&](int64_t at, std::string_view item, int64_t, int64_t) {
      if (item == "covr") source.rename(at + 4, "skip");
    });
  };
  // A meta box is a full box (4 bytes of version and flags) in MP4, a plain
  // one in QuickTime: its first child is the handler either way.
  const auto meta = [&](int64_t, std::string_view name, int64_t from, int64_t to) {
    if (name != "meta") return;
    char handler[4];
    if (source.peek(from + 8, handler, 4) && std::memcmp(handler, "hdlr", 4) == 0) from += 4;
    mp4Boxes(source, from, to, ilst);
  };
  mp4Boxes(source, source.start, source.end, [&](int64_t, std::string_view name, int64_t from, int64_t to) {
    if (name != "moov") return;
    mp4Boxes(source, from, to, [&](int64_t child, std::string_view inner, int64_t innerFrom, int64_t innerTo) {
      if (inner == "udta") mp4Boxes(source, innerFrom, innerTo, meta);
      meta(child, inner, innerFrom, innerTo);
    });
  });
}

// The audio stream to hear: FFmpeg's ranking in 5.1 keeps the first of two
// default streams whatever they hold, so a silent first track would be heard
// in place of a stereo one. Here, among the streams that can be decoded: the
// one not made for the hearing or visually impaired, then the default one,
// then the one with the most channels, then the longest, then the first.
int bestAudioStream(const AVFormatContext& context, const AVCodec** decoder) {
  int best = AVERROR_STREAM_NOT_FOUND;
  std::tuple<int, int, int, double> bestRank{};
  for (unsigned i = 0; i < context.nb_streams; ++i) {
    const AVStream& stream = *context.streams[i];
    const AVCodecParameters& parameters = *stream.codecpar;
    if (parameters.codec_type != AVMEDIA_TYPE_AUDIO || parameters.ch_layout.nb_channels <= 0 ||
        parameters.sample_rate <= 0) {
      continue;
    }
    const AVCodec* found = avcodec_find_decoder(parameters.codec_id);
    if (found == nullptr) {
      if (best < 0) best = AVERROR_DECODER_NOT_FOUND;
      continue;
    }
    const int impaired = stream.disposition & (AV_DISPOSITION_HEARING_IMPAIRED | AV_DISPOSITION_VISUAL_IMPAIRED);
    const double seconds = stream.duration != AV_NOPTS_VALUE && stream.duration > 0
                               ? static_cast<double>(stream.duration) * av_q2d(stream.time_base)
                               : 0;
    const std::tuple<int, int, int, double> rank{impaired == 0, (stream.disposition & AV_DISPOSITION_DEFAULT) != 0,
                                                 parameters.ch_layout.nb_channels, seconds};
    if (best < 0 || rank > bestRank) {
      best = static_cast<int>(i);
      bestRank = rank;
      *decoder = found;
    }
  }
  return best;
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

  // Owns the decoder's state, and FFmpeg reads through a pointer to source_.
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

  Source source_;
  ffmpeg::IOContext io_;            // reads source_; owned here, not by container_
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
  av_max_alloc(kLargestAllocation);
  std::unique_ptr<FfmpegAudioFile> file(new FfmpegAudioFile);
  Source& source = file->source_;
  // Non-blocking, so that a FIFO with no writer cannot hold the open; only
  // regular files are read, in blocking mode.
  source.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!source.fd.valid()) return Error{std::strerror(errno)};
  struct stat info {};
  if (fstat(source.fd.get(), &info) != 0) return Error{std::strerror(errno)};
  if (S_ISDIR(info.st_mode)) return Error{std::strerror(EISDIR)};
  if (!S_ISREG(info.st_mode)) return Error{"Not a regular file"};
  fcntl(source.fd.get(), F_SETFL, fcntl(source.fd.get(), F_GETFL) & ~O_NONBLOCK);
  source.end = info.st_size;
  // Before the probe, whose bytes the reader keeps: they must be the view's.
  stepOverId3(source);
  const bool wave = endWaveAtItsSound(source);
  stepOverMp4Covers(source);

  // The context reads through a pointer to the source, which lives as long
  // as the file object.
  auto reader = ffmpeg::makeReader(&source, readFile, seekFile);
  if (!reader.ok()) return reader.error();
  file->io_ = std::move(reader.value());
  // The reason opening failed, when it spent its budget.
  const auto failure = [&source](int code) -> Error {
    if (source.readLimitReached) {
      return Error{"No audio found within its first " + std::to_string(source.openingReadLimit >> 20) + " MB"};
    }
    return Error{ffmpeg::errorText(code)};
  };


  // The name only lends its extension to the guess, as it would to FFmpeg's
  // own probing; nothing is opened by it.
  const AVInputFormat* container = nullptr;
  if (const int probed = av_probe_input_buffer2(file->io_.get(), &container, path.c_str(), nullptr, 0, 0);
      probed < 0) {
    return failure(probed);
  }
  if (av_match_list(container->name, kAudioContainers, ',') <= 0) {
    return Error{ffmpeg::errorText(AVERROR_INVALIDDATA)};
  }
  const std::string_view name = container->name;
  if (av_match_list(container->name, kBareStreams, ',') > 0) source.openingReadLimit = kBareStreamOpeningReadLimit;

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return Error{ffmpeg::errorText(AVERROR(ENOMEM))};
  context->pb = file->io_.get();
  context->io_open = refuseOpen;
  context->format_whitelist = av_strdup(kAudioContainers);
  context->protocol_whitelist = av_strdup("none");
  context->max_streams = kMostStreams;
  // A WAV file whose chunks do not give its sound's end: its reader,
  // when it may seek, looks for chunks after the sound to the end of the
  // file, 8 bytes at a time, so its header is read as from a stream, which
  // stops at the sound.
  const bool headerAsStream = name == "wav" && !wave;
  if (headerAsStream) file->io_->seekable = 0;
  // On failure FFmpeg frees the context itself.
  if (const int opened = avformat_open_input(&context, nullptr, container, nullptr); opened < 0) {
    return failure(opened);
  }
  if (headerAsStream) file->io_->seekable = AVIO_SEEKABLE_NORMAL;
  file->container_.reset(context);
  const int found = avformat_find_stream_info(context, nullptr);
  if (found < 0 || source.readLimitReached) return failure(found);
  source.opening = false;
  source.readSinceSound = 0;
  const AVCodec* decoder = nullptr;
  file->streamIndex_ = bestAudioStream(*context, &decoder);
  if (file->streamIndex_ < 0) return Error{ffmpeg::errorText(file->streamIndex_)};
  // An MP4 reader whose index could not be made keeps none, and the track
  // would read as silence.
  if (const AVStream* stream = context->streams[file->streamIndex_];
      stream->nb_frames > 0 && avformat_index_get_entries_count(stream) == 0 && name.starts_with("mov")) {
    return Error{"The file's index of its sound is too large"};
  }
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
    if (ours) source_.readSinceSound = 0;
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
