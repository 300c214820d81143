/*
 * Starts the tray program and returns tray_main's exit code.
 */
#include "nimbrel/tray/entry.hpp"

int main() { return nimbrel::tray::tray_main(); }
