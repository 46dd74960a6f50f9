#include <gtest/gtest.h>

#include "driver/command_line.h"

namespace listener {
namespace {

TEST(CommandLine, FileFollowsTheFirstFileOption) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {{"listen"}, std::nullopt},
      {{"listen", "--file", "a.wav"}, "a.wav"},
      {{"listen", "--file"}, std::nullopt},
      {{"listen", "--file", "a.wav", "--file", "b.wav"}, "a.wav"},
      {{"listen", "--file", "--file", "a.wav"}, "--file"},
      {{"listen", "--file", ""}, ""},
      {{"listen", "--file", "-x"}, "-x"},
      {{"--file", "a.wav"}, "a.wav"},
      {{"listen", "-v", "--file", "a.wav", "extra"}, "a.wav"},
      {{"listen", "stray", "--verbose"}, std::nullopt},
      {{"listen", "--FILE", "a.wav"}, std::nullopt},
      {{"listen", "--file=a.wav"}, std::nullopt},
      {{"listen", "--fil", "a.wav"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(CommandLine::parse(c.args).file, c.file) << joined;
  }
}

}  // namespace
}  // namespace listener
