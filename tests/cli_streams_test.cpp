// cli_streams_test.cpp - hfn's standard input and output: pipes, terminals,
// closed pipes, a full device, and the copy of standard input
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::Exists;
using testing_support::hfn_io;
using testing_support::kExampleArchive;
using testing_support::kExampleChecksummed;
using testing_support::WithTrailer;
using testing_support::Listing;
using testing_support::ReadFile;
using testing_support::run_result;
using testing_support::RunHfn;
using testing_support::SomeText;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

TEST(CliStreams, FailedWriteToStandardOutputIsAnError) {
  TempDir dir;
  hfn_io full;
  full.out = hfn_io::out_kind::full;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help", "pack"}, {"-V"}}) {
    SCOPED_TRACE(args[0]);
    const run_result r = RunHfn(dir, args, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hfn: stdout: No space left on device\n");
  }
  WriteFile(dir / "a!txt.hfn", kExampleArchive);
  run_result r = RunHfn(dir, {"list", "a!txt.hfn"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: stdout: No space left on device\n");
}

// A reader that has gone ends hfn quietly with the status of SIGPIPE, as it
// ends gzip, after hfn's own clean-up; the files after are not tried.
TEST(CliStreams, ClosedStandardOutputEndsQuietlyWithTheStatusOfSigpipe) {
  TempDir dir;
  const bytes text = SomeText(1 << 20);
  WriteFile(dir / "text.txt", text);
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt"}).status, 0);
  WriteFile(dir / "a!txt.hfn", kExampleArchive);
  hfn_io closed;
  closed.out = hfn_io::out_kind::closed_pipe;
  closed.tmpdir = dir / "tmp";
  std::filesystem::create_directory(closed.tmpdir);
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
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
  // Standard input packed to a closed pipe: its copy is removed.
  hfn_io piped = closed;
  piped.input = &text;
  run_result r = RunHfn(dir, {"pack", "-", "text.txt"}, piped);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Listing(piped.tmpdir).empty());

  // A reader that stops after a few bytes: hfn unpack -c | head -c 10.
  hfn_io head;
  head.out = hfn_io::out_kind::pipe;
  head.out_keep = 10;
  r = RunHfn(dir, {"unpack", "-c", "text!txt.hfn", "a!txt.hfn"}, head);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ToBytes(r.out) == bytes(text.begin(), text.begin() + 10));
  r = RunHfn(dir, {"pack", "-c", "text.txt"}, head);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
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
  ASSERT_EQ(RunHfn(dir, {"pack", "text.txt"}).status, 0);
  const bytes archive = ReadFile(dir / "text!txt.hfn");
  ASSERT_GT(archive.size(), 1000u);
  WriteFile(dir / "text.packed", archive);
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
    EXPECT_TRUE(got == *named(c.result)) << got.size() << " bytes";
    // The copy of standard input is gone afterwards.
    EXPECT_TRUE(Listing(io.tmpdir).empty());
  }
}

TEST(CliStreams, PipesGiveTheBytesOfTheFilePath) {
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

TEST(CliStreams, UnpackReadsStandardInput) {
  CheckPipeCases({
      {{"unpack", "-", "-o", "from-stdin.txt"}, "archive", "from-stdin.txt", "text"},
      {{"unpack", "-c", "-"}, "archive", "", "text"},
  });
}

// As gzip: standard input's result goes to standard output unless -o names
// a file, and -o - is standard output.
TEST(CliStreams, StandardInputGoesToStandardOutputUnlessNamed) {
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
  EXPECT_EQ(ToBytes(r.out), WithTrailer({3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}, text));
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleChecksummed);
}

