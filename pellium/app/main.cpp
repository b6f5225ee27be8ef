// The Pellium program: everything happens in the shell's start-up routine.
#include "pellium/app/startup.h"

int main(int argc, char** argv) {
  pellium::app::main(argc, argv);
  return 0;
}
