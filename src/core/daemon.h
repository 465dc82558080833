// Start-up and shutdown of the daemon: command line, the fixed start-up
// sequence of every subsystem, detaching, the pid file, signals, resource
// limits, and the hand-over to the event loop or the replay driver.
#pragma once

int vorn_main(int argc, char** argv);
