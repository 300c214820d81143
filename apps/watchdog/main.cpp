/*
 * Process entry point; the work and the exit code both come from watchdog_main.
 */
#include "nimbrel/watchdog/entry.hpp"

int main(int argc, char** argv) { return nimbrel::watchdog::watchdog_main(argc, argv); }