// Standard output that is a terminal takes no result of '-' unasked: one
// line says so, before anything is read.
TEST(CliStreams, StandardInputIsNotWrittenToATerminalUnasked) {
  TempDir dir;
  hfn_io terminal;
  terminal.out = hfn_io::out_kind::terminal;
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

TEST(CliStreams, PackedStandardInputGetsTheDefaultModeAndTheCurrentTime) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  ::chmod((dir / "report.txt").c_str(), 0600);
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "report.txt").c_str(), old_times, 0), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const time_t started = ::time(nullptr);
  hfn_io from_file;
  from_file.input_file = dir / "report.txt";
  ASSERT_EQ(RunHfn(dir, {"pack", "-", "-o", "piped.hfn"}, from_file).status, 0);
  struct stat st;
  ASSERT_EQ(::stat((dir / "piped.hfn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_GE(st.st_mtime, started);
  EXPECT_EQ(ReadFile(dir / "piped.hfn"), kExampleChecksummed);
}

TEST(CliStreams, FailingInputInAPipeIsReported) {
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
  folder_in.input_file = dir.path();
  r = RunHfn(dir, {"pack", "-c", "-"}, folder_in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hfn: -: ошибка доступа к файлу! (Is a directory)\nhfn: -: Ошибка создания архива\n");
  EXPECT_TRUE(Listing(to_pipe.tmpdir).empty());

  // A cut archive through a pipe.
  const bytes cut(kExampleArchive.begin(), kExampleArchive.end() - 1);
  hfn_io cut_in = to_pipe;
  cut_in.input = &cut;
  r = RunHfn(dir, {"unpack", "-c", "-"}, cut_in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hfn: -: архив испорчен!\n");
}

// Standard input is kept in $TMPDIR while it is packed: a TMPDIR that names
// no folder is the reason given, by name.
TEST(CliStreams, TmpdirThatIsNoFolderIsNamedInTheReason) {
  TempDir dir;
  WriteFile(dir / "file", std::string("not a folder"));
  const bytes text = ToBytes("abaca");
  const struct {
    std::string tmpdir;
    const char* reason;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "file", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    hfn_io io;
    io.input = &text;
    io.out = hfn_io::out_kind::pipe;
    io.tmpdir = c.tmpdir;
    const run_result r = RunHfn(dir, {"pack", "-"}, io);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hfn: -: ошибка доступа к файлу! (TMPDIR=" + c.tmpdir + ": " + c.reason +
                         ")\nhfn: -: Ошибка создания архива\n");
  }
}

TEST(CliStreams, OutputThatCannotBeWrittenIsReported) {
  TempDir dir;
  const bytes text = SomeText(300000);
  WriteFile(dir / "text.txt", text);
  hfn_io full;
  full.out = hfn_io::out_kind::full;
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

TEST(CliStreams, ArchiveBytesAreNotWrittenToATerminal) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  hfn_io terminal;
  terminal.out = hfn_io::out_kind::terminal;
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

// Nor are they read from one: an archive given as '-' while standard input
// is a terminal is refused at once, one line saying so, and the next file
// is still tried.
TEST(CliStreams, ArchiveBytesAreNotReadFromATerminal) {
  TempDir dir;
  WriteFile(dir / "report!txt.hfn", kExampleArchive);
  hfn_io terminal;
  terminal.input_terminal = true;
  const std::string refused = "hfn: -: archive bytes are not read from a terminal\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"unpack", "-c", "-", "report!txt.hfn"}, "abaca"},
      {{"unpack", "-", "-o", "restored"}, ""},
      {{"test", "-", "report!txt.hfn"}, ""},
      {{"list", "-"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = RunHfn(dir, c.args, terminal);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"report!txt.hfn"});
  }
}

// The copy of standard input has no name from the start, so nothing of it
// stays whatever ends hfn, SIGKILL included; the signals hfn handles end it
// with 128 + their number, the others as they end any program.
TEST(CliStreams, PackOfStandardInputEndedByAnySignalLeavesNoCopy) {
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
    // Part of the input, the pipe held open: hfn now waits for the rest,
    // with the copy begun.
    const bytes some = SomeText(100000);
    hfn_io io;
    io.input = &some;
    io.hold_input = true;
    io.tmpdir = tmp;
    testing_support::HfnProcess hfn(dir.path(), {"pack", "-", "-o", "out.hfn"}, io);
    bool copying = false;
    for (int i = 0; i < 3000 && !(copying = testing_support::HasFileOpenIn(hfn.pid(), tmp)); ++i) ::usleep(10000);
    EXPECT_TRUE(copying);
    EXPECT_TRUE(Listing(tmp).empty()) << "the copy has no name";
    ::kill(hfn.pid(), signal.number);
    const run_result r = hfn.Wait();
    if (signal.handled) {
      EXPECT_EQ(r.status, 128 + signal.number);
    } else {
      EXPECT_EQ(r.signal, signal.number);
    }
    EXPECT_TRUE(Listing(tmp).empty());
    EXPECT_FALSE(Exists(dir / "out.hfn"));
  }
}

}  // namespace
