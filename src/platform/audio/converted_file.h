// Reading a whole audio file in another format, as the speech analyzers take
// it: read, converted and handed on a buffer at a time, never held whole.
// One thread at a time, as the file and its converter are.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/pcm_buffer.h"

namespace listener {

// Reads `file` from where it stands to its end, converted to `format`, and
// hands `take` each converted buffer (the last ones may be short or empty);
// `take` returns false to stop the reading there. Returns the frames read
// from the file, or the failure: a format that can't be converted, a read
// error part-way, a failed conversion or allocation; the buffers handed
// before it are not taken back.
Result<int64_t> readConverted(AudioFile& file, const AudioFormat& format,
                              const std::function<bool(const PcmBuffer&)>& take);

}  // namespace listener
