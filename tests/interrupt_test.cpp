// interrupt_test.cpp - the hfn program interrupted by a signal, and under a
// file-size limit
#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/support.h"

#ifndef HFN_CLI_PATH
#error "HFN_CLI_PATH must name the hfn program"
#endif

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::Listing;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Starts hfn with args in folder, standard input empty and its output in
// log (a file outside folder). A file-size limit above 0 is set for hfn alone.
pid_t StartHfn(const std::string& folder, const std::vector<std::string>& args, const std::string& log,
               rlim_t file_size_limit = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (file_size_limit > 0) {
      const rlimit limit{file_size_limit, file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    testing_support::ExecInFolder(folder, HFN_CLI_PATH, args, log, log);
  }
  return pid;
}

// How hfn ended: its exit status, or -1 when a signal ended it.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until output exists while hfn still runs, then stops hfn there.
// False when hfn ended first (the machine was too fast for the input).
bool StopOnceWriting(pid_t pid, const std::string& output) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (Exists(output)) {
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &status, WUNTRACED) != pid) return false;
      return WIFSTOPPED(status);
    }
    ::usleep(100);
  }
}

struct interrupt_case {
  const char* what;
  bool pack;
  int signal_number;
};

// Interrupts hfn pack or unpack of a large file once its output exists:
// hfn must end with 128 + the signal's number, the output must be gone and
// every other file as it was. The input grows until hfn is still at work
// when the output appears.
void ExpectInterruptedRunLeavesNoOutput(const interrupt_case& c) {
  SCOPED_TRACE(c.what);
  TempDir logs;
  for (std::size_t size = std::size_t{32} << 20; size <= std::size_t{1} << 30; size *= 2) {
    TempDir dir;
    const bytes input = RandomBytes(size, 7);
    WriteFile(dir / "big.bin", input);
    WriteFile(dir / "other.txt", "not written by hfn");
    if (!c.pack) {
      ASSERT_EQ(Wait(StartHfn(dir.path(), {"pack", "big.bin"}, logs / "pack")), 0);
      ::unlink((dir / "big.bin").c_str());
    }
    const std::string input_name = c.pack ? "big.bin" : "big!bin.hfn";
    const bytes before = ReadFile(dir / input_name);
    const auto listing = Listing(dir.path());
    const std::string output = dir / (c.pack ? "big!bin.hfn" : "big.bin new");

    const pid_t pid = StartHfn(dir.path(), {c.pack ? "pack" : "unpack", input_name}, logs / "run");
    if (!StopOnceWriting(pid, output)) {
      ::unlink(output.c_str());
      continue;  // done before it could be stopped: try a larger input
    }
    ::kill(pid, c.signal_number);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(Wait(pid), 128 + c.signal_number);
    EXPECT_FALSE(Exists(output));
    EXPECT_EQ(Listing(dir.path()), listing);
    EXPECT_TRUE(ReadFile(dir / input_name) == before) << "the input is untouched";
    return;
  }
  GTEST_SKIP() << "hfn finished every input before it could be interrupted";
}

TEST(Interrupt, PackLeavesNoPartialArchive) {
  for (const interrupt_case& c : {interrupt_case{"SIGINT", true, SIGINT}, interrupt_case{"SIGTERM", true, SIGTERM},
                                  interrupt_case{"SIGHUP", true, SIGHUP}}) {
    ExpectInterruptedRunLeavesNoOutput(c);
  }
}

TEST(Interrupt, UnpackLeavesNoPartialOutput) {
  for (const interrupt_case& c : {interrupt_case{"SIGINT", false, SIGINT}, interrupt_case{"SIGTERM", false, SIGTERM},
                                  interrupt_case{"SIGHUP", false, SIGHUP}}) {
    ExpectInterruptedRunLeavesNoOutput(c);
  }
}

// Under a file-size limit a write that would pass it fails (SIGXFSZ is
// ignored): each operation reports it with its own message and exit status
// 1, and the partial output stays as after any failed write.
TEST(Interrupt, FileSizeLimitIsAFailedWriteWithTheOperationsMessage) {
  constexpr rlim_t kLimit = 64 << 10;
  TempDir dir;
  TempDir logs;
  WriteFile(dir / "big.bin", RandomBytes(1 << 20, 3));
  ASSERT_EQ(Wait(StartHfn(dir.path(), {"pack", "big.bin"}, logs / "pack")), 0);
  ::rename((dir / "big!bin.hfn").c_str(), (dir / "whole!bin.hfn").c_str());

  EXPECT_EQ(Wait(StartHfn(dir.path(), {"pack", "big.bin"}, logs / "limited", kLimit)), 1);
  const bytes log = ReadFile(logs / "limited");
  EXPECT_NE(std::string(log.begin(), log.end()).find(kPackFailed), std::string::npos);
  EXPECT_EQ(testing_support::FileSize(dir / "big!bin.hfn"), static_cast<std::int64_t>(kLimit));

  EXPECT_EQ(Wait(StartHfn(dir.path(), {"unpack", "whole!bin.hfn"}, logs / "limited", kLimit)), 1);
  const bytes unpack_log = ReadFile(logs / "limited");
  EXPECT_NE(std::string(unpack_log.begin(), unpack_log.end()).find(kArchiveDamaged), std::string::npos);
  EXPECT_EQ(testing_support::FileSize(dir / "whole.bin new"), static_cast<std::int64_t>(kLimit));
}

}  // namespace

namespace {

// In a child: a registered path is removed by the signal, a kept one and
// one never registered stay, and the child ends with 128 + the signal.
TEST(Interrupt, RemovesOnlyThePathsStillRegistered) {
  TempDir dir;
  for (const char* name : {"registered", "kept", "unregistered"}) WriteFile(dir / name, "x");
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::InstallInterruptCleanup();
    platform::RemoveOnInterrupt(dir / "registered");
    platform::KeepOnInterrupt(platform::RemoveOnInterrupt(dir / "kept"));
    ::raise(SIGTERM);
    _exit(0);
  }
  EXPECT_EQ(Wait(pid), 128 + SIGTERM);
  EXPECT_FALSE(Exists(dir / "registered"));
  EXPECT_TRUE(Exists(dir / "kept"));
  EXPECT_TRUE(Exists(dir / "unregistered"));
}

}  // namespace
