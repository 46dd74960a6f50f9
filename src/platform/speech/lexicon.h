// The engine's pronouncing dictionary cut down to the words its language
// model knows, kept in the user's cache.
//
// A search over a language model only ever hears that model's words, yet the
// engine reads and indexes every entry of the dictionary it is given, at
// every start: 134,723 entries for US English, of which 79,420 spell the
// language model's 72,547 words. The others cost a sixth of a decoder's start
// (0.57 s of CPU against 0.47 s with them left out) and change no word it
// hears. So the first decoder of a model writes the entries it needs to the
// cache, and the ones after it load that file instead.
//
// A lexicon is the file "<source>-<sha>.dict" in the cache folder: `source`
// is the SHA-256 of the dictionary's and the language model's paths, sizes,
// times and inodes (a changed model makes a new lexicon), `sha` the SHA-256
// of the file's own contents, checked before each use (a damaged lexicon is
// removed). It is written under a temporary name and renamed into place, so
// several listeners may write it at once. The folder keeps the four lexicons
// used last (a file's time is its last use). A cache that can't be read or
// written costs the time saved, nothing more; a lexicon that goes between
// being found and being loaded leaves the caller the whole dictionary to load.
// The functions may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/speech/model_store.h"

namespace listener {

// The lexicon of `paths` in `cache`, when the folder holds a sound one.
std::optional<std::string> findLexicon(const std::string& cache, const ModelPaths& paths);

// Writes the lexicon of `paths` into `cache`, making the folder if need be:
// the entries of `paths.dictionary` whose word `known` accepts (an
// alternative pronunciation, "word(2)", goes by its word). Returns its path,
// or none when it couldn't be written.
std::optional<std::string> writeLexicon(const std::string& cache, const ModelPaths& paths,
                                        const std::function<bool(const std::string& word)>& known);

}  // namespace listener
