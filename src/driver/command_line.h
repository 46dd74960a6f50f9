// The command line, parsed once at the start into a value the driver is
// handed. It carries one option, "--file PATH"; everything else is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace listener {

struct CommandLine {
  // The path that follows the first element of the argument vector equal to
  // "--file", taken unchanged (it may be empty, start with '-', or be
  // "--file" itself); none when there is no such element or it is the last
  // one. Present selects file mode.
  std::optional<std::string> file;

  // `args` is the argument vector in the order given, element 0 being the
  // program path (which is looked at like any other). Cannot fail.
  static CommandLine parse(const std::vector<std::string>& args);
};

}  // namespace listener
