// The listener's process entry: everything happens in Listen::main.
#include "driver/command_line.h"
#include "driver/listen.h"

int main(int argc, char** argv) {
  listener::prepareProcess();
  listener::recordArguments(argc, argv);
  listener::Listen::main();
  return 0;
}
