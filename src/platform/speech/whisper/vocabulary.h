// A Whisper model's tokens: what each id stands for, and the ids of the
// special tokens that steer decoding. Tokens are GPT-2 byte-level strings
// (each byte written as one printable character, "Ġ" for a space); the
// special ones are "<|...|>" and stand for no text.
//
// Loaded once, then read-only: one Vocabulary may be shared by threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace listener::whisper {

class Vocabulary {
 public:
  // Reads vocabulary.txt (one token a line) or else vocabulary.json (a JSON
  // list of strings) from `folder`, as a converted model ships them. Fails
  // with the reason when neither can be read, a token is not byte-level text,
  // or a special token is missing.
  static Result<Vocabulary> load(const std::string& folder);

  int size() const { return static_cast<int>(bytes_.size()); }

  // The id of `token` as written in the file: "<|endoftext|>", "Ġthe".
  std::optional<int> find(std::string_view token) const;

  // What token `id` stands for, byte-level decoded; "" for special tokens
  // and for ids outside the vocabulary. A token may hold part of a UTF-8
  // sequence, the rest being in the token after it.
  const std::string& bytes(int id) const;

  // The bytes of `ids` joined into UTF-8 text, each invalid sequence (such
  // as a character the ids cut short) replaced by U+FFFD.
  std::string text(std::span<const int> ids) const;

  struct Specials {
    int endOfText, startOfTranscript, translate, transcribe, startOfLm, startOfPrev, noSpeech, noTimestamps,
        timestampBegin;
    std::optional<int> english;  // "<|en|>", in a multilingual vocabulary only
  };
  const Specials& specials() const { return specials_; }

  // Whether the model takes a language token: English-only models have
  // 51864 tokens (their language tokens unused), multilingual ones more.
  bool multilingual() const { return size() > kEnglishOnlySize; }

  // Whether `id` is one of the timestamp tokens, "<|0.00|>" and on.
  bool isTimestamp(int id) const { return id >= specials_.timestampBegin; }

 private:
  static constexpr int kEnglishOnlySize = 51864;

  Vocabulary() = default;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  static Result<Vocabulary> fromTokens(std::vector<std::string> tokens);

  std::unordered_map<std::string, int, Hash, std::equal_to<>> ids_;
  std::vector<std::string> bytes_;
  Specials specials_{};
};

}  // namespace listener::whisper
