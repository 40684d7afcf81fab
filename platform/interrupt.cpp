// interrupt.cpp - removal of partial outputs from a signal handler
#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace platform {

namespace {

// The handler may run at any moment, so a slot's path is written before its
// flag is set, and the handler reads only slots whose flag is set.
struct slot {
  char path[PATH_MAX + 1];
  volatile sig_atomic_t armed;
};
std::array<slot, 8> slots{};

extern "C" void OnInterrupt(int signal_number) {
  for (slot& s : slots) {
    if (s.armed) ::unlink(s.path);
  }
  ::_exit(128 + signal_number);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

sigset_t InterruptSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : kInterrupts) ::sigaddset(&set, signal_number);
  return set;
}

InterruptsHeld::InterruptsHeld() {
  const sigset_t held = InterruptSignals();
  ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

InterruptsHeld::~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void InstallInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInterrupt;
  ::sigfillset(&action.sa_mask);
  for (int signal_number : kInterrupts) {
    // A signal ignored when the program started (nohup, a background job
    // of a script) stays ignored.
    struct sigaction before;
    if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

int RemoveOnInterrupt(const std::string& path) {
  if (path.size() > PATH_MAX) return -1;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].armed) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_release);  // the path is whole before the flag is seen
    slots[i].armed = 1;
    return static_cast<int>(i);
  }
  return -1;
}

void KeepOnInterrupt(int slot_index) {
  if (slot_index >= 0 && static_cast<std::size_t>(slot_index) < slots.size()) slots[static_cast<std::size_t>(slot_index)].armed = 0;
}

}  // namespace platform
