// The padding encoding of a model kept across runs, in the user's cache
// folder: one full encode saved for every later process that hears a short
// utterance. A file is named after the model file as it is on disk (path,
// size, time, inode) and after the encoding's own version, so a changed model
// or program makes a new one; it carries the digest of its numbers, checked
// before use, so a damaged one is made again. Written to a temporary file and
// renamed into place, so several listeners may write it at once. Any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/speech/whisper/whisper_model.h"

namespace listener::whisper {

// Where the padding encoding of the model file `modelFile` is kept, or none
// when there is no cache folder or the model file can't be looked at.
std::optional<std::string> paddingCachePath(const std::string& modelFile);

// Fills `into`, whose two vectors have the sizes the model needs, from the
// file at `path`; false, leaving them as they were, when it is missing, of
// another size or damaged.
bool readPaddingEncoding(const std::string& path, PaddingEncoding& into);

// Keeps `encoding` at `path`. A file that can't be written costs the encode
// next time, nothing more, and leaves nothing behind.
void writePaddingEncoding(const std::string& path, const PaddingEncoding& encoding);

}  // namespace listener::whisper
