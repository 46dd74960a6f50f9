#include "platform/speech/whisper/model_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace listener::whisper {
namespace {

struct FileClose {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// The size in bytes of one element of a type id, or none for an id this reader does not know.
std::optional<size_t> elementSize(int type) {
  switch (static_cast<ElementType>(type)) {
    case ElementType::kFloat32: return 4;
    case ElementType::kInt8: return 1;
    case ElementType::kInt16: return 2;
    case ElementType::kInt32: return 4;
    case ElementType::kFloat16: return 2;
    case ElementType::kBFloat16: return 2;
  }
  return std::nullopt;
}

// Sequential little-endian reads that never pass the end of the file: every length read from the file is
// compared with what is left before it is used.
class Reader {
 public:
  Reader(std::FILE* file, uint64_t size) : file_(file), left_(size) {}

  uint64_t left() const { return left_; }
  const std::string& failure() const { return failure_; }
  bool failed() const { return !failure_.empty(); }

  bool bytes(void* into, uint64_t count, const char* what) {
    if (failed()) return false;
    if (count > left_) return fail(std::string("it ends inside ") + what);
    if (count > 0 && std::fread(into, 1, count, file_) != count) {
      return fail(std::string("reading ") + what + " failed: " +
                  (std::ferror(file_) ? std::strerror(errno) : "unexpected end"));
    }
    left_ -= count;
    return true;
  }

  template <class T>
  bool number(T& value, const char* what) {
    unsigned char raw[sizeof(T)];
    if (!bytes(raw, sizeof raw, what)) return false;
    uint64_t assembled = 0;
    for (size_t i = 0; i < sizeof(T); ++i) assembled |= uint64_t{raw[i]} << (8 * i);
    value = static_cast<T>(assembled);
    return true;
  }

  // A uint16 length that counts a terminating NUL, the bytes, then that NUL.
  bool text(std::string& value, const char* what) {
    uint16_t length = 0;
    if (!number(length, what)) return false;
    if (length == 0) return fail(std::string("it holds an empty length for ") + what);
    if (length > left_) return fail(std::string("it ends inside ") + what);
    value.resize(length);
    if (!bytes(value.data(), length, what)) return false;
    if (value.back() != '\0') return fail(std::string("it holds an unterminated ") + what);
    value.pop_back();
    return true;
  }

  bool fail(std::string description) {
    if (failure_.empty()) failure_ = std::move(description);
    return false;
  }

 private:
  std::FILE* file_;
  uint64_t left_;
  std::string failure_;
};

bool readVariable(Reader& in, std::string& name, Variable& variable) {
  uint8_t rank = 0;
  if (!in.text(name, "a variable name") || !in.number(rank, "a variable rank")) return false;
  // Counted in elements, bounded by the file size so the product cannot overflow.
  uint64_t elements = 1;
  if (rank * uint64_t{4} > in.left()) return in.fail("it ends inside variable " + name);
  variable.shape.resize(rank);
  for (auto& dimension : variable.shape) {
    uint32_t value = 0;
    if (!in.number(value, "a variable shape")) return false;
    dimension = value;
    if (value != 0 && elements > in.left() / value) elements = in.left() + 1;
    else elements *= value;
  }
  uint8_t type = 0;
  uint32_t byteCount = 0;
  if (!in.number(type, "a variable type") || !in.number(byteCount, "a variable size")) return false;
  variable.type = type;
  const auto size = elementSize(type);
  if (!size) return in.fail("variable " + name + " has the unknown element type " + std::to_string(type));
  if (elements > in.left() || elements * *size != byteCount) {
    return in.fail("variable " + name + " holds " + std::to_string(byteCount) +
                   " bytes, which does not match its shape");
  }
  if (byteCount > in.left()) return in.fail("it ends inside variable " + name);
  variable.bytes.resize(byteCount);
  return in.bytes(variable.bytes.data(), byteCount, "a variable's values");
}

}  // namespace

Result<ModelFile> ModelFile::read(const std::string& path) {
  auto failure = [&path](const std::string& why) { return Error{"cannot read the model file " + path + ": " + why}; };
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return failure(std::strerror(errno));
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return failure(std::strerror(errno));
  const long size = std::ftell(file.get());
  if (size < 0) return failure(std::strerror(errno));
  std::rewind(file.get());

  Reader in(file.get(), static_cast<uint64_t>(size));
  ModelFile model;
  if (!in.number(model.binaryVersion_, "the format version")) return failure(in.failure());
  if (model.binaryVersion_ != kBinaryVersion) {
    return failure("it has format version " + std::to_string(model.binaryVersion_) + ", and only version " +
                   std::to_string(kBinaryVersion) + " is understood");
  }
  uint32_t count = 0;
  in.text(model.specName_, "the model kind");
  in.number(model.specRevision_, "the model revision");
  in.number(count, "the variable count");
  for (uint32_t i = 0; i < count && !in.failed(); ++i) {
    std::string name;
    Variable variable;
    if (!readVariable(in, name, variable)) break;
    if (!model.variables_.emplace(std::move(name), std::move(variable)).second) {
      in.fail("it holds a variable twice");
    }
  }
  in.number(count, "the alias count");
  for (uint32_t i = 0; i < count && !in.failed(); ++i) {
    std::string alias;
    std::string target;
    if (!in.text(alias, "an alias name") || !in.text(target, "an alias target")) break;
    if (!model.variables_.contains(target)) in.fail("alias " + alias + " names the missing variable " + target);
    model.aliases_.emplace(std::move(alias), std::move(target));
  }
  if (in.failed()) return failure(in.failure());
  if (in.left() != 0) return failure("it holds " + std::to_string(in.left()) + " unexpected bytes at its end");
  return model;
}

const Variable* ModelFile::find(std::string_view name) const {
  if (const auto alias = aliases_.find(name); alias != aliases_.end()) name = alias->second;
  const auto found = variables_.find(name);
  return found == variables_.end() ? nullptr : &found->second;
}

void ModelFile::release(std::string_view name) {
  if (const auto alias = aliases_.find(name); alias != aliases_.end()) name = alias->second;
  if (const auto found = variables_.find(name); found != variables_.end()) {
    std::vector<std::byte>().swap(found->second.bytes);
  }
}

std::optional<int64_t> ModelFile::scalar(std::string_view name) const {
  const Variable* variable = find(name);
  if (!variable || !variable->shape.empty() || variable->bytes.empty()) return std::nullopt;
  const auto* raw = reinterpret_cast<const unsigned char*>(variable->bytes.data());
  switch (static_cast<ElementType>(variable->type)) {
    case ElementType::kInt8: return static_cast<int8_t>(raw[0]);
    case ElementType::kInt16: return static_cast<int16_t>(raw[0] | raw[1] << 8);
    case ElementType::kInt32:
      return static_cast<int32_t>(uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 |
                                  uint32_t{raw[3]} << 24);
    default: return std::nullopt;
  }
}

}  // namespace listener::whisper
