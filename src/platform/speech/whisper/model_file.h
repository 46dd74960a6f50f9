// The reader of a CTranslate2 `model.bin`: every variable (name, shape, element type, raw bytes) and every
// alias, as the file holds them. Nothing is interpreted here beyond the layout; WhisperModel gives the
// variables their meaning. A ModelFile is immutable once read and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace listener::whisper {

// The element type ids of the file format.
enum class ElementType : int { kFloat32 = 0, kInt8 = 1, kInt16 = 2, kInt32 = 3, kFloat16 = 4, kBFloat16 = 5 };

struct Variable {
  std::vector<int64_t> shape;  // empty for a scalar
  int type = 0;                // the file's element type id (ElementType)
  std::vector<std::byte> bytes;
};

class ModelFile {
 public:
  // The file format version this reader understands (the one every Whisper conversion has written).
  static constexpr uint32_t kBinaryVersion = 6;

  // Reads the whole file. Fails, with a description naming the path and what is wrong, when the file is
  // missing or unreadable, has another format version, is truncated or holds inconsistent sizes. Every
  // length is checked against what is left of the file before anything is allocated for it.
  static Result<ModelFile> read(const std::string& path);

  // The variable called `name`, or the one an alias of that name points to; nullptr when absent.
  const Variable* find(std::string_view name) const;

  // The value of a rank-0 integer variable (int8, int16 or int32); none when absent or not such a scalar.
  std::optional<int64_t> scalar(std::string_view name) const;

  uint32_t binaryVersion() const { return binaryVersion_; }
  const std::string& specName() const { return specName_; }  // the model kind the converter wrote
  uint32_t specRevision() const { return specRevision_; }

 private:
  friend class WhisperModel;
  // Frees the bytes of a variable already converted, so that a load does not hold the file twice over.
  void release(std::string_view name);

  uint32_t binaryVersion_ = 0;
  std::string specName_;
  uint32_t specRevision_ = 0;
  std::map<std::string, Variable, std::less<>> variables_;
  std::map<std::string, std::string, std::less<>> aliases_;  // alias -> variable name
};

}  // namespace listener::whisper
