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
// rate, a chunk at a time, so memory stays flat however long the file is. A
// read fails when the decoder rejects too many packets in a row to be
// decoding audio at all.
//
// Memory is bounded whatever the file claims: what holds no sound (leading
// ID3v2 tags, a WAV file's chunks other than its sound's, an MP4 file's cover
// pictures) is stepped over unread; opening may read 32 MB and add 256 MB;
// no allocation of FFmpeg's exceeds 64 MB; and 64 MB read without a packet of
// the sound ends the file. Of several audio streams, the default one is
// heard, then the one with the most channels, then the longest. One thread
// at a time.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/audio/audio_file.h"

namespace listener {

// Opens `path` (relative paths from the working directory) and its best audio
// stream. Fails with the system's or FFmpeg's description.
Result<std::unique_ptr<AudioFile>> openFfmpegAudioFile(const std::string& path);

}  // namespace listener
