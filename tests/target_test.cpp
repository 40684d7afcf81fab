// target_test.cpp - output targets: another path, or a descriptor
#include "engine/archive/target.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/archive/pack.h"
#include "engine/archive/unpack.h"
#include "tests/fixtures.h"
#include "tests/recording_toolkit.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::kExampleArchive;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;
using testing_support::messages;

// A descriptor open for writing on path, closed at the end of the scope.
class WriteDescriptor {
 public:
  // O_TRUNC empties a file left by an earlier round of a loop, so a test can compare the whole
  // content afterwards. A failed open leaves fd_ at -1, which the tests rule out with ASSERT_GE
  // before they hand the descriptor on.
  explicit WriteDescriptor(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~WriteDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Target : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the recorded messages and the folder start out
  // empty. Within one test the messages pile up, and a second operation needs messages.clear()
  // before it.
  platform::RecordingToolkit toolkit;
  TempDir dir;
};

TEST_F(Target, PackWritesToAnotherPathAndNotTheDerivedName) {
  WriteFile(dir / "data.txt", "abaca");
  ::mkdir((dir / "elsewhere").c_str(), 0777);
  PackFile(dir / "data.txt", {.path = dir / "elsewhere/chosen.name"});
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "elsewhere/chosen.name"), kExampleArchive);
  // Without a target the archive of data.txt would go here, beside the input. A file under this
  // name would mean that the chosen path was written in addition to it, not instead of it.
  EXPECT_FALSE(Exists(dir / "data!txt.hfn"));
}

TEST_F(Target, PackWritesToADescriptorWhichStaysOpen) {
  WriteFile(dir / "data.txt", "abaca");
  WriteDescriptor out(dir / "stream");
  ASSERT_GE(out.fd(), 0);
  PackFile(dir / "data.txt", {.path = "-", .fd = out.fd()});
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_FALSE(Exists(dir / "data!txt.hfn"));
  EXPECT_FALSE(Exists(dir / "-"));
  // This write succeeds only while the descriptor is open, and its '+' must land right behind the
  // last archive byte. So packing may neither close the descriptor nor leave its offset anywhere
  // but at the end.
  EXPECT_EQ(::write(out.fd(), "+", 1), 1) << "the descriptor is the caller's to close";
  bytes expected = kExampleArchive;
  expected.push_back('+');
  EXPECT_EQ(ReadFile(dir / "stream"), expected);
}

TEST_F(Target, UnpackWritesToAnotherPath) {
  WriteFile(dir / "data!txt.hfn", kExampleArchive);
  UnpackFile(dir / "data!txt.hfn", {.path = dir / "restored"});
  EXPECT_TRUE(toolkit.messages.empty());
  EXPECT_EQ(ReadFile(dir / "restored"), ToBytes("abaca"));
  EXPECT_FALSE(Exists(dir / "data.txt new"));
}

TEST_F(Target, UnpackToAnotherPathStillNeedsAnArchiveName) {
  // The content is a sound archive and only the name is wrong: even with the output's path given,
  // the name is checked first, and a rejected one also asks the program to end.
  WriteFile(dir / "data.bin", kExampleArchive);
  UnpackFile(dir / "data.bin", {.path = dir / "restored"});
  EXPECT_EQ(toolkit.messages.size(), 1u);
  EXPECT_EQ(toolkit.terminate_requests, 1);
  EXPECT_FALSE(Exists(dir / "restored"));
}

TEST_F(Target, UnpackToADescriptorAcceptsAnyName) {
  for (const char* name : {"data!txt.hfn", "data.bin", "no-extension"}) {
    SCOPED_TRACE(name);
    toolkit.messages.clear();
    WriteFile(dir / name, kExampleArchive);
    WriteDescriptor out(dir / "stream");
    ASSERT_GE(out.fd(), 0);
    UnpackFile(dir / name, {.path = "-", .fd = out.fd()});
    EXPECT_TRUE(toolkit.messages.empty());
    EXPECT_EQ(toolkit.terminate_requests, 0);
    EXPECT_EQ(ReadFile(dir / "stream"), ToBytes("abaca"));
  }
  EXPECT_FALSE(Exists(dir / "data.txt new"));
}

TEST_F(Target, PathThatIsTheInputIsRefusedAndLeavesItWhole) {
  WriteFile(dir / "data.txt", "abaca");
  PackFile(dir / "data.txt", {.path = dir / "data.txt"});
  EXPECT_EQ(toolkit.messages, messages{kPackFailed});
  EXPECT_EQ(ReadFile(dir / "data.txt"), ToBytes("abaca"));

  toolkit.messages.clear();
  WriteFile(dir / "data!txt.hfn", kExampleArchive);
  // The link's target is relative to the link's own folder, so this path leads back to the
  // archive. The two paths differ as text; only comparing the files they lead to shows that the
  // output would overwrite the input.
  ASSERT_EQ(::symlink("data!txt.hfn", (dir / "link").c_str()), 0);
  UnpackFile(dir / "data!txt.hfn", {.path = dir / "link"});
  EXPECT_EQ(toolkit.messages, messages{kUnpackFailed});
  EXPECT_EQ(ReadFile(dir / "data!txt.hfn"), kExampleArchive);
}

TEST_F(Target, FailedWriteToADescriptorIsTheOperationsFailure) {
  // A pipe whose reading end is closed: every write fails (EPIPE, with
  // SIGPIPE ignored here as the front end decides for itself).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The default action of SIGPIPE would end the whole test program at the first write. The old
  // action is kept in previous and put back at the end, so later tests run with it.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  WriteFile(dir / "data.txt", "abaca");
  PackFile(dir / "data.txt", {.path = "-", .fd = fds[1]});
  EXPECT_EQ(toolkit.messages, messages{kPackFailed});
  toolkit.messages.clear();
  WriteFile(dir / "data!txt.hfn", kExampleArchive);
  UnpackFile(dir / "data!txt.hfn", {.path = "-", .fd = fds[1]});
  // The same broken pipe gives another message here: a write that fails during decoding is
  // reported as a damaged archive, not as kUnpackFailed.
  EXPECT_EQ(toolkit.messages, messages{kArchiveDamaged});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
}

}  // namespace
