// cli_test.cpp - the hfn program: exit status, messages, files, pipes
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "tests/fixtures.h"
#include "tests/support.h"

#ifndef HFN_CLI_PATH
#error "HFN_CLI_PATH must name the hfn program"
#endif

namespace {

using testing_support::bytes;
using testing_support::EmptyFileArchive;
using testing_support::Exists;
using testing_support::kExampleArchive;
using testing_support::ReadFile;
using testing_support::RunUnprivileged;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

// Where hfn's standard input comes from and its standard output goes.
struct hfn_io {
  // Borrowed, not copied: the bytes must live until RunHfn returns. When this is set, input_file
  // is not looked at.
  const bytes* input = nullptr;  // these bytes through a pipe, fed while hfn runs
  std::string input_file;        // else this file ("" is /dev/null)
  // What hfn writes to a file, a pipe or a terminal comes back in run_result::out. The other two
  // make its writes fail: closed_pipe has no reader, and full is /dev/full, which refuses every
  // write as a full disk does.
  enum class out_kind { file, pipe, closed_pipe, full, terminal } out = out_kind::file;
  // With a pipe: the reader closes it after this many bytes, as head -c does.
  std::size_t out_keep = std::string::npos;
  std::string tmpdir;  // TMPDIR for hfn ("" leaves it as it is)
};

struct run_result {
  // A result with -1 here and 0 in signal means that no end of hfn was seen at all, as when RunHfn
  // could not make its pipes.
  int status = -1;  // the exit status, or -1 when hfn did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

std::string Text(const std::string& path) {
  const bytes content = ReadFile(path);
  return std::string(content.begin(), content.end());
}

// The hfn program RunHfn runs: the build's, or in a child of
// RunHfnUnprivileged the copy that user 65534 can reach.
std::string hfn_program = HFN_CLI_PATH;

// What a child of RunHfn sends back when it could not start hfn: the step
// that failed and its errno. A child that starts hfn sends nothing.
struct start_failure {
  int step;  // 0 the standard files, 1 the working folder, 2 exec
  int error;
};

// Runs hfn with args in folder; stderr goes into a file (so it is not a
// terminal), stdin and stdout as io says. Throws std::runtime_error when
// hfn could not be started at all.
run_result RunHfn(const TempDir& folder, const std::vector<std::string>& args, const hfn_io& io = {}) {
  // A feeder writing to an hfn that has stopped reading must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Both files lie in the test's own folder; FilesIn leaves out exactly these two names, so a
  // listing shows what hfn made and not what RunHfn did.
  const std::string out_path = folder / ".stdout";
  const std::string err_path = folder / ".stderr";
  const bool out_pipe = io.out == hfn_io::out_kind::pipe || io.out == hfn_io::out_kind::closed_pipe;
  // -1 marks an end that is not open; the closing and reading further down go by it.
  int in_fds[2] = {-1, -1};
  int out_fds[2] = {-1, -1};
  // Close-on-exec keeps the spare ends out of hfn. An hfn that held the write end of its own
  // standard input would wait for an end of input that cannot come. The copies dup2 makes on 0, 1
  // and 2 do not carry the flag and stay open.
  if ((io.input != nullptr && ::pipe2(in_fds, O_CLOEXEC) != 0) || (out_pipe && ::pipe2(out_fds, O_CLOEXEC) != 0)) {
    return {};
  }
  // This pipe tells a failed start from a failed hfn. A successful exec closes its write end, and
  // the parent reads nothing; a child that fails before or in exec sends a start_failure through
  // it.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  int terminal = -1;
  std::string terminal_name;
  if (io.out == hfn_io::out_kind::terminal) {
    // Opens the controlling side of a pseudo-terminal, which the parent keeps for reading.
    // O_NOCTTY keeps it from becoming the test program's own terminal.
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return {};
    // Fetched before the fork, since the child opens the other side by this name.
    terminal_name = ::ptsname(terminal);
  }
  // A pipe with no reader from the start: every write of hfn's fails.
  if (io.out == hfn_io::out_kind::closed_pipe) {
    ::close(out_fds[0]);
    // Also makes the read loop below pass this pipe by and keeps its end from being closed twice.
    out_fds[0] = -1;
  }
  const pid_t pid = ::fork();
  // An ignored signal stays ignored across exec, so the child first sets SIGPIPE back to its
  // default; hfn then starts as it would from a shell and not with the setting the feeder needs.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (!io.tmpdir.empty()) ::setenv("TMPDIR", io.tmpdir.c_str(), 1);
    // Opened before the change of folder below, so a relative input_file would be looked up in the
    // test program's working folder, not in hfn's.
    const int in = io.input != nullptr ? in_fds[0]
                                       : ::open(io.input_file.empty() ? "/dev/null" : io.input_file.c_str(), O_RDONLY);
    const int out = out_pipe ? out_fds[1]
                    : io.out == hfn_io::out_kind::terminal ? ::open(terminal_name.c_str(), O_WRONLY | O_NOCTTY)
                    : io.out == hfn_io::out_kind::full
                        ? ::open("/dev/full", O_WRONLY)
                        : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // errno is taken first, before another call can change it. _exit ends the child without
    // running the test program's exit handlers or writing out its copied stream buffers. The 127
    // reaches no caller, because the report makes RunHfn throw.
    auto give_up = [&](int step) {
      const start_failure failure{step, errno};
      testing_support::WriteAll(report[1], &failure, sizeof failure);
      _exit(127);
    };
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) give_up(0);
    if (::chdir(folder.path().c_str()) != 0) give_up(1);
    // execv wants an array of writable pointers closed by a null pointer. They point into
    // hfn_program and args, which the child has as its own copies; execv does not write to them,
    // which is what permits the const_cast.
    std::vector<char*> argv{hfn_program.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(hfn_program.c_str(), argv.data());
    // Reached only when execv comes back, and it does that only on failure.
    give_up(2);
  }
  ::close(report[1]);
  run_result result;
  // The parent has to let go of hfn's ends. With out_fds[1] still open here the read loop would
  // not see the end of the output, and with in_fds[0] still open the feeder would wait for good on
  // an hfn that has stopped reading.
  if (in_fds[0] >= 0) ::close(in_fds[0]);
  if (out_fds[1] >= 0) ::close(out_fds[1]);
  std::thread feeder;
  if (io.input != nullptr) {
    // Feeds from a thread of its own because a pipe holds little. If one thread wrote 300000 bytes
    // first and read afterwards, hfn could block on its full output while the test blocks on hfn's
    // full input. A write that fails, as when hfn has ended, stops the feeding; closing the
    // descriptor tells hfn that its input is complete.
    feeder = std::thread([fd = in_fds[1], &input = *io.input] {
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t put = ::write(fd, input.data() + at, input.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
      ::close(fd);
    });
  }
  if (out_fds[0] >= 0) {
    char block[65536];
    // Asks for no more than is still wanted: with out_keep 10 the first read takes at most 10
    // bytes, and once 10 have come the pipe is closed while hfn may still be writing. The default
    // npos sets no limit, and the loop then runs to the end of the output.
    for (ssize_t got; result.out.size() < io.out_keep &&
                      (got = ::read(out_fds[0], block, std::min(sizeof block, io.out_keep - result.out.size()))) > 0;) {
      result.out.append(block, std::size_t(got));
    }
    ::close(out_fds[0]);
  }
  if (feeder.joinable()) feeder.join();
  int status = 0;
  // The test of pid matters when fork fails: waitpid with -1 would wait for any child of the test
  // program.
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  start_failure failure{};
  // Short enough to rest in the pipe until hfn has been waited for. The read gives 0 bytes when
  // exec closed the other end, and a whole start_failure when the child gave up.
  const bool started = ::read(report[0], &failure, sizeof failure) != sizeof failure;
  ::close(report[0]);
  if (!started) {
    if (terminal >= 0) ::close(terminal);
    const std::string what = failure.step == 0   ? "cannot set up its standard files"
                             : failure.step == 1 ? "cannot enter " + folder.path()
                                                 : "cannot run " + hfn_program;
    // Thrown and not returned, so that a broken set-up cannot pass for an hfn that failed, in
    // tests that expect a failure.
    throw std::runtime_error("hfn was not started: " + what + ": " + std::strerror(failure.error));
  }
  if (!waited) return result;
  // After an end by a signal status keeps its -1, so a test that compares the status alone fails
  // as well.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (io.out == hfn_io::out_kind::file) result.out = Text(out_path);
  if (terminal >= 0) {
    // Whatever reached the terminal; hfn has ended, so nothing more comes.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    // Without blocking, the loop stops when nothing is left to read. As reading starts after hfn
    // has ended, a run on a terminal must print no more than the terminal holds: with more, hfn
    // would wait in its write and waitpid above would wait with it.
    char block[4096];
    for (ssize_t got; (got = ::read(terminal, block, sizeof block)) > 0;) result.out.append(block, std::size_t(got));
    ::close(terminal);
  }
  result.err = Text(err_path);
  return result;
}

// A text of many lines, the same for every run.
bytes SomeText(std::size_t size) {
  static const char* const words[] = {"huffman ", "archive ", "code ", "tree ", "leaf ", "byte\n", "the ", "a "};
  // The standard fixes the numbers mt19937 gives for a seed, and the remainder by 8 picks one of
  // the eight words directly. A distribution class would be free to differ from one library to
  // another.
  std::mt19937 random(20261222);
  std::string text;
  while (text.size() < size) text += words[random() % 8];
  // The loop stops at the first whole word that reaches the size; this cuts the surplus, so the
  // last word may be a part of one.
  text.resize(size);
  return ToBytes(text);
}

// Sorted, because a directory is listed in no fixed order and the tests compare whole lists. Other
// names that begin with a dot are kept, so a working file left behind shows up.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// RunUnprivileged for a body that runs hfn: there RunHfn runs the copy of
// hfn that user 65534 can reach. Returns nullopt, with the reason in *why,
// when there is no such copy or no such child.
std::optional<std::string> RunHfnUnprivileged(const std::function<std::string()>& body, std::string* why) {
  const auto program = testing_support::UnprivilegedProgram(HFN_CLI_PATH, why);
  if (!program) return std::nullopt;
  // The body runs in a child process, so setting hfn_program there leaves the parent's value as it
  // was, and later tests run the build's own program again.
  return RunUnprivileged(
      [&] {
        hfn_program = *program;
        return body();
      },
      why);
}

// The cases cover a missing or unknown command, a missing file, options that are unknown or not
// for this command, values where none belongs, two outputs named, several inputs for one output,
// and '-' given twice or to test. Status 2 sets them apart from the 1 of a file that failed.
TEST(Cli, UsageErrorsAreOneLinePointingToTheHelp) {
  const std::vector<std::string> cases[] = {
      {},
      {"compress", "file"},
      {"pack"},
      {"unpack", "-v"},
      {"test"},
      {"list"},
      {"pack", "-x", "file"},
      {"unpack", "--recursive", "file"},
      {"pack", "--keep=yes", "file"},
      {"pack", "--stdout=yes", "file"},
      {"pack", "-o"},
      {"pack", "-o", "out", "file", "file"},
      {"pack", "-o", "one", "-o", "two", "file"},
      {"unpack", "--output=one", "-o", "two", "file.hfn"},
      {"pack", "-c", "-o", "out", "file"},
      {"pack", "-c", "file", "file"},
      {"test", "-c", "file"},
      {"list", "-o", "out", "file"},
      {"unpack", "-", "-", "-c"},
      {"unpack", "-", "-"},
      {"test", "-o", "-", "file"},
      {"test", "-"},
      {"pack", "-T", "x", "file"},
      {"pack", "--threads", "-1", "file"},
      {"help", "compress"},
      {"file"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    TempDir dir;
    WriteFile(dir / "file", std::string("untouched"));
    const run_result r = RunHfn(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Also refuses silence. On an empty text the comparison below would hold, since find gives
    // npos and 0 - 1 wraps round to the same value.
    EXPECT_EQ(r.err.rfind("hfn: ", 0), 0u) << r.err;
    // The first line break is the last character, which means exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("; see 'hfn --help'\n"), std::string::npos) << r.err;
    // Nothing was packed or unpacked on the way to the message, though "file" was there to work
    // on.
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST(Cli, HelpInEveryPositionGoesToStdout) {
  // A request for help outranks what else is wrong with the line: --bogus alone would be a usage
  // error, and the archive a!txt.hfn does not exist. In "-cvh" the request stands last in a group
  // of short options. A command named before or after it selects that command's page.
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--help"}, "Usage: hfn pack [OPTION]... FILE..."},
      {{"-h"}, "Usage: hfn pack [OPTION]... FILE..."},
      {{"help"}, "Usage: hfn pack [OPTION]... FILE..."},
      {{"-v", "--help"}, "Usage: hfn pack [OPTION]... FILE..."},
      {{"pack", "--help"}, "Usage: hfn pack [OPTION]... FILE..."},
      {{"help", "unpack"}, "Usage: hfn unpack [OPTION]... ARCHIVE..."},
      {{"unpack", "a!txt.hfn", "-h"}, "Usage: hfn unpack [OPTION]... ARCHIVE..."},
      {{"--help", "test"}, "Usage: hfn test [OPTION]... ARCHIVE..."},
      {{"help", "list"}, "Usage: hfn list ARCHIVE..."},
      {{"list", "--bogus", "--help"}, "Usage: hfn list ARCHIVE..."},
      {{"pack", "-cvh", "file"}, "Usage: hfn pack [OPTION]... FILE..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    TempDir dir;
    WriteFile(dir / "file", std::string("untouched"));
    const run_result r = RunHfn(dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"file"});
  }
  // The general help has to mention the commands, the main options and the exit status; the cases
  // above look at first lines alone.
  TempDir dir;
  const run_result r = RunHfn(dir, {"help"});
  for (const char* word : {"pack", "unpack", "test", "list", "--stdout", "--output", "--threads", "--verbose",
                           "--quiet", "Exit status"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

TEST(Cli, VersionGoesToStdout) {
  TempDir dir;
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const run_result r = RunHfn(dir, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("hfn ", 0), 0u);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  }
}

TEST(Cli, FailedWriteToStandardOutputIsAnError) {
  TempDir dir;
  hfn_io full;
  // /dev/full can be opened like any file and fails at the write, so hfn notices only if it checks
  // the result of writing, even for a text as short as the version.
  full.out = hfn_io::out_kind::full;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help", "pack"}, {"-V"}}) {
    SCOPED_TRACE(args[0]);
    const run_result r = RunHfn(dir, args, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hfn: stdout: No space left on device\n");
  }
  WriteFile(dir / "a!txt.hfn", kExampleArchive);
  // The archive itself was read without trouble, so the message names stdout and not a!txt.hfn.
  run_result r = RunHfn(dir, {"list", "a!txt.hfn"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: stdout: No space left on device\n");
}

// A reader that has gone ends hfn quietly with the status of SIGPIPE, as it
// ends gzip, after hfn's own clean-up; the files after are not tried.
TEST(Cli, ClosedStandardOutputEndsQuietlyWithTheStatusOfSigpipe) {
  TempDir dir;
  // One MiB is far more than a pipe usually holds, so hfn is still writing when the reader with
  // its 10 bytes goes away.
  const bytes text = SomeText(1 << 20);
  WriteFile(dir / "text.txt", text);
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt"}).status, 0);
  WriteFile(dir / "a!txt.hfn", kExampleArchive);
  hfn_io closed;
  closed.out = hfn_io::out_kind::closed_pipe;
  closed.tmpdir = dir / "tmp";
  std::filesystem::create_directory(closed.tmpdir);
  // The two archives come in both orders, so the write fails once on a large output and once on
  // the five bytes of the small one.
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-V"},
      {"list", "a!txt.hfn", "a!txt.hfn"},
      {"pack", "-c", "text.txt"},
      {"unpack", "-c", "text!txt.hfn", "a!txt.hfn"},
      {"unpack", "-c", "a!txt.hfn", "text!txt.hfn"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const run_result r = RunHfn(dir, args, closed);
    // hfn has to end by itself: signal 0 says it was not killed. Its exit status is the number a
    // shell reports for a program that SIGPIPE did kill; with SIGPIPE 13 that is 128 + 13 = 141.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  // Standard input packed to a closed pipe: its copy is removed.
  hfn_io piped = closed;
  // A copy, so the closed pipe and the separate TMPDIR still hold; text.txt is named after '-' as
  // the file that must no longer matter.
  piped.input = &text;
  run_result r = RunHfn(dir, {"pack", "-", "text.txt"}, piped);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(FilesIn(piped.tmpdir).empty());

  // A reader that stops after a few bytes: hfn unpack -c | head -c 10.
  hfn_io head;
  head.out = hfn_io::out_kind::pipe;
  head.out_keep = 10;
  r = RunHfn(dir, {"unpack", "-c", "text!txt.hfn", "a!txt.hfn"}, head);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  // Exactly the 10 bytes the reader took, and they are the right ones: the early end does not
  // spoil what went before it.
  EXPECT_TRUE(ToBytes(r.out) == bytes(text.begin(), text.begin() + 10));
  r = RunHfn(dir, {"pack", "-c", "text.txt"}, head);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(Cli, SuccessPrintsNothing) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The name's dot becomes '!' and ".hfn" is added. Unpacking turns this round and adds " new", so
  // the restored file lands beside report.txt and not on top of it.
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
  r = RunHfn(dir, {"unpack", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "report.txt new"), ToBytes("abaca"));
}

// -k and -f ask for what hfn always does: the input stays and an existing
// output is replaced.
TEST(Cli, KeepAndForceAreAcceptedForWhatIsAlwaysDone) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  // Other content than the real archive, so the first round passes only if pack has replaced it.
  WriteFile(dir / "report!txt.hfn", std::string("an older archive"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pack", "-k", "report.txt"},
           {"pack", "--force", "report.txt"},
           {"pack", "-kf", "--keep", "report.txt"},
           {"unpack", "-f", "report!txt.hfn"},
           {"unpack", "--keep", "-f", "report!txt.hfn"}}) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const run_result r = RunHfn(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "report.txt"), ToBytes("abaca"));
    EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
  }
  // Two of the rounds write this file, and the second finds the first one's result in its place.
  EXPECT_EQ(ReadFile(dir / "report.txt new"), ToBytes("abaca"));
  const run_result help = RunHfn(dir, {"help"});
  EXPECT_NE(help.out.find("-k, --keep"), std::string::npos);
  EXPECT_NE(help.out.find("-f, --force"), std::string::npos);
}

TEST(Cli, ThreadCountGivesTheSameBytes) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  // Four ways to write the option: apart, long and apart, joined, and with '='. The input has five
  // bytes, so 7 threads are more than there are bytes to share out, and the archive must still be
  // the same.
  for (const std::vector<std::string>& option : std::vector<std::vector<std::string>>{
           {"-T", "1"}, {"--threads", "3"}, {"-T0"}, {"--threads=7"}}) {
    SCOPED_TRACE(option[0]);
    std::vector<std::string> args{"pack"};
    args.insert(args.end(), option.begin(), option.end());
    args.push_back("report.txt");
    const run_result r = RunHfn(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
  }
}

TEST(Cli, MessagesNameTheFileAndTheReason) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // This folder bears a proper archive name, so unpack gets past the check of the name and fails
  // on what the thing is.
  std::filesystem::create_directory(dir / "folder!txt.hfn");
  // Nobody writes to the two fifos. An ordinary open for reading would wait there for a writer, so
  // an hfn that refused them too late would hang here and not merely print the wrong line.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.hfn").c_str(), 0644), 0);
  const std::string not_regular = "not a regular file; use - for standard input";
  // Packing reports a failure in two lines, the access error with its reason and then the archive
  // that was not made. Unpack, test and list say it in one.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pack", "missing.txt"},
       "hfn: missing.txt: ошибка доступа к файлу! (No such file or directory)\n"
       "hfn: missing.txt: Ошибка создания архива\n"},
      {{"pack", "folder"},
       "hfn: folder: ошибка доступа к файлу! (Is a directory)\n"
       "hfn: folder: Ошибка создания архива\n"},
      {{"unpack", "missing!txt.hfn"}, "hfn: missing!txt.hfn: Ошибка распаковки файла (No such file or directory)\n"},
      {{"unpack", "folder!txt.hfn"}, "hfn: folder!txt.hfn: Ошибка распаковки файла (Is a directory)\n"},
      {{"pack", "fifo"},
       "hfn: fifo: ошибка доступа к файлу! (" + not_regular + ")\n"
       "hfn: fifo: Ошибка создания архива\n"},
      {{"pack", "/dev/null"},
       "hfn: /dev/null: ошибка доступа к файлу! (" + not_regular + ")\n"
       "hfn: /dev/null: Ошибка создания архива\n"},
      {{"unpack", "fifo.hfn"}, "hfn: fifo.hfn: Ошибка распаковки файла (" + not_regular + ")\n"},
      {{"test", "fifo.hfn"}, "hfn: fifo.hfn: Ошибка распаковки файла (" + not_regular + ")\n"},
      {{"list", "fifo.hfn"}, "hfn: fifo.hfn: Ошибка распаковки файла (" + not_regular + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const run_result r = RunHfn(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, FileOf2GiBIsRefusedWithTheReason) {
  TempDir dir;
  const int fd = ::open((dir / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 1 << 31 is 2147483648, one more than a signed 32-bit size can hold. Setting the length writes
  // no data, so where sparse files exist the test takes next to no disk space.
  const bool sized = ::ftruncate(fd, off_t{1} << 31) == 0;
  ::close(fd);
  if (!sized) GTEST_SKIP() << "the temporary folder cannot hold a sparse file of 2 GiB";
  const run_result r = RunHfn(dir, {"pack", "huge.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hfn: huge.bin: ошибка доступа к файлу! (File too large)\n"
            "hfn: huge.bin: Ошибка создания архива\n");
  // The refusal leaves no empty or partial archive behind.
  EXPECT_FALSE(Exists(dir / "huge!bin.hfn"));
}

TEST(Cli, MessagesGiveTheReasonForFilesThatMayNotBeReadOrWritten) {
  TempDir dir;
  std::string why;
  // Permission bits do not stop root, so the steps run in a child as an ordinary user. What it saw
  // comes back as one string, for the parent to compare.
  const auto outcome = RunHfnUnprivileged([&] {
    WriteFile(dir / "wo.txt", std::string("abaca"));
    ::chmod((dir / "wo.txt").c_str(), 0200);
    std::string seen = RunHfn(dir, {"pack", "wo.txt"}).err;
    // The archive may be read, but its folder takes no new file.
    std::filesystem::create_directory(dir / "locked");
    WriteFile(dir / "locked/a!txt.hfn", kExampleArchive);
    ::chmod((dir / "locked").c_str(), 0555);
    seen += RunHfn(dir, {"unpack", "locked/a!txt.hfn"}).err;
    ::chmod((dir / "locked").c_str(), 0755);
    // The folder may be written again by now; with mode 0555 its own owner could not remove the
    // file in it.
    return seen;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  // For the archive in the locked folder the reason names "locked/a.txt new": reading went well,
  // and it is the new file that was refused.
  EXPECT_EQ(*outcome,
            "hfn: wo.txt: ошибка доступа к файлу! (Permission denied)\n"
            "hfn: wo.txt: Ошибка создания архива\n"
            "hfn: locked/a!txt.hfn: Ошибка распаковки файла (locked/a.txt new: Permission denied)\n");
}

// The command line only reads its inputs: a file of another owner that may
// only be read is packed, and a read-only archive unpacked, into a file and
// to standard output (the window refuses both, asking for write access).
TEST(Cli, FilesThatMayOnlyBeReadArePackedAndUnpacked) {
  TempDir dir;
  // Both files are made before the child starts, so they belong to the user who runs the test and
  // not to the one who packs them.
  WriteFile(dir / "ro.txt", std::string("abaca"));
  WriteFile(dir / "ro!txt.hfn", kExampleArchive);
  ::chmod((dir / "ro.txt").c_str(), 0444);
  ::chmod((dir / "ro!txt.hfn").c_str(), 0444);
  std::string why;
  // The child first makes sure that ro.txt is really closed to writing. If it is not, the text it
  // returns fails the comparison below with that reason, where the runs themselves would have
  // proved nothing.
  const auto outcome = RunHfnUnprivileged([&] {
    // As the unprivileged user, who owns neither file.
    if (::access((dir / "ro.txt").c_str(), W_OK) == 0) return std::string("ro.txt may be written");
    std::string seen;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"pack", "-o", "packed.hfn", "ro.txt"},
             {"pack", "-c", "ro.txt"},
             {"unpack", "ro!txt.hfn"},
             {"unpack", "-c", "ro!txt.hfn"}}) {
      const run_result r = RunHfn(dir, args);
      // One record for a run: status, messages, and the output in brackets, so an unexpected byte
      // in any of the three breaks the comparison.
      seen += std::to_string(r.status) + " " + r.err + "[" + r.out + "]\n";
    }
    return seen;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  const std::string archive(kExampleArchive.begin(), kExampleArchive.end());
  // Empty brackets for the runs that write a file, the archive or "abaca" in them for the runs
  // with -c.
  EXPECT_EQ(*outcome, "0 []\n0 [" + archive + "]\n0 []\n0 [abaca]\n");
  EXPECT_EQ(ReadFile(dir / "packed.hfn"), kExampleArchive);
  EXPECT_EQ(ReadFile(dir / "ro.txt new"), ToBytes("abaca"));
}

TEST(Cli, EveryFileIsTriedAndAnyFailureGivesStatus1) {
  TempDir dir;
  WriteFile(dir / "a.txt", std::string("abaca"));
  WriteFile(dir / "b", std::string("zzz"));
  // The missing file stands between two good ones, so a run that stopped at the first failure
  // would leave b.hfn unmade.
  run_result r = RunHfn(dir, {"pack", "a.txt", "missing.txt", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: missing.txt: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: missing.txt: Ошибка создания архива\n");
  EXPECT_EQ(ReadFile(dir / "a!txt.hfn"), kExampleArchive);
  // The size 3, low byte first; last index 0, so one entry; the value 0x7A with its count of 3;
  // then the payload. A lone value has the one-bit code 0, so three of them give 000, and five 1
  // bits fill the byte: 00011111 is 0x1F.
  EXPECT_EQ(ReadFile(dir / "b.hfn"), (bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}));

  // A misnamed archive in the middle is reported, and the next one unpacked.
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  // The ending is right but nothing stands before it, so there is no name to restore; the message
  // is the shorter one. Taken literally, the output would be called " new", which is looked for
  // below.
  WriteFile(dir / ".hfn", kExampleArchive);
  r = RunHfn(dir, {"unpack", "a!txt.hfn", "report.hfn.bak", ".hfn", "b.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: report.hfn.bak: Неправильное имя архива,\nоно должно заканчиваться на \".hfn\"\n"
            "hfn: .hfn: Неправильное имя архива\n");
  EXPECT_EQ(ReadFile(dir / "a.txt new"), ToBytes("abaca"));
  EXPECT_EQ(ReadFile(dir / "b new"), ToBytes("zzz"));
  EXPECT_FALSE(Exists(dir / " new"));
}

TEST(Cli, UnpackFailuresEachGiveTheirMessage) {
  // The first file ends inside the four bytes of the size. The second keeps all 20 bytes of the
  // header and loses the one payload byte. Both must give the same message.
  const struct {
    const char* what;
    std::string file;
    bytes content;
    std::string err;
  } cases[] = {
      {"damaged header", "bad.hfn", {0x05, 0x00, 0x00}, "hfn: bad.hfn: архив испорчен!\n"},
      {"cut payload", "cut.hfn", bytes(kExampleArchive.begin(), kExampleArchive.end() - 1),
       "hfn: cut.hfn: архив испорчен!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / c.file, c.content);
    const run_result r = RunHfn(dir, {"unpack", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, DoubleDashEndsTheOptions) {
  TempDir dir;
  // Without the "--" this name would be read as an option. The dash remains in the archive's name,
  // so unpacking needs "--" as well.
  WriteFile(dir / "-dash.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "--", "-dash.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "-dash!txt.hfn"), kExampleArchive);
  r = RunHfn(dir, {"unpack", "--", "-dash!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "-dash.txt new"), ToBytes("abaca"));
}

TEST(Cli, VerboseLinesAndQuiet) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "-v", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // 21 / 5 = 4.2, hence 420.0%: so short a text grows, as the header alone takes 20 bytes. The
  // comparison ends at the comma, and what follows it is left open.
  EXPECT_EQ(r.err.rfind("hfn: report.txt -> report!txt.hfn: 5 -> 21 bytes, ratio 420.0%, ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  r = RunHfn(dir, {"unpack", "--verbose", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  // The sizes change places with the direction, but the ratio remains packed to unpacked, so both
  // commands print the same number.
  EXPECT_EQ(r.err.rfind("hfn: report!txt.hfn -> report.txt new: 21 -> 5 bytes, ratio 420.0%, ", 0), 0u) << r.err;
  r = RunHfn(dir, {"test", "-v", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("hfn: report!txt.hfn: sound, 21 bytes, ", 0), 0u) << r.err;
  const bytes text = ToBytes("abaca");
  hfn_io from_pipe;
  from_pipe.input = &text;
  r = RunHfn(dir, {"pack", "-v", "-", "-o", "piped.hfn"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  // With standard input the dash itself stands where the input's name would be.
  EXPECT_EQ(r.err.rfind("hfn: - -> piped.hfn: 5 -> 21 bytes, ratio 420.0%, ", 0), 0u) << r.err;
  // In one group the q follows the v and silences it: report.txt is packed without its line,
  // though the missing file still gets both of its own.
  r = RunHfn(dir, {"pack", "-vq", "report.txt", "missing"});
  EXPECT_EQ(r.status, 1);
  // Quiet keeps the failures.
  EXPECT_EQ(r.err,
            "hfn: missing: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: missing: Ошибка создания архива\n");
}

// One text and its archive, through every way in and out: the file's own
// path, -c into a pipe, '-' from a pipe with -o and with -c. Each gives the
// bytes of the file path.
struct pipe_case {
  std::vector<std::string> args;
  const char* input;   // "text", "archive" or "": what is fed to standard input
  const char* output;  // the file written, or "" for standard output
  const char* result;  // "text" or "archive": what must come out
};

void CheckPipeCases(const std::vector<pipe_case>& cases) {
  TempDir dir;
  const bytes text = SomeText(300000);
  WriteFile(dir / "text.txt", text);
  // The plain file path gives the archive all the other ways are measured against, so the test
  // cannot go on without it.
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt"}).status, 0);
  const bytes archive = ReadFile(dir / "text!txt.hfn");
  // Guards the comparison itself: an archive of a few bytes would say little about pipes.
  ASSERT_GT(archive.size(), 1000u);
  // The same bytes under a name without ".hfn", which a run without -c would refuse.
  WriteFile(dir / "text.packed", archive);
  // For "" this gives null, which RunHfn takes as no input of its own and opens /dev/null. The
  // result column is dereferenced further down, so it must hold "text" or "archive".
  auto named = [&](const std::string& what) { return what == "text" ? &text : what == "archive" ? &archive : nullptr; };

  hfn_io io;
  io.tmpdir = dir / "tmp";
  std::filesystem::create_directory(io.tmpdir);
  for (const pipe_case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    io.input = named(c.input);
    io.out = *c.output == '\0' ? hfn_io::out_kind::pipe : hfn_io::out_kind::file;
    const run_result r = RunHfn(dir, c.args, io);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bytes got = *c.output == '\0' ? ToBytes(r.out) : ReadFile(dir / c.output);
    // Compared outside the EXPECT_EQ form, so a failure prints a size and not 300000 bytes.
    EXPECT_TRUE(got == *named(c.result)) << got.size() << " bytes";
    // The copy of standard input is gone afterwards.
    EXPECT_TRUE(FilesIn(io.tmpdir).empty());
  }
}

TEST(Cli, PipesGiveTheBytesOfTheFilePath) {
  CheckPipeCases({
      {{"pack", "-c", "text.txt"}, "", "", "archive"},
      {{"pack", "--stdout", "-"}, "text", "", "archive"},
      {{"pack", "-", "-o", "from-stdin.hfn"}, "text", "from-stdin.hfn", "archive"},
      {{"unpack", "text!txt.hfn"}, "", "text.txt new", "text"},
      {{"unpack", "-c", "text!txt.hfn"}, "", "", "text"},
      // With -c any archive name will do.
      {{"unpack", "-c", "text.packed"}, "", "", "text"},
  });
}

TEST(Cli, UnpackReadsStandardInput) {
  CheckPipeCases({
      {{"unpack", "-", "-o", "from-stdin.txt"}, "archive", "from-stdin.txt", "text"},
      {{"unpack", "-c", "-"}, "archive", "", "text"},
  });
}

// As gzip: standard input's result goes to standard output unless -o names
// a file, and -o - is standard output.
TEST(Cli, StandardInputGoesToStandardOutputUnlessNamed) {
  CheckPipeCases({
      {{"pack", "-"}, "text", "", "archive"},
      {{"unpack", "-"}, "archive", "", "text"},
      {{"pack", "-o", "-", "text.txt"}, "", "", "archive"},
      {{"unpack", "--output=-", "text!txt.hfn"}, "", "", "text"},
      {{"unpack", "-c", "-o", "-", "text.packed"}, "", "", "text"},
  });
  // Only '-' goes there; the other files of the command line go next to
  // themselves.
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  const bytes text = ToBytes("zzz");
  hfn_io io;
  io.input = &text;
  io.out = hfn_io::out_kind::pipe;
  const run_result r = RunHfn(dir, {"pack", "report.txt", "-"}, io);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The eleven bytes of "zzz" and no more: had report.txt been sent to the pipe as well, its 21
  // bytes would stand before them.
  EXPECT_EQ(ToBytes(r.out), (bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}));
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
}

// Standard output that is a terminal takes no result of '-' unasked: one
// line says so, before anything is read.
TEST(Cli, StandardInputIsNotWrittenToATerminalUnasked) {
  TempDir dir;
  hfn_io terminal;
  terminal.out = hfn_io::out_kind::terminal;
  // The two lines advise differently. Unpack may offer -c, which does write restored text to a
  // terminal; pack may not, because archive bytes are refused there even with -c. Status 2 counts
  // this as a wrong command line, and no input needs to be supplied to reach it.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"pack", "-"},
       "hfn: standard input ('-') would be packed to a terminal: redirect standard output, or use -o; "
       "see 'hfn --help'\n"},
      {{"unpack", "-"},
       "hfn: standard input ('-') would be unpacked to a terminal: use -c to write it there, or -o; "
       "see 'hfn --help'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const run_result r = RunHfn(dir, c.args, terminal);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Asked for, the restored bytes are written there.
  const bytes archive = kExampleArchive;
  terminal.input = &archive;
  const run_result r = RunHfn(dir, {"unpack", "-c", "-"}, terminal);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "abaca");
}

TEST(Cli, PackedStandardInputGetsTheDefaultModeAndTheCurrentTime) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  ::chmod((dir / "report.txt").c_str(), 0600);
  // A time far in the past and the mode 0600 above would show at once if pack took them over from
  // the open file behind standard input.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "report.txt").c_str(), old_times, 0), 0);
  // The mask can be read only by setting it, so it is set to 0 for a moment and put back on the
  // next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Taken before the run, so an archive stamped with the current time cannot be older than this.
  const time_t started = ::time(nullptr);
  hfn_io from_file;
  from_file.input_file = dir / "report.txt";
  ASSERT_EQ(RunHfn(dir, {"pack", "-", "-o", "piped.hfn"}, from_file).status, 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "piped.hfn").c_str(), &st), 0);
  // The mode any newly created file gets: with a mask of 022 it is 0644, and not the input's 0600.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_GE(st.st_mtime, started);
  EXPECT_EQ(ReadFile(dir / "piped.hfn"), kExampleArchive);
}

TEST(Cli, FailingInputInAPipeIsReported) {
  TempDir dir;
  hfn_io to_pipe;
  to_pipe.out = hfn_io::out_kind::pipe;
  to_pipe.tmpdir = dir / "tmp";
  std::filesystem::create_directory(to_pipe.tmpdir);

  run_result r = RunHfn(dir, {"pack", "-c", "missing.txt"}, to_pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: missing.txt: ошибка доступа к файлу! (No such file or directory)\n"
            "hfn: missing.txt: Ошибка создания архива\n");

  // Standard input that cannot be read: a folder.
  hfn_io folder_in = to_pipe;
  // A folder can be opened for reading, so RunHfn's own set-up succeeds; it is the first read that
  // fails, inside hfn, after its work with standard input has begun.
  folder_in.input_file = dir.path();
  r = RunHfn(dir, {"pack", "-c", "-"}, folder_in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hfn: -: ошибка доступа к файлу! (Is a directory)\nhfn: -: Ошибка создания архива\n");
  // Neither the missing file nor the unreadable input leaves anything in the folder for temporary
  // files.
  EXPECT_TRUE(FilesIn(to_pipe.tmpdir).empty());

  // A cut archive through a pipe.
  const bytes cut(kExampleArchive.begin(), kExampleArchive.end() - 1);
  hfn_io cut_in = to_pipe;
  cut_in.input = &cut;
  r = RunHfn(dir, {"unpack", "-c", "-"}, cut_in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: -: архив испорчен!\n");
}

TEST(Cli, OutputThatCannotBeWrittenIsReported) {
  TempDir dir;
  const bytes text = SomeText(300000);
  WriteFile(dir / "text.txt", text);
  hfn_io full;
  full.out = hfn_io::out_kind::full;
  // The line names the input being packed, and the brackets name the place that failed, so a full
  // disk is not mistaken for a bad text.txt.
  run_result r = RunHfn(dir, {"pack", "-c", "text.txt"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: text.txt: Ошибка создания архива (stdout: No space left on device)\n");
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt"}).status, 0);
  r = RunHfn(dir, {"unpack", "-c", "text!txt.hfn"}, full);
  EXPECT_EQ(r.status, 1);
  // A write that fails while decoding is reported as unpacking reports every
  // failure there; the reason tells which it was.
  EXPECT_EQ(r.err, "hfn: text!txt.hfn: архив испорчен! (stdout: No space left on device)\n");
}

TEST(Cli, ArchiveBytesAreNotWrittenToATerminal) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  hfn_io terminal;
  terminal.out = hfn_io::out_kind::terminal;
  // Here -c was asked for and the file is a proper one, so the refusal counts as a failure with
  // status 1; '-' without -c gives the usage error 2 instead.
  run_result r = RunHfn(dir, {"pack", "-c", "report.txt"}, terminal);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hfn: archive bytes are not written to a terminal (redirect standard output, or use -o)\n");
  // Restored bytes are.
  r = RunHfn(dir, {"unpack", "-c", "report!txt.hfn"}, terminal);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "abaca");
}

// The bar and its number measure the same thing, the whole run: packing's
// two passes fill them once together.
TEST(Cli, ProgressBarAndNumberMeasureTheWholeRun) {
  // The whole is 1000 times the passes, or times the reads when they are given, and the bar has 24
  // places. So 500 of 2000 is 25% and 6 marks. 999 of 2000 is 49.95%, cut down to 49% and 11
  // marks, still in pass 1. 2500 stays at 100%. With three reads, 1500 is half of 3000 and already
  // belongs to pass 2.
  const struct {
    int passes;
    int reads;  // 0: one read per pass
    std::uint64_t done;
    const char* line;
  } cases[] = {
      {2, 0, 0, "f  pass 1/2  [                        ]   0%"},
      {2, 0, 500, "f  pass 1/2  [######                  ]  25%"},
      {2, 0, 999, "f  pass 1/2  [###########             ]  49%"},
      {2, 0, 1000, "f  pass 2/2  [############            ]  50%"},
      {2, 0, 1500, "f  pass 2/2  [##################      ]  75%"},
      {2, 0, 2000, "f  pass 2/2  [########################] 100%"},
      {2, 0, 2500, "f  pass 2/2  [########################] 100%"},
      // With a checksum the second pass reads the input twice.
      {2, 3, 750, "f  pass 1/2  [######                  ]  25%"},
      {2, 3, 1500, "f  pass 2/2  [############            ]  50%"},
      {2, 3, 3000, "f  pass 2/2  [########################] 100%"},
      {1, 0, 250, "f  pass 1/1  [######                  ]  25%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cli::Progress progress(true);
    progress.Start("f", c.passes, 1000, c.reads);
    const std::string line = progress.Line(c.done, 2.0);
    // Compares up to the first '%' and leaves the rest open. If there were none, npos + 1 would be
    // 0 and the empty text would fail.
    EXPECT_EQ(line.substr(0, line.find('%') + 1), c.line);
  }
}


// The copy of standard input has no name from the start, so nothing of it
// stays whatever ends hfn, SIGKILL included; the signals hfn handles end it
// with 128 + their number, the others as they end any program.
TEST(Cli, PackOfStandardInputEndedByAnySignalLeavesNoCopy) {
  // handled says which end to expect: an exit with 128 + the number where hfn catches the signal,
  // death by that very signal where it does not.
  const struct {
    const char* name;
    int number;
    bool handled;
  } signals[] = {{"SIGINT", SIGINT, true},   {"SIGTERM", SIGTERM, true}, {"SIGHUP", SIGHUP, true},
                 {"SIGQUIT", SIGQUIT, true}, {"SIGKILL", SIGKILL, false}, {"SIGUSR1", SIGUSR1, false},
                 {"SIGALRM", SIGALRM, false}};
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.name);
    TempDir dir;
    const std::string tmp = dir / "tmp";
    std::filesystem::create_directory(tmp);
    // RunHfn would feed the input to its end and wait. Here hfn must be caught in the middle, so
    // the test starts it by hand and keeps the write end open.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      // These pipe ends have no close-on-exec flag, so the child closes the write end itself,
      // next. If hfn kept it, its input would have a writer even after the test had let go.
      if (::dup2(fds[0], 0) < 0 || ::chdir(dir.path().c_str()) != 0) _exit(127);
      ::close(fds[1]);
      const int err = ::open("/dev/null", O_WRONLY);
      ::dup2(err, 2);
      ::execl(HFN_CLI_PATH, HFN_CLI_PATH, "pack", "-", "-o", "out.hfn", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[0]);
    // More than a pipe holds by default on Linux, 65536 bytes: the write can finish only after hfn
    // has taken at least 100000 - 65536 = 34464 of them, so reading has surely begun.
    const bytes some = SomeText(100000);
    ASSERT_EQ(::write(fds[1], some.data(), some.size()), static_cast<ssize_t>(some.size()));
    // hfn now waits for the rest of its input, with the copy begun.
    bool copying = false;
    // Looks every 10 ms, at most 3000 times, about 30 seconds, until hfn has a file open in its
    // temporary folder. Sending the signal earlier could hit hfn before there is a copy to lose.
    for (int i = 0; i < 3000 && !(copying = testing_support::HasFileOpenIn(pid, tmp)); ++i) ::usleep(10000);
    EXPECT_TRUE(copying);
    EXPECT_TRUE(FilesIn(tmp).empty()) << "the copy has no name";
    ::kill(pid, signal.number);
    int status = 0;
    // Waits while the write end is still open, so it is the signal that ends hfn and not the end
    // of its input.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[1]);
    if (signal.handled) {
      ASSERT_TRUE(WIFEXITED(status));
      // SIGINT, for one, is 2 and gives 130.
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal.number);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), signal.number);
    }
    EXPECT_TRUE(FilesIn(tmp).empty());
    // The output must not appear under its name either, not even in part.
    EXPECT_FALSE(Exists(dir / "out.hfn"));
  }
}

// Two runs writing one name: each puts a whole archive in place, and the
// name ends with one of them, never a mix.
TEST(Cli, TwoPacksOntoOneNameLeaveOneWholeArchive) {
  TempDir dir;
  WriteFile(dir / "a.txt", SomeText(3 << 20));
  bytes b = SomeText(2 << 20);
  // SomeText gives the same words for any size, so without the reversal b would be just the
  // beginning of a, and a mix of the two would be harder to tell.
  std::reverse(b.begin(), b.end());
  WriteFile(dir / "b.txt", b);
  ASSERT_EQ(RunHfn(dir, {"pack", "a.txt", "b.txt"}).status, 0);
  const bytes a_archive = ReadFile(dir / "a!txt.hfn");
  const bytes b_archive = ReadFile(dir / "b!txt.hfn");
  // How the two runs overlap is a matter of timing, hence ten rounds. From the second one on,
  // same.hfn already exists and has to be replaced.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    pid_t pids[2];
    const char* inputs[2] = {"a.txt", "b.txt"};
    // Both children are started before either is waited for; otherwise the runs would follow one
    // another.
    for (int k = 0; k < 2; ++k) {
      pids[k] = ::fork();
      if (pids[k] == 0) {
        testing_support::ExecInFolder(dir.path(), HFN_CLI_PATH, {"pack", "-o", "same.hfn", inputs[k]}, "/dev/null",
                                      "/dev/null");
      }
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Which of the two comes last is open, so either archive will do, as long as it is whole.
    const bytes same = ReadFile(dir / "same.hfn");
    EXPECT_TRUE(same == a_archive || same == b_archive);
  }
  // FilesIn keeps such dotted names, so a working file that a run left behind would be found here.
  for (const std::string& name : FilesIn(dir.path())) EXPECT_NE(name.rfind(".hfn-", 0), 0u) << name;
}

// A file whose size the system does not know before it is read (/proc) is
// refused with the reason, and no archive is made.
TEST(Cli, FileOfUnknownSizeIsRefusedWithTheReason) {
  TempDir dir;
  // The system calls /proc/version a regular file of size 0, though reading it gives text. Packed
  // by that size it would become the archive of an empty file.
  const run_result r = RunHfn(dir, {"pack", "-o", "version.hfn", "/proc/version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hfn: /proc/version: ошибка доступа к файлу! (its size is not known before it is read; pack a copy of it)\n"
            "hfn: /proc/version: Ошибка создания архива\n");
  EXPECT_FALSE(Exists(dir / "version.hfn"));
}

TEST(Cli, OutputOptionNamesTheOutput) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  std::filesystem::create_directory(dir / "sub");
  // With -o the name is taken as it stands: no ".hfn" is added, and nothing appears under the
  // usual name.
  run_result r = RunHfn(dir, {"pack", "-o", "sub/packed", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "sub/packed"), kExampleArchive);
  EXPECT_FALSE(Exists(dir / "report!txt.hfn"));
  // At this point there is sub/packed but no sub/packed.hfn, so there is no archive to open; the
  // same command succeeds once the file has been written.
  r = RunHfn(dir, {"unpack", "--output=sub/restored", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 1);  // the name still has to end in ".hfn"
  WriteFile(dir / "sub/packed.hfn", kExampleArchive);
  r = RunHfn(dir, {"unpack", "--output=sub/restored", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "sub/restored"), ToBytes("abaca"));
  EXPECT_FALSE(Exists(dir / "sub/packed new"));

  // Never the input itself, directly or through a link.
  std::filesystem::create_symlink("report.txt", dir / "to-input");
  for (const char* output : {"report.txt", "to-input"}) {
    SCOPED_TRACE(output);
    r = RunHfn(dir, {"pack", "-o", output, "report.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hfn: report.txt: Ошибка создания архива (the output is the input)\n");
    EXPECT_EQ(ReadFile(dir / "report.txt"), ToBytes("abaca"));
  }
  r = RunHfn(dir, {"unpack", "-o", "sub/packed.hfn", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: sub/packed.hfn: Ошибка распаковки файла (the output is the input)\n");
  EXPECT_EQ(ReadFile(dir / "sub/packed.hfn"), kExampleArchive);
  // Never through a link: the link is replaced, its target stays.
  WriteFile(dir / "target", std::string("keep me"));
  // Unlike a link to the input, a link to some other file is accepted as the output. Both links
  // lead to one target, so a single look at it afterwards covers packing and unpacking.
  std::filesystem::create_symlink("target", dir / "link.hfn");
  std::filesystem::create_symlink("target", dir / "link.txt");
  r = RunHfn(dir, {"pack", "-o", "link.hfn", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = RunHfn(dir, {"unpack", "-o", "link.txt", "sub/packed.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "target"), ToBytes("keep me"));
  // is_symlink looks at the name itself, without following it. Reading the content alone could not
  // tell a new file from an old link with an overwritten target.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.hfn"));
  EXPECT_EQ(ReadFile(dir / "link.hfn"), kExampleArchive);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(ReadFile(dir / "link.txt"), ToBytes("abaca"));
}

TEST(Cli, ListShowsWhatHeadersSay) {
  TempDir dir;
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  WriteFile(dir / "b.hfn", bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F});  // "zzz"
  // An empty input still gets a table of all 256 values: 5 + 256 * 5 = 1285 bytes, the size in its
  // row. With nothing unpacked there is no ratio, and a dash stands for it.
  WriteFile(dir / "empty.hfn", EmptyFileArchive());
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  bytes bad = kExampleArchive;
  bad[6] = 4;  // counts add up to 6, not 5
  WriteFile(dir / "bad.hfn", bad);
  // The last index 2 promises three entries, so a header of 5 + 3 * 5 = 20 bytes, and the file
  // ends after 6.
  WriteFile(dir / "short.hfn", bytes{5, 0, 0, 0, 2, 0x61});
  // Good and bad files alternate: rows go to standard output, messages to standard error, and a
  // failure costs only its own row.
  const run_result r = RunHfn(dir, {"list", "report!txt.hfn", "bad.hfn", "b.hfn", "missing.hfn", "empty.hfn",
                                    "short.hfn", "report.hfn.bak"});
  EXPECT_EQ(r.status, 1);
  // The name column holds the name unpacking would restore, without " new". report.hfn.bak gives
  // no such name, so it shows a dash, yet its header is listed. In b the ratio is 11 / 3 = 366.7%.
  EXPECT_EQ(r.out,
            "      packed     unpacked    ratio  values  longest  check  name\n"
            "          21            5   420.0%       3        2      -  report.txt\n"
            "          11            3   366.7%       1        1      -  b\n"
            "        1285            0        -       0        0      -  empty\n"
            "          21            5   420.0%       3        2      -  -\n");
  EXPECT_EQ(r.err,
            "hfn: bad.hfn: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n"
            "hfn: short.hfn: архив испорчен!\n");

  // No row, no header: a file that is no archive gives its message alone.
  WriteFile(dir / "notes.txt", std::string("no archive"));
  // The column heads are printed with the first row, not before the first file, so a run without
  // rows leaves standard output empty.
  const run_result none = RunHfn(dir, {"list", "notes.txt", "missing.hfn"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "hfn: notes.txt: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n");
}

// -C ends the archive in a trailer with the hash of the packed bytes: list
// shows it, unpack and test check it, from a file and from a pipe alike.
TEST(Cli, ChecksumOptionEndsTheArchiveInATrailerThatIsChecked) {
  TempDir dir;
  const bytes text = SomeText(300000);
  WriteFile(dir / "text.txt", text);
  WriteFile(dir / "report.txt", std::string("abaca"));
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt", "report.txt"}).status, 0);
  // The archive without the trailer, read before the loop packs over the same name.
  const bytes plain = ReadFile(dir / "text!txt.hfn");
  for (const char* option : {"-C", "--checksum"}) {
    SCOPED_TRACE(option);
    const run_result r = RunHfn(dir, {"pack", option, "text.txt", "report.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bytes with = ReadFile(dir / "text!txt.hfn");
    // The trailer takes 16 bytes: a tag of 4, the size in 4 and the hash in 8. What stands before
    // it must not change, so a reader that knows no trailers still finds its archive.
    ASSERT_EQ(with.size(), plain.size() + 16);
    EXPECT_TRUE(bytes(with.begin(), with.begin() + static_cast<std::ptrdiff_t>(plain.size())) == plain);
    EXPECT_EQ(std::string(with.begin() + static_cast<std::ptrdiff_t>(plain.size()),
                          with.begin() + static_cast<std::ptrdiff_t>(plain.size()) + 4),
              "XXH3");
  }
  run_result r = RunHfn(dir, {"list", "report!txt.hfn"});
  // 21 + 16 = 37 bytes, and 37 / 5 = 740.0%.
  EXPECT_EQ(r.out,
            "      packed     unpacked    ratio  values  longest  check  name\n"
            "          37            5   740.0%       3        2   XXH3  report.txt\n");
  const bytes archive = ReadFile(dir / "text!txt.hfn");
  hfn_io from_pipe;
  from_pipe.input = &archive;
  from_pipe.out = hfn_io::out_kind::pipe;
  EXPECT_EQ(RunHfn(dir, {"test", "text!txt.hfn"}).status, 0);
  r = RunHfn(dir, {"unpack", "-c", "-"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ToBytes(r.out) == text);

  // Two byte values of the header swapped: every other check passes.
  bytes swapped = archive;
  // Bytes 5 and 10 are the values of the first two entries, which are five bytes apart. Their
  // counts stay where they were, so the tree, the code lengths and the sum still agree, and the
  // text comes out with two characters exchanged.
  std::swap(swapped[5], swapped[10]);
  WriteFile(dir / "swapped!txt.hfn", swapped);
  r = RunHfn(dir, {"test", "swapped!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: swapped!txt.hfn: архив испорчен!\n");
  r = RunHfn(dir, {"unpack", "swapped!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: swapped!txt.hfn: архив испорчен!\n");
  // Now through a pipe, where restored bytes may have left before the hash can be compared; the
  // status and the message still have to tell.
  from_pipe.input = &swapped;
  r = RunHfn(dir, {"unpack", "-c", "-"}, from_pipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: -: архив испорчен!\n");
  // Without its trailer the same change goes unseen.
  WriteFile(dir / "swapped!txt.hfn", bytes(swapped.begin(), swapped.end() - 16));
  EXPECT_EQ(RunHfn(dir, {"test", "swapped!txt.hfn"}).status, 0);

  // Packing standard input hashes its copy.
  const bytes abaca = ToBytes("abaca");
  from_pipe.input = &abaca;
  r = RunHfn(dir, {"pack", "-C", "-"}, from_pipe);
  EXPECT_EQ(r.status, 0);
  // report!txt.hfn was last packed with the option in the loop above, so it carries a trailer, and
  // both ways must give the same 37 bytes.
  EXPECT_TRUE(ToBytes(r.out) == ReadFile(dir / "report!txt.hfn"));

  // The option belongs to pack alone. The other commands look for a trailer unasked, so here it is
  // a usage error.
  for (const char* command : {"unpack", "test", "list"}) {
    SCOPED_TRACE(command);
    r = RunHfn(dir, {command, "-C", "report!txt.hfn"});
    EXPECT_EQ(r.status, 2);
  }
}

TEST(Cli, ListAndTestOpenArchivesForReadingOnly) {
  TempDir dir;
  std::string why;
  // Run as an ordinary user, since root could open the file for writing in spite of its mode and
  // the test would show nothing.
  const auto outcome = RunHfnUnprivileged([&] {
    WriteFile(dir / "ro!txt.hfn", kExampleArchive);
    ::chmod((dir / "ro!txt.hfn").c_str(), 0444);
    const run_result listed = RunHfn(dir, {"list", "ro!txt.hfn"});
    const run_result tested = RunHfn(dir, {"test", "ro!txt.hfn"});
    return std::to_string(listed.status) + listed.err + std::to_string(tested.status) + tested.err;
  }, &why);
  if (!outcome) GTEST_SKIP() << "cannot run unprivileged: " << why;
  // Status 0 and no message, twice over; any message would stand between or after the digits.
  EXPECT_EQ(*outcome, "00");
}

TEST(Cli, TestChecksArchivesAndWritesNothing) {
  TempDir dir;
  WriteFile(dir / "sound!txt.hfn", kExampleArchive);
  WriteFile(dir / "sound.hfn.bak", kExampleArchive);
  WriteFile(dir / "cut!txt.hfn", bytes(kExampleArchive.begin(), kExampleArchive.end() - 1));
  bytes header_changed = kExampleArchive;
  header_changed[6] = 4;  // 0x61 four times: the counts no longer add up to the size
  WriteFile(dir / "header!txt.hfn", header_changed);
  // Listed again after both runs, so an output or a leftover under any name would show.
  const std::vector<std::string> before = FilesIn(dir.path());

  // test makes no output and needs no name for one, so the .bak file that unpack would refuse
  // passes here.
  run_result r = RunHfn(dir, {"test", "sound!txt.hfn", "sound.hfn.bak"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The sound archive stands among the bad ones and leaves no line; the files after the first
  // failure are still checked.
  r = RunHfn(dir, {"test", "cut!txt.hfn", "sound!txt.hfn", "header!txt.hfn", "missing.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hfn: cut!txt.hfn: архив испорчен!\n"
            "hfn: header!txt.hfn: архив испорчен!\n"
            "hfn: missing.hfn: Ошибка распаковки файла (No such file or directory)\n");
  EXPECT_EQ(FilesIn(dir.path()), before);
}

TEST(Cli, TestFindsAChangedPayload) {
  TempDir dir;
  // In the sound archive the last byte is 0x4D: with the codes 0, 10 and 11 the text is 0 10 0 11
  // 0, seven bits, and a 1 fills the eighth. Clearing that bit leaves all five characters as they
  // were, so the restored text alone would not give the change away.
  bytes fill_bit = kExampleArchive;
  fill_bit.back() = 0x4C;  // 0 10 0 11 0, then a fill bit of 0
  WriteFile(dir / "fill!txt.hfn", fill_bit);
  bytes counts = kExampleArchive;
  counts.back() = 0x0D;  // 0 0 0 0 11: four 0x61 and one 0x63, not 3, 1, 1
  WriteFile(dir / "counts!txt.hfn", counts);
  const std::vector<std::string> before = FilesIn(dir.path());
  const run_result r = RunHfn(dir, {"test", "fill!txt.hfn", "counts!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hfn: fill!txt.hfn: архив испорчен!\nhfn: counts!txt.hfn: архив испорчен!\n");
  EXPECT_EQ(FilesIn(dir.path()), before);
}

}  // namespace
