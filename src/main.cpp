// The listener's process entry: everything happens in Listen::main.
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/listen.h"

int main(int argc, char** argv) {
  listener::prepareProcess();
  const auto commandLine = listener::CommandLine::parse(std::vector<std::string>(argv, argv + argc));
  listener::Listen::main(commandLine);
  // Should the driver ever return, the run is complete.
  listener::exitProcess(0);
}
