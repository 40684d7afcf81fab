// interrupt.h - what an interrupted command line removes before it ends
#pragma once

#include <string>

namespace platform {

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every path
// still registered below and end the process at once with status 128 + the
// signal's number, and ignores SIGXFSZ, so that a write past the file-size
// limit fails like any other write instead of killing the process. For the
// command line; the window keeps its own rule (an operation finishes first).
void InstallInterruptCleanup();

// Registers a path (a file being written) to be removed if the process is
// interrupted. Returns a slot for KeepOnInterrupt, or -1 when all slots are
// taken. Called from the main thread only.
int RemoveOnInterrupt(const std::string& path);
// Forgets the path of a slot: it is complete, or stays after a failure.
void KeepOnInterrupt(int slot);

}  // namespace platform
