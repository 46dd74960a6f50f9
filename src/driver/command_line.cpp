#include "driver/command_line.h"

#include <algorithm>

namespace listener {
namespace {

int recordedCount = 0;
const char* const* recordedVector = nullptr;

}  // namespace

void recordArguments(int argc, const char* const* argv) {
  recordedCount = argc;
  recordedVector = argv;
}

const std::vector<std::string>& args() {
  static const auto* const arguments = [] {
    auto* list = new std::vector<std::string>;
    for (int i = 0; i < recordedCount; ++i) {
      if (recordedVector[i] != nullptr) list->emplace_back(recordedVector[i]);
    }
    return list;
  }();
  return *arguments;
}

const std::optional<std::string>& file() {
  static const auto* const path = new std::optional<std::string>(fileArgument(args()));
  return *path;
}

std::optional<std::string> fileArgument(const std::vector<std::string>& arguments) {
  const auto option = std::find(arguments.begin(), arguments.end(), "--file");
  if (option == arguments.end() || option + 1 == arguments.end()) return std::nullopt;
  return *(option + 1);
}

}  // namespace listener
