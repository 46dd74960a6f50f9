#include "support/speech_data.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace listener::test {

namespace {

constexpr const char* kLibrivox = "/usr/share/pocketsphinx/test/data/librivox/";

size_t wordEdits(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row.back();
}

}  // namespace

std::vector<Recording> librivox() {
  std::vector<Recording> recordings;
  std::ifstream transcription(std::string(kLibrivox) + "transcription");
  for (std::string line; std::getline(transcription, line);) {
    // "<s> words </s> (file-id)"
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string text = line.substr(0, open);
    for (const char* marker : {"<s>", "</s>"}) {
      const auto at = text.find(marker);
      if (at != std::string::npos) text.erase(at, std::strlen(marker));
    }
    recordings.push_back({std::string(kLibrivox) + line.substr(open + 1, close - open - 1) + ".wav",
                          text});
  }
  return recordings;
}

std::string librivoxClip(const std::string& suffix) {
  return std::string(kLibrivox) + "sense_and_sensibility_01_austen_64kb-" + suffix + ".wav";
}

std::vector<int16_t> readWavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 12;  // after "RIFF" size "WAVE"
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      size = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size() - at - 8));
      std::vector<int16_t> samples(size / 2);
      std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data in " + path);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string token; stream >> token;) {
    std::string word;
    for (const unsigned char c : token) {
      if (std::isalnum(c) || c == '\'') word += static_cast<char>(std::tolower(c));
    }
    if (!word.empty()) result.push_back(word);
  }
  return result;
}

double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis) {
  return reference.empty() ? 0
                           : static_cast<double>(wordEdits(reference, hypothesis)) /
                                 static_cast<double>(reference.size());
}

}  // namespace listener::test
