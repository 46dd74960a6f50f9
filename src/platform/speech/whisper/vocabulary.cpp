#include "platform/speech/whisper/vocabulary.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/utf8.h"

namespace listener::whisper {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// GPT-2's byte-level alphabet: the printable bytes of Latin-1 stand for
// themselves, and the other 68 (controls, space, NBSP, soft hyphen) for
// U+0100 and on, in byte order. This is the way back, from character to byte.
constexpr int kAlphabet = 256 + 68;
constexpr std::array<int16_t, kAlphabet> byteOf() {
  std::array<int16_t, kAlphabet> table{};
  for (auto& entry : table) entry = -1;
  int shifted = 256;
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
    table[printable ? byte : shifted++] = static_cast<int16_t>(byte);
  }
  return table;
}
constexpr auto kByteOf = byteOf();

bool isSpecial(std::string_view token) {
  return token.size() >= 4 && token.starts_with("<|") && token.ends_with("|>");
}

// The bytes a byte-level token stands for, when it is one.
std::optional<std::string> decodeToken(std::string_view token) {
  std::string bytes;
  while (!token.empty()) {
    const size_t length = utf8::validSequence(token);
    if (length == 0) return std::nullopt;
    const char32_t c = utf8::decode(token.substr(0, length));
    if (c >= kAlphabet || kByteOf[c] < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(kByteOf[c]));
    token.remove_prefix(length);
  }
  return bytes;
}

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The contents of the file at `path`, or errno's reason it can't be read.
Result<std::string> readFile(const std::string& path, int& error) {
  error = 0;
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = errno;
    return Error{path + ": " + std::strerror(error)};
  }
  std::string contents;
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) contents.append(buffer, got);
  if (std::ferror(file.get())) {
    error = errno;
    return Error{path + ": " + std::strerror(error)};
  }
  return contents;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A reader of the one JSON shape a vocabulary has: a list of strings.
class JsonStrings {
 public:
  explicit JsonStrings(std::string_view text) : text_(text) {}

  std::optional<std::vector<std::string>> read() {
    std::vector<std::string> strings;
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      do {
        auto string = readString();
        if (!string) return std::nullopt;
        strings.push_back(std::move(*string));
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    skipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return strings;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }

  bool take(char c) {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  std::optional<std::string> readString() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char escape = text_[at_++];
      if (const size_t simple = kEscapes.find(escape); simple != std::string_view::npos) {
        out.push_back(kEscaped[simple]);
        continue;
      }
      if (escape != 'u') return std::nullopt;
      auto c32 = hex4();
      if (!c32) return std::nullopt;
      if (*c32 >= 0xD800 && *c32 <= 0xDBFF) {  // a surrogate pair
        if (text_.substr(at_, 2) != "\\u") return std::nullopt;
        at_ += 2;
        const auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
        c32 = 0x10000 + ((*c32 - 0xD800) << 10) + (*low - 0xDC00);
      } else if (*c32 >= 0xDC00 && *c32 <= 0xDFFF) {
        return std::nullopt;
      }
      appendUtf8(out, *c32);
    }
    return std::nullopt;
  }

  // The one-letter escapes, and what each stands for.
  static constexpr std::string_view kEscapes = "\"\\/bfnrt", kEscaped = "\"\\/\b\f\n\r\t";

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<Vocabulary> Vocabulary::load(const std::string& folder) {
  const std::string textPath = folder + "/vocabulary.txt", jsonPath = folder + "/vocabulary.json";
  int error = 0;
  std::string path = textPath;
  auto contents = readFile(textPath, error);
  std::vector<std::string> tokens;
  if (contents.ok()) {
    tokens = splitLines(contents.value());
  } else if (error != ENOENT) {
    return contents.error();
  } else {
    path = jsonPath;
    contents = readFile(jsonPath, error);
    if (!contents.ok()) {
      if (error == ENOENT) return Error{"no vocabulary.txt or vocabulary.json in " + folder};
      return contents.error();
    }
    auto strings = JsonStrings(contents.value()).read();
    if (!strings) return Error{jsonPath + ": not a JSON list of strings"};
    tokens = std::move(*strings);
  }
  auto vocabulary = fromTokens(std::move(tokens));
  if (!vocabulary.ok()) return Error{path + ": " + vocabulary.error().description};
  return vocabulary;
}

Result<Vocabulary> Vocabulary::fromTokens(std::vector<std::string> tokens) {
  Vocabulary vocabulary;
  vocabulary.bytes_.reserve(tokens.size());
  vocabulary.ids_.reserve(tokens.size());
  for (size_t id = 0; id < tokens.size(); ++id) {
    if (isSpecial(tokens[id])) {
      vocabulary.bytes_.emplace_back();
    } else {
      auto bytes = decodeToken(tokens[id]);
      if (!bytes) return Error{"token " + std::to_string(id) + " is not byte-level text"};
      vocabulary.bytes_.push_back(std::move(*bytes));
    }
    vocabulary.ids_.emplace(std::move(tokens[id]), static_cast<int>(id));  // the first of any repeats
  }
  std::string missing;
  const auto special = [&](std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
      if (const auto id = vocabulary.find(name)) return *id;
    }
    if (missing.empty()) missing = std::string(*names.begin());
    return 0;
  };
  Specials& s = vocabulary.specials_;
  s.endOfText = special({"<|endoftext|>"});
  s.startOfTranscript = special({"<|startoftranscript|>"});
  s.translate = special({"<|translate|>"});
  s.transcribe = special({"<|transcribe|>"});
  s.startOfLm = special({"<|startoflm|>"});
  s.startOfPrev = special({"<|startofprev|>"});
  s.noSpeech = special({"<|nospeech|>", "<|nocaptions|>"});
  s.noTimestamps = special({"<|notimestamps|>"});
  s.timestampBegin = special({"<|0.00|>"});
  if (!missing.empty()) return Error{"no " + missing + " token"};
  if (vocabulary.multilingual()) s.english = vocabulary.find("<|en|>");
  return vocabulary;
}

std::optional<int> Vocabulary::find(std::string_view token) const {
  const auto found = ids_.find(token);
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

const std::string& Vocabulary::bytes(int id) const {
  static const std::string none;
  return id >= 0 && id < size() ? bytes_[id] : none;
}

std::string Vocabulary::text(std::span<const int> ids) const {
  std::string joined;
  for (const int id : ids) joined += bytes(id);
  std::string text;
  text.reserve(joined.size());
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t subpart = 1;
    const size_t length = utf8::validSequence(rest, &subpart);
    if (length > 0) {
      text.append(rest.substr(0, length));
      rest.remove_prefix(length);
    } else {
      text.append(kReplacement);
      rest.remove_prefix(subpart);
    }
  }
  return text;
}

}  // namespace listener::whisper
