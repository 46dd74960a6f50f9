// The listener's process entry: everything happens in Listen::main.
#include "driver/command_line.h"
#include "driver/listen.h"
#include "output/stream.h"

int main(int argc, char** argv) {
  listener::prepareProcess();
  listener::recordArguments(argc, argv);
  listener::Listen::main();
  // Should the driver ever return, the run is complete.
  listener::exitProcess(0);
}
