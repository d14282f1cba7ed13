#pragma once
// The window's program block, in the module that the program loads when there is a
// display (ui/main.cpp): registers every service, builds the container, opens the
// run's session, starts the application with its windows and runs until the main
// window has closed. The process exit code.

extern "C" __attribute__((visibility("default"))) int VarnRunWindow(int argc, char** argv);
