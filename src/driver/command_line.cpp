#include "driver/command_line.h"

#include <algorithm>

namespace listener {

CommandLine CommandLine::parse(const std::vector<std::string>& args) {
  const auto option = std::find(args.begin(), args.end(), "--file");
  if (option == args.end() || option + 1 == args.end()) return {};
  return {*(option + 1)};
}

}  // namespace listener
