// cli_docs_test.cpp - the manual page, the bash completion and their install
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support.h"

#if !defined(HFN_SOURCE_DIR) || !defined(HFN_BINARY_DIR) || !defined(HFN_CMAKE_COMMAND)
#error "HFN_SOURCE_DIR, HFN_BINARY_DIR and HFN_CMAKE_COMMAND must be defined"
#endif

namespace {

using testing_support::Exists;
using testing_support::TempDir;
using testing_support::WriteFile;

struct shell_result {
  // Stays -1 when the pipe could not be opened or the shell was ended by a signal, so it cannot be
  // taken for an exit status.
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs a command line under sh, in a UTF-8 locale (the messages the page
// quotes are Russian).
shell_result Shell(const std::string& command) {
  shell_result result;
  std::FILE* pipe = ::popen(("export LC_ALL=C.UTF-8; " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char block[4096];
  // Reads to the end of the output before pclose waits: a command that prints more than the pipe
  // holds would otherwise stay blocked in its write.
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) result.out.append(block, got);
  // pclose gives a wait status, not the exit status, so it has to be taken apart before a test can
  // compare it with 0.
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

const std::string kPage = std::string(HFN_SOURCE_DIR) + "/cli/hfn.1";
const std::string kCompletion = std::string(HFN_SOURCE_DIR) + "/cli/hfn.bash-completion";

TEST(CliDocs, ManualPageRendersWithoutWarnings) {
  // man's warnings go to standard error, the page to a file.
  TempDir dir;
  const shell_result r =
      Shell("MANWIDTH=80 man --warnings -l '" + kPage + "' > '" + (dir / "page") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Words as they read, whatever the justification put between them.
  const shell_result page = Shell("tr -s ' \\n' ' ' < '" + (dir / "page") + "'");
  for (const char* text : {"hfn - pack files", "--stdout", "--output", "--threads", "--keep", "--force", "--checksum",
                           "XXH3", "hfn list", "hfn test", "архив испорчен!", "EXIT STATUS", "pigz",
                           // A name with '!' is quoted wherever a shell reads it.
                           "hfn unpack -c 'a!txt.hfn' | head -c 10", "whose name ends in .hfn is taken for"}) {
    EXPECT_NE(page.out.find(text), std::string::npos) << text;
  }
}

// The window's page, huffman(1), says what the window does with a name it
// refuses: it ends.
TEST(CliDocs, WindowPageRendersWithoutWarningsAndSaysARefusedNameEndsIt) {
  TempDir dir;
  const std::string page_path = std::string(HFN_SOURCE_DIR) + "/data/huffman.1";
  const shell_result r = Shell("MANWIDTH=80 man --warnings -l '" + page_path + "' > '" + (dir / "page") + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const shell_result page = Shell("tr -s ' \\n' ' ' < '" + (dir / "page") + "'");
  for (const char* text : {"Метод Хаффмана", "does not end in \".hfn\"", "the window closes and the program ends"}) {
    EXPECT_NE(page.out.find(text), std::string::npos) << text;
  }
}

// Loads the completion in bash, completes the words given and prints the
// candidates one a line.
std::string Complete(const TempDir& dir, const std::string& words) {
  // The words are pasted into a bash array inside single quotes, so they may hold double quotes
  // but no single one. The last word is the one being completed: "hfn pack --thr" has three words
  // and gives index 2. Sorting makes the result independent of the order in which candidates are
  // found.
  const shell_result r = Shell("cd '" + dir.path() + "' && bash --norc -c 'source \"" + kCompletion +
                               "\" && COMP_WORDS=(" + words + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                               "_hfn && printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort'");
  return r.status == 0 ? r.out : "failed: " + r.out;
}

TEST(CliDocs, CompletionCompletesCommandsOptionsAndArchives) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  WriteFile(dir / "report!txt.hfn", std::string("archive"));
  WriteFile(dir / "other name.hfn", std::string("archive"));
  EXPECT_EQ(Complete(dir, "hfn un"), "unpack\n");
  // The quoted empty word stands for a cursor after a space: nothing is typed yet, so all the
  // commands are offered.
  EXPECT_EQ(Complete(dir, "hfn \"\""), "help\nlist\npack\ntest\nunpack\n");
  EXPECT_EQ(Complete(dir, "hfn pack --thr"), "--threads\n");
  EXPECT_EQ(Complete(dir, "hfn pack --f"), "--force\n");
  EXPECT_EQ(Complete(dir, "hfn unpack --k"), "--keep\n");
  EXPECT_EQ(Complete(dir, "hfn pack --ch"), "--checksum\n");
  EXPECT_EQ(Complete(dir, "hfn unpack rep"), "report!txt.hfn\n");
  // The option before the command must not be taken for the command. Archives alone are offered
  // here, without report.txt, and the name with a space stays one candidate.
  EXPECT_EQ(Complete(dir, "hfn -v list \"\""), "other name.hfn\nreport!txt.hfn\n");
  // Packing takes any file, so the archive is offered too; it sorts first because '!' comes before
  // '.'.
  EXPECT_EQ(Complete(dir, "hfn pack rep"), "report!txt.hfn\nreport.txt\n");
  EXPECT_EQ(Complete(dir, "hfn help un"), "unpack\n");
}

// Archives are completed with the folders beside them, each name once: a
// folder whose name ends in .hfn too.
TEST(CliDocs, CompletionListsEveryFolderOnce) {
  TempDir dir;
  std::filesystem::create_directory(dir / "x.hfn");
  std::filesystem::create_directory(dir / "xdocs");
  WriteFile(dir / "x!txt.hfn", std::string("archive"));
  WriteFile(dir / "x.txt", std::string("text"));
  EXPECT_EQ(Complete(dir, "hfn test x"), "x!txt.hfn\nx.hfn\nxdocs\n");
  EXPECT_EQ(Complete(dir, "hfn unpack x."), "x.hfn\n");
  EXPECT_EQ(Complete(dir, "hfn pack x"), "x!txt.hfn\nx.hfn\nx.txt\nxdocs\n");
}

TEST(CliDocs, InstallPutsThePageAndTheCompletionInTheirPlaces) {
  TempDir dir;
  // The macros stand between literals and are joined to them, so they must be string literals
  // themselves. The prefix sends the installation into the temporary folder and not into the
  // system.
  const shell_result r = Shell("'" HFN_CMAKE_COMMAND "' --install '" HFN_BINARY_DIR "' --prefix '" + dir.path() + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Exists(dir / "bin/hfn"));
  EXPECT_TRUE(Exists(dir / "share/man/man1/hfn.1"));
  EXPECT_TRUE(Exists(dir / "share/bash-completion/completions/hfn"));
}

}  // namespace
