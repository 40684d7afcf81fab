// interrupt_test.cpp - the hfn program interrupted by a signal, and under a
// file-size limit
#include "platform/interrupt.h"

#include <fcntl.h>
#include <limits.h>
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
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::Listing;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using testing_support::HfnProcess;
using testing_support::RunHfn;

// How a child ended: its exit status, or -1 when a signal ended it.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// Waits until hfn writes its output while it still runs, then stops it
// there. False when hfn ended first (the machine was too fast for the input).
bool StopOnceWriting(pid_t pid, const std::string& folder, const std::string& input) {
  for (;;) {
    // Ended, but left for its HfnProcess to reap.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
      return false;
    }
    // The output it writes, named or not.
    if (testing_support::HasFileOpenIn(pid, folder, input)) {
      int status = 0;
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
  bool output_stood;  // an older output stands at the output's name
};

// Interrupts hfn pack or unpack of a large file on every core while it
// writes its output: hfn must end with 128 + the signal's number, nothing
// new may be at the output's name, an older output there must be as it was,
// and the folder must hold what it held before. The input grows until hfn
// is still at work when it is caught writing.
void ExpectInterruptedRunLeavesNoOutput(const interrupt_case& c) {
  SCOPED_TRACE(c.what);
  for (std::size_t size = std::size_t{32} << 20; size <= std::size_t{1} << 30; size *= 2) {
    TempDir dir;
    const bytes input = RandomBytes(size, 7);
    WriteFile(dir / "big.bin", input);
    WriteFile(dir / "other.txt", "not written by hfn");
    if (!c.pack) {
      ASSERT_EQ(RunHfn(dir, {"pack", "big.bin"}).status, 0);
      ::unlink((dir / "big.bin").c_str());
    }
    const std::string input_name = c.pack ? "big.bin" : "big!bin.hfn";
    const std::string output = dir / (c.pack ? "big!bin.hfn" : "big.bin new");
    if (c.output_stood) WriteFile(output, "an older output");
    const bytes before = ReadFile(dir / input_name);
    const auto listing = Listing(dir.path());

    HfnProcess hfn(dir.path(), {c.pack ? "pack" : "unpack", "-T", "0", input_name});
    if (!StopOnceWriting(hfn.pid(), dir.path(), dir / input_name)) continue;  // done first: try a larger input
    ::kill(hfn.pid(), c.signal_number);
    ::kill(hfn.pid(), SIGCONT);
    EXPECT_EQ(hfn.Wait().status, 128 + c.signal_number);
    EXPECT_EQ(Listing(dir.path()), listing);
    if (c.output_stood) {
      EXPECT_EQ(ReadFile(output), testing_support::ToBytes("an older output"));
    } else {
      EXPECT_FALSE(Exists(output));
    }
    EXPECT_TRUE(ReadFile(dir / input_name) == before) << "the input is untouched";
    return;
  }
  GTEST_SKIP() << "hfn finished every input before it could be interrupted";
}

constexpr struct {
  const char* name;
  int number;
} kInterrupts[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};

TEST(Interrupt, PackLeavesNoPartialArchive) {
  for (const auto& signal : kInterrupts) {
    for (bool stood : {false, true}) {
      const std::string what = std::string(signal.name) + (stood ? ", over an older archive" : "");
      ExpectInterruptedRunLeavesNoOutput({what.c_str(), true, signal.number, stood});
    }
  }
}

TEST(Interrupt, UnpackLeavesNoPartialOutput) {
  for (const auto& signal : kInterrupts) {
    for (bool stood : {false, true}) {
      const std::string what = std::string(signal.name) + (stood ? ", over an older output" : "");
      ExpectInterruptedRunLeavesNoOutput({what.c_str(), false, signal.number, stood});
    }
  }
}

// Signals ignored when hfn starts (nohup, a background job of a script)
// stay ignored: the run goes on to a whole archive.
TEST(Interrupt, SignalsIgnoredAtTheStartStayIgnored) {
  for (std::size_t size = std::size_t{32} << 20; size <= std::size_t{1} << 30; size *= 2) {
    TempDir dir;
    WriteFile(dir / "big.bin", RandomBytes(size, 5));
    testing_support::hfn_io nohup;
    nohup.ignored_signals = {SIGINT, SIGQUIT, SIGHUP};
    HfnProcess hfn(dir.path(), {"pack", "big.bin"}, nohup);
    if (!StopOnceWriting(hfn.pid(), dir.path(), dir / "big.bin")) continue;
    for (int signal_number : {SIGINT, SIGQUIT, SIGHUP}) ::kill(hfn.pid(), signal_number);
    ::kill(hfn.pid(), SIGCONT);
    EXPECT_EQ(hfn.Wait().status, 0);
    EXPECT_EQ(RunHfn(dir, {"test", "big!bin.hfn"}).status, 0) << "the archive is whole";
    return;
  }
  GTEST_SKIP() << "hfn finished every input before it could be signalled";
}

// What a signal leaves at each step of making and placing the output, in a
// child that packs on every core with the pool's threads alive: never the
// new file, named or not, and the older archive as it was.
const char* stop_at_step = nullptr;
void StopAtStep(const char* step, const std::string&) {
  if (stop_at_step != nullptr && std::string(step) == stop_at_step) ::raise(SIGSTOP);
}

TEST(Interrupt, AtEveryStepOfMakingTheOutputNothingNewStays) {
  const struct {
    const char* step;
    bool named;
  } steps[] = {{"made", false}, {"placing", false}, {"temporary", true}, {"made", true}, {"placing", true}};
  const bytes input = RandomBytes(std::size_t{4} << 20, 11);
  for (const auto& s : steps) {
    for (const auto& signal : kInterrupts) {
      for (bool stood : {false, true}) {
        SCOPED_TRACE(std::string(s.step) + (s.named ? " (hidden name), " : ", ") + signal.name +
                     (stood ? ", over an older archive" : ""));
        TempDir dir;
        WriteFile(dir / "in.bin", input);
        if (stood) WriteFile(dir / "in!bin.hfn", "an older archive");
        const auto listing = Listing(dir.path());
        const pid_t pid = ::fork();
        if (pid == 0) {
          platform::InstallInterruptCleanup();
          engine::SetThreadCount(0);
          engine::RunParallel(64, [](std::size_t) {});  // the pool's threads now wait
          stop_at_step = s.step;
          platform::File::SetStepHook(StopAtStep, s.named);
          PackFile(dir / "in.bin");
          _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not reach the step";
        ::kill(pid, signal.number);
        ::kill(pid, SIGCONT);
        EXPECT_EQ(Wait(pid), 128 + signal.number);
        EXPECT_EQ(Listing(dir.path()), listing);
        if (stood) {
          EXPECT_EQ(ReadFile(dir / "in!bin.hfn"), testing_support::ToBytes("an older archive"));
        }
      }
    }
  }
}

// Once the new archive is in place a signal can no longer take it back: at
// each step that follows the rename the child still ends with 128 + the
// signal's number, and the name holds the whole new archive (an older one,
// even one freed aside, is gone) with nothing hidden left beside it.
TEST(Interrupt, AfterTheRenameTheNewOutputStaysWhole) {
  const struct {
    const char* step;
    bool named;  // hidden names even where unnamed files can be made
    bool stood;  // a large older archive stood at the name (freed aside)
  } steps[] = {{"placed", false, false},
               {"placed", true, false},
               {"placed", false, true},
               {"freeing", false, true},
               {"freeing", true, true}};
  const bytes input = RandomBytes(std::size_t{1} << 20, 12);
  TempDir reference;
  WriteFile(reference / "in.bin", input);
  PackFile(reference / "in.bin");
  const bytes archive = ReadFile(reference / "in!bin.hfn");
  for (const auto& s : steps) {
    for (const auto& signal : kInterrupts) {
      SCOPED_TRACE(std::string(s.step) + (s.named ? " (hidden name), " : ", ") + signal.name +
                   (s.stood ? ", over a large older archive" : ""));
      TempDir dir;
      WriteFile(dir / "in.bin", input);
      if (s.stood) {
        WriteFile(dir / "in!bin.hfn", "an older archive");
        ASSERT_EQ(::truncate((dir / "in!bin.hfn").c_str(), platform::File::kFreeAside), 0);  // sparse
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        platform::InstallInterruptCleanup();
        stop_at_step = s.step;
        platform::File::SetStepHook(StopAtStep, s.named);
        PackFile(dir / "in.bin");
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not reach the step";
      ::kill(pid, signal.number);
      ::kill(pid, SIGCONT);
      EXPECT_EQ(Wait(pid), 128 + signal.number);
      EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in!bin.hfn", "in.bin"}));
      EXPECT_TRUE(ReadFile(dir / "in!bin.hfn") == archive);
    }
  }
}

// Under a file-size limit a write that would pass it fails (SIGXFSZ is
// ignored): each operation reports it with its own message and exit status
// 1, and leaves no output, as after any failure of the command line (the
// window's operations keep the prefix: ParallelPack.FullDiskLeavesAPrefix,
// ParallelUnpackFailure.AFullDisk).
TEST(Interrupt, FileSizeLimitIsAFailedWriteWithTheOperationsMessage) {
  constexpr rlim_t kLimit = 64 << 10;
  TempDir dir;
  WriteFile(dir / "big.bin", RandomBytes(1 << 20, 3));
  ASSERT_EQ(RunHfn(dir, {"pack", "big.bin"}).status, 0);
  ::rename((dir / "big!bin.hfn").c_str(), (dir / "whole!bin.hfn").c_str());

  testing_support::hfn_io limited;
  limited.file_size = kLimit;
  const testing_support::run_result packed = RunHfn(dir, {"pack", "big.bin"}, limited);
  EXPECT_EQ(packed.status, 1);
  EXPECT_NE(packed.err.find(kPackFailed), std::string::npos);
  EXPECT_FALSE(testing_support::Exists(dir / "big!bin.hfn"));
  // Over an archive that stood at the name, the failed run leaves it whole.
  const bytes whole = ReadFile(dir / "whole!bin.hfn");
  WriteFile(dir / "big!bin.hfn", whole);
  EXPECT_EQ(RunHfn(dir, {"pack", "big.bin"}, limited).status, 1);
  EXPECT_TRUE(ReadFile(dir / "big!bin.hfn") == whole);

  const testing_support::run_result unpacked = RunHfn(dir, {"unpack", "whole!bin.hfn"}, limited);
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_NE(unpacked.err.find(kArchiveDamaged), std::string::npos);
  EXPECT_FALSE(testing_support::Exists(dir / "whole.bin new"));
  WriteFile(dir / "whole.bin new", "an older output");
  EXPECT_EQ(RunHfn(dir, {"unpack", "whole!bin.hfn"}, limited).status, 1);
  EXPECT_EQ(ReadFile(dir / "whole.bin new"), testing_support::ToBytes("an older output"));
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
