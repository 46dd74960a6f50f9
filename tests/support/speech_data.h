// Real speech for tests: the LibriVox recordings of Debian's
// pocketsphinx-testdata with their transcripts, and word error rates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace listener::test {

struct Recording {
  std::string path;        // 16 kHz mono 16-bit wav
  std::string transcript;  // lower-case words
};

std::vector<Recording> librivox();

// The path of the LibriVox clip whose id ends in `suffix` ("0930": "he might
// even have been made amiable himself").
std::string librivoxClip(const std::string& suffix);

// The samples of a 16-bit PCM wav file (any rate; mono expected).
std::vector<int16_t> readWavSamples(const std::string& path);

// The words of `text` in lower case, without punctuation: the recognizer
// writes sentences, the transcripts bare words.
std::vector<std::string> words(const std::string& text);

// Word-level edit distance (the fewest substitutions, deletions and
// insertions that turn `reference` into `hypothesis`) divided by the
// reference's length.
double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis);

}  // namespace listener::test
