// cli_test.cpp - the hfn program: exit status, messages, files
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/support.h"

#ifndef HFN_CLI_PATH
#error "HFN_CLI_PATH must name the hfn program"
#endif

namespace {

using testing_support::bytes;
using testing_support::kExampleArchive;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

struct run_result {
  int status = -1;  // the exit status, or -1 when hfn did not exit normally
  std::string out;
  std::string err;
};

std::string Text(const std::string& path) {
  const bytes content = ReadFile(path);
  return std::string(content.begin(), content.end());
}

// Runs hfn with args in folder, stdin empty, stdout and stderr into files
// (so stderr is not a terminal).
run_result RunHfn(const TempDir& folder, const std::vector<std::string>& args) {
  const std::string out_path = folder / ".stdout";
  const std::string err_path = folder / ".stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(folder.path().c_str()) != 0) {
      _exit(127);
    }
    std::vector<char*> argv{const_cast<char*>(HFN_CLI_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(HFN_CLI_PATH, argv.data());
    _exit(127);
  }
  run_result result;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return result;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = Text(out_path);
  result.err = Text(err_path);
  return result;
}

TEST(Cli, UsageErrorsExitWith2) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{}, "Usage: hfn pack FILE..."},
      {{"compress", "x"}, "hfn: unknown command 'compress'"},
      {{"pack"}, "hfn: pack needs at least one file"},
      {{"unpack"}, "hfn: unpack needs at least one file"},
      {{"pack", "-x", "file"}, "hfn: unknown option '-x'"},
      {{"unpack", "--force", "a.hfn"}, "hfn: unknown option '--force'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    TempDir dir;
    WriteFile(dir / "file", std::string("untouched"));
    const run_result r = RunHfn(dir, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("Usage: hfn pack FILE..."), std::string::npos);
    EXPECT_FALSE(Exists(dir / "file.hfn"));
  }
}

TEST(Cli, HelpAndVersionGoToStdout) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const run_result r = RunHfn(dir, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: hfn pack FILE...\n", 0), 0u);
    EXPECT_NE(r.out.find("hfn unpack ARCHIVE..."), std::string::npos);
  }
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const run_result r = RunHfn(dir, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("hfn ", 0), 0u);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  }
}

TEST(Cli, SuccessPrintsNothing) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "report.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleArchive);
  r = RunHfn(dir, {"unpack", "report!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "report.txt new"), ToBytes("abaca"));
}

TEST(Cli, PacksEachFileInTurnAndReportsFailuresOnStderr) {
  TempDir dir;
  WriteFile(dir / "a.txt", std::string("abaca"));
  WriteFile(dir / "b", std::string("zzz"));
  const run_result r = RunHfn(dir, {"pack", "a.txt", "missing.txt", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ошибка доступа к файлу!\nОшибка создания архива\n");
  EXPECT_EQ(ReadFile(dir / "a!txt.hfn"), kExampleArchive);
  EXPECT_EQ(ReadFile(dir / "b.hfn"), (bytes{3, 0, 0, 0, 0, 0x7A, 3, 0, 0, 0, 0x1F}));
  EXPECT_FALSE(Exists(dir / "missing!txt.hfn"));
}

TEST(Cli, UnpackFailuresEachGiveTheirMessage) {
  const struct {
    const char* what;
    std::string file;
    bytes content;
    std::string err;
  } cases[] = {
      {"damaged header", "bad.hfn", {0x05, 0x00, 0x00}, "архив испорчен!\n"},
      {"cut payload", "cut.hfn", bytes(kExampleArchive.begin(), kExampleArchive.end() - 1),
       "архив испорчен!\n"},
      {"missing archive", "missing.hfn", {}, "Ошибка распаковки файла\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.content.empty()) WriteFile(dir / c.file, c.content);
    const run_result r = RunHfn(dir, {"unpack", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, RejectedNameStopsBeforeTheNextFile) {
  TempDir dir;
  WriteFile(dir / "first!txt.hfn", kExampleArchive);
  WriteFile(dir / "report.hfn.bak", kExampleArchive);
  WriteFile(dir / "next!txt.hfn", kExampleArchive);
  const run_result r = RunHfn(dir, {"unpack", "first!txt.hfn", "report.hfn.bak", "next!txt.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message's line break is a plain line break on a terminal.
  EXPECT_EQ(r.err, "Неправильное имя архива,\nоно должно заканчиваться на \".hfn\"\n");
  EXPECT_EQ(ReadFile(dir / "first.txt new"), ToBytes("abaca"));
  EXPECT_FALSE(Exists(dir / "next.txt new"));
}

TEST(Cli, BareExtensionIsRejectedWithTheSecondMessage) {
  TempDir dir;
  WriteFile(dir / ".hfn", kExampleArchive);
  WriteFile(dir / "next.hfn", kExampleArchive);
  const run_result r = RunHfn(dir, {"unpack", ".hfn", "next.hfn"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Неправильное имя архива\n");
  EXPECT_FALSE(Exists(dir / " new"));
  EXPECT_FALSE(Exists(dir / "next new"));
}

TEST(Cli, DoubleDashEndsTheOptions) {
  TempDir dir;
  WriteFile(dir / "-dash.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "--", "-dash.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "-dash!txt.hfn"), kExampleArchive);
  r = RunHfn(dir, {"unpack", "--", "-dash!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "-dash.txt new"), ToBytes("abaca"));
}

TEST(Cli, ThreadCountGivesTheSameBytes) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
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
  for (const char* bad : {"-1", "x", ""}) {
    SCOPED_TRACE(bad);
    const run_result r = RunHfn(dir, {"pack", "-T", bad, "report.txt"});
    EXPECT_EQ(r.status, 2);
  }
}

}  // namespace
