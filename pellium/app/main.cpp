// The Pellium program: everything happens in the shell's start-up routine.
#include "pellium/app/startup.h"

int main(int argc, char** argv) { return pellium::app::main(argc, argv); }
