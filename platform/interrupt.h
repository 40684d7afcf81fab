// interrupt.h - what an interrupted command line removes before it ends
#pragma once

#include <signal.h>

#include <string>

namespace platform {

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT (those not
// ignored when the program started, which stay ignored) that remove every
// path still registered below and end the process at once with status 128 +
// the signal's number, and ignores SIGXFSZ, so that a write past the
// file-size limit fails like any other write instead of killing the process.
// For the command line; the window keeps its own rule (an operation finishes
// first).
void InstallInterruptCleanup();

// The signals above. Every thread but the main one blocks them from its
// start, so that the handler runs where the outputs are registered.
sigset_t InterruptSignals();

// Registers a path (the hidden name of a file being written) to be removed
// if the process is interrupted. Returns a slot for KeepOnInterrupt, or -1 when all slots are
// taken. Called from the main thread only.
int RemoveOnInterrupt(const std::string& path);
// Forgets the path of a slot: it is complete, or stays after a failure.
void KeepOnInterrupt(int slot);

// Holds the interrupt signals back from the calling thread for its scope,
// so that making or moving a file and registering it happen as one step: an
// interrupt arriving meanwhile is handled when the scope ends. Outputs are
// made and put in place on the main thread, the only one that takes these
// signals.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace platform
