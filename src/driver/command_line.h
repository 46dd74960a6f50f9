// The command line: the process's argument vector and the one option it
// carries, "--file PATH". Both values are made once, on first use (safe when
// first uses race), and never change.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace listener {

// Called once by the process entry, before any thread starts, with main's
// arguments. It keeps the pointers only; `args` copies them on first use.
void recordArguments(int argc, const char* const* argv);

// The argument vector in the order given, element 0 being the program path.
const std::vector<std::string>& args();

// The path that follows the first element equal to "--file", taken unchanged
// (it may be empty, start with '-', or be "--file" itself); none when there
// is no such element or it is the last one. Nothing else is looked at.
const std::optional<std::string>& file();

// The rule behind `file`, for any argument vector.
std::optional<std::string> fileArgument(const std::vector<std::string>& arguments);

}  // namespace listener
