// cli_options_test.cpp - the command line's words: the parser in process,
// and the usage errors, help and version of the hfn program
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using testing_support::bytes;
using testing_support::kExampleChecksummed;
using testing_support::Listing;
using testing_support::ReadFile;
using testing_support::run_result;
using testing_support::RunHfn;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteFile;

// The words after "hfn", parsed in process; the usage error, "" when none.
std::string Parse(const std::vector<std::string>& words, cli::options& opts) {
  // The words are copied because argv needs writable characters. The pointers taken below point
  // into these strings, so the vector must be complete before the first is taken and must outlive
  // the call.
  std::vector<std::string> all{"hfn"};
  all.insert(all.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : all) argv.push_back(word.data());
  // The null after the last word is what main's argv has too. It is not counted: argc comes from
  // the size of all, not of argv.
  argv.push_back(nullptr);
  return cli::ParseCommandLine(static_cast<int>(all.size()), argv.data(), opts);
}

// What the parser made of the words, in one line: the command, the options
// set and the files.
std::string Described(const cli::options& o) {
  // The enum value is the index here, so the names must stand in the order of the commands in
  // cli::options. A command added there needs its name at the same place, or the lines below
  // describe the wrong one.
  static const char* const names[] = {"none", "pack", "unpack", "test", "list", "help"};
  std::string d = names[static_cast<int>(o.what)];
  if (o.help) d += std::string(" help:") + names[static_cast<int>(o.help_about)];
  if (o.version) d += " V";
  if (o.to_stdout) d += " c";
  // has_output is kept apart from the name because "-o -" differs by command: pack and unpack turn
  // it into to_stdout and show "c", while test keeps it as an output and shows "o=-", to be
  // refused by the later check.
  if (o.has_output) d += " o=" + o.output;
  // Zero is left out, so "-T0" and no -T at all would read the same in this line.
  if (o.threads != 0) d += " T=" + std::to_string(o.threads);
  // The checksum is on unless asked off; the option as given, if any.
  if (!o.checksum) d += " plain";
  if (!o.checksum_option.empty()) d += " " + o.checksum_option;
  if (o.force) d += " f";
  if (o.sync) d += " sync";
  if (o.verbose) d += " v";
  if (o.quiet) d += " q";
  d += " [";
  // The order of the parts above is fixed and says nothing of the order on the command line:
  // "-cvqC" reads "c -C v q". The files do keep their order, with commas between them.
  for (std::size_t k = 0; k < o.files.size(); ++k) d += (k > 0 ? "," : "") + o.files[k];
  return d + "]";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += w + " ";
  return joined;
}

// Every way of writing an option gives the same options: joined or apart,
// long with '=' or a word of its own, before, between or after the files.
TEST(CliOptions, ParserReadsEveryFormOfAnOption) {
  // In a group of short options, the one that needs a value takes the rest of the word, or the
  // next word when nothing is left. So "-vT2" is v and T=2, while "-co name" makes name the output
  // and leaves no files. --checksum is recorded as "-C", the same as the short form, and -k leaves
  // no mark at all.
  const struct {
    std::vector<std::string> words;
    const char* parsed;
  } cases[] = {
      {{"pack", "-T4", "f"}, "pack T=4 [f]"},
      {{"pack", "-T", "4", "f"}, "pack T=4 [f]"},
      {{"pack", "--threads=12", "f"}, "pack T=12 [f]"},
      {{"pack", "--threads", "3", "f"}, "pack T=3 [f]"},
      {{"pack", "-vT2", "f"}, "pack T=2 v [f]"},
      {{"pack", "-oname", "f"}, "pack o=name [f]"},
      {{"pack", "-o", "name", "f"}, "pack o=name [f]"},
      {{"pack", "--output=name", "f"}, "pack o=name [f]"},
      {{"pack", "--output", "name", "f"}, "pack o=name [f]"},
      {{"pack", "-co", "name"}, "pack c o=name []"},
      {{"pack", "-cvqC", "f"}, "pack c -C v q [f]"},
      {{"pack", "--stdout", "--checksum", "--verbose", "--quiet", "f"}, "pack c -C v q [f]"},
      {{"pack", "--no-checksum", "f"}, "pack plain --no-checksum [f]"},
      {{"pack", "-C", "-C", "f"}, "pack -C [f]"},
      {{"-v", "pack", "f"}, "pack v [f]"},
      {{"pack", "f", "-v", "g"}, "pack v [f,g]"},
      {{"pack", "-k", "--keep", "f"}, "pack [f]"},
      {{"pack", "-f", "f"}, "pack f [f]"},
      {{"pack", "--force", "-kf", "f"}, "pack f [f]"},
      {{"unpack", "--sync", "a.hfn", "--synchronous"}, "unpack sync [a.hfn]"},
      {{"pack", "--", "-v", "-"}, "pack [-v,-]"},
      {{"unpack", "-", "a.hfn"}, "unpack [-,a.hfn]"},
      // -o - is standard output, for the two commands that write.
      {{"pack", "-o", "-", "f"}, "pack c [f]"},
      {{"unpack", "--output=-", "f"}, "unpack c [f]"},
      {{"test", "-o", "-", "f"}, "test o=- [f]"},
      {{"help"}, "help help:none []"},
      {{"help", "unpack"}, "help help:unpack [unpack]"},
      {{"list", "--help", "a"}, "list help:list [a]"},
      {{"-V"}, "none V []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    // Each case starts from fresh options. With shared ones, an -o left from one case would make
    // the next one "given twice".
    cli::options opts;
    EXPECT_EQ(Parse(c.words, opts), "");
    EXPECT_EQ(Described(opts), c.parsed);
  }
}

// The first usage error is the one reported; an option given twice is an
// error, never the later one winning.
TEST(CliOptions, ParserReportsTheFirstUsageError) {
  // An empty error marks a line that must be accepted: 4096 threads is the largest count allowed
  // and 4097 the first one refused. The name of a long option ends at '=', so "--=1" is reported
  // as '--' and "--frob=1" without its value.
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"pack", "-o", "one", "-o", "two", "f"}, "-o given twice"},
      {{"pack", "-oone", "--output=two", "f"}, "-o given twice"},
      {{"pack", "-o", ""}, "-o needs a file name"},
      {{"pack", "-T"}, "option '-T' needs a value"},
      {{"pack", "--threads"}, "option '--threads' needs a value"},
      {{"pack", "-T", "4096", "f"}, ""},
      {{"pack", "-T", "4097", "f"}, "invalid thread count '4097' (a number, 0 for every core)"},
      {{"pack", "-T+1", "f"}, "invalid thread count '+1' (a number, 0 for every core)"},
      {{"pack", "-x", "-y", "f"}, "unknown option '-x'"},
      {{"pack", "--verbose=1", "f"}, "option '--verbose' takes no value"},
      {{"pack", "--sync=1", "f"}, "option '--sync' takes no value"},
      // Unknown, whether or not it is given a value.
      {{"pack", "--frob", "f"}, "unknown option '--frob'"},
      {{"pack", "--frob=1", "f"}, "unknown option '--frob'"},
      {{"pack", "--=1", "f"}, "unknown option '--'"},
      {{"pack", "-C", "--no-checksum", "f"}, "-C and --no-checksum exclude each other"},
      {{"pack", "--no-checksum", "-vC", "f"}, "-C and --no-checksum exclude each other"},
      {{"f", "pack"}, "unknown command 'f'"},
      {{"--", "pack"}, "no command before '--'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    cli::options opts;
    EXPECT_EQ(Parse(c.words, opts), c.error);
  }
}

// The checks that need the whole command line, and where each file's result
// goes.
TEST(CliOptions, WholeCommandLineIsCheckedAndEachResultFindsItsPlace) {
  // Parsing alone accepts all of these lines; what is wrong with some of them shows when the
  // command, the options and the files are seen together. The terminal is passed in as a flag, so
  // no real one is needed here.
  const struct {
    std::vector<std::string> words;
    bool terminal;  // standard output is a terminal
    const char* error;
    const char* to_stdout;  // for each file: 'y' its result goes to standard output, 'n' it does not
  } cases[] = {
      {{"pack", "a", "-"}, false, "", "ny"},
      {{"pack", "-", "-o", "x"}, false, "", "n"},
      {{"pack", "-c", "a"}, false, "", "y"},
      {{"pack", "-o", "-", "a"}, false, "", "y"},
      {{"unpack", "a.hfn", "-"}, false, "", "ny"},
      {{"unpack", "-", "-o", "x"}, true, "", "n"},
      {{"unpack", "-c", "-"}, true, "", "y"},
      {{"pack", "-c", "-"}, true, "", "y"},  // refused later, before any work: archive bytes
      {{"pack", "-"}, true, "standard input ('-') would be packed to a terminal: redirect standard output, or use -o",
       "y"},
      {{"unpack", "-"}, true,
       "standard input ('-') would be unpacked to a terminal: use -c to write it there, or -o", "y"},
      {{"pack", "-o", "x", "a", "b"}, false, "-o takes one input only", "nn"},
      {{"list", "-c", "a"}, false, "list writes no file: -c does not apply", "n"},
      {{"unpack", "-C", "a"}, false, "unpack checks a trailer wherever there is one: -C applies to pack only", "n"},
      // test and list read standard input too, and write nothing anywhere.
      {{"test", "a.hfn", "-"}, true, "", "nn"},
      {{"list", "-"}, true, "", "n"},
      {{"test", "--no-checksum", "a"}, false,
       "test checks a trailer wherever there is one: --no-checksum applies to pack only", "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    cli::options opts;
    // A line that does not parse leaves nothing worth checking, so this ends the test instead of
    // going on with half-filled options.
    ASSERT_EQ(Parse(c.words, opts), "");
    EXPECT_EQ(cli::CheckCommandLine(opts, c.terminal), c.error);
    std::string places;
    // The place is asked for refused lines too: "pack -" at a terminal gives 'y', and that answer
    // is the reason for its refusal. With "pack a -" the string is "ny": a's archive goes to a
    // file, that of '-' to standard output.
    for (const std::string& file : opts.files) places += cli::WritesToStdout(opts, file) ? 'y' : 'n';
    EXPECT_EQ(places, c.to_stdout);
  }
}

// The one-line cases of the program itself, as a user meets them: the
// words, the exit status and standard error, exactly. Nothing is written,
// nothing reaches standard output.
TEST(CliOptions, UsageErrorsAreOneLinePointingToTheHelp) {
  // Some of these errors come from parsing and others from the check of the whole line. The
  // program must report both kinds in the same form and with the same status.
  const struct {
    std::vector<std::string> args;
    const char* error;  // between "hfn: " and "; see 'hfn --help'"
  } cases[] = {
      {{}, "no command given (pack, unpack, test, list or help)"},
      {{"compress", "file"}, "unknown command 'compress'"},
      {{"file"}, "unknown command 'file'"},
      {{"pack"}, "pack needs at least one file"},
      {{"unpack", "-v"}, "unpack needs at least one file"},
      {{"test"}, "test needs at least one file"},
      {{"list"}, "list needs at least one file"},
      {{"pack", "-x", "file"}, "unknown option '-x'"},
      {{"unpack", "--recursive", "file"}, "unknown option '--recursive'"},
      {{"pack", "--keep=yes", "file"}, "option '--keep' takes no value"},
      {{"pack", "--stdout=yes", "file"}, "option '--stdout' takes no value"},
      {{"pack", "-o"}, "option '-o' needs a value"},
      {{"pack", "-o", "out", "file", "file"}, "-o takes one input only"},
      {{"pack", "-o", "one", "-o", "two", "file"}, "-o given twice"},
      {{"unpack", "--output=one", "-o", "two", "file.hfn"}, "-o given twice"},
      {{"pack", "-c", "-o", "out", "file"}, "-c and -o exclude each other"},
      {{"pack", "-c", "file", "file"}, "pack -c takes one input only (archives cannot be joined)"},
      {{"test", "-c", "file"}, "test writes no file: -c does not apply"},
      {{"list", "-o", "out", "file"}, "list writes no file: -o does not apply"},
      {{"test", "-o", "-", "file"}, "test writes no file: -o does not apply"},
      {{"unpack", "-", "-", "-c"}, "standard input ('-') given more than once"},
      {{"unpack", "-", "-"}, "standard input ('-') given more than once"},
      {{"list", "-", "-"}, "standard input ('-') given more than once"},
      {{"pack", "--frob=1", "file"}, "unknown option '--frob'"},
      {{"unpack", "--output-file=x", "file"}, "unknown option '--output-file'"},
      {{"pack", "-T", "x", "file"}, "invalid thread count 'x' (a number, 0 for every core)"},
      {{"pack", "--threads", "-1", "file"}, "invalid thread count '-1' (a number, 0 for every core)"},
      {{"help", "compress"}, "no help on 'compress'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    TempDir dir;
    // The file exists, so a case that names it cannot fail for want of it, and the usage error is
    // the one reason left for stopping.
    WriteFile(dir / "file", std::string("untouched"));
    const run_result r = RunHfn(dir, c.args);
    // Status 2 is for a command line that is wrong; a file that fails during the work gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole text is compared, so a second message after the first would fail the case as well.
    EXPECT_EQ(r.err, std::string("hfn: ") + c.error + "; see 'hfn --help'\n");
    // No archive and no "out" beside the file shows that the line was refused before any output
    // was created.
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"file"});
  }
}

// Help wins over what else is on the line: "list --bogus --help" prints the help of list and does
// not complain of the unknown option, and "unpack a!txt.hfn -h" succeeds although there is no such
// archive.
TEST(CliOptions, HelpInEveryPositionGoesToStdout) {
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
    // Both args[0] and back() need at least one word, so a case without arguments does not belong
    // in this table.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    TempDir dir;
    WriteFile(dir / "file", std::string("untouched"));
    const run_result r = RunHfn(dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"file"});
  }
  // The general help and the help of pack begin with the same usage line, so the first line cannot
  // tell them apart. The words looked for here check the body of the general help.
  TempDir dir;
  const run_result r = RunHfn(dir, {"help"});
  for (const char* word : {"pack", "unpack", "test", "list", "--stdout", "--output", "--threads", "--verbose",
                           "--quiet", "Exit status"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

TEST(CliOptions, VersionGoesToStdout) {
  TempDir dir;
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const run_result r = RunHfn(dir, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match at the very start and nowhere else, so this checks the
    // prefix.
    EXPECT_EQ(r.out.rfind("hfn ", 0), 0u);
    // The first newline is also the last character, which means exactly one complete line. With
    // empty output both sides would be npos and equal, so the prefix check above is needed beside
    // this one.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  }
}

// -k asks for what hfn always does, and so does -f over an output that may
// be written: the input stays and the existing output is replaced.
TEST(CliOptions, KeepAndForceAreAcceptedForWhatIsAlwaysDone) {
  // The runs share one folder and their order matters. The first pack has to replace the older
  // archive, which is no archive at all, before the unpack runs can read it.
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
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
    // Unpacking writes to "report.txt new", so the original must hold the same bytes after each
    // run, whether it was the input or not.
    EXPECT_EQ(ReadFile(dir / "report.txt"), ToBytes("abaca"));
    // Packing adds the checksum unless told otherwise, so the expected archive is the one with a
    // trailer although no run asks for it.
    EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleChecksummed);
  }
  // This file appears with the first unpack run, so it can be checked only after the loop. The
  // second unpack run finds it there already and must succeed over it.
  EXPECT_EQ(ReadFile(dir / "report.txt new"), ToBytes("abaca"));
  const run_result help = RunHfn(dir, {"help"});
  EXPECT_NE(help.out.find("-k, --keep"), std::string::npos);
  EXPECT_NE(help.out.find("-f, --force"), std::string::npos);
}

// The number of threads may change how the work is done but not the archive. Zero, which stands
// for every core, is among the counts, so the result must not depend on the machine either.
TEST(CliOptions, ThreadCountGivesTheSameBytes) {
  TempDir dir;
  WriteFile(dir / "report.txt", std::string("abaca"));
  for (const std::vector<std::string>& option : std::vector<std::vector<std::string>>{
           {"-T", "1"}, {"--threads", "3"}, {"-T0"}, {"--threads=7"}}) {
    SCOPED_TRACE(option[0]);
    std::vector<std::string> args{"pack"};
    // The option goes between the command and the file as one word or two, so the separate and the
    // joined forms are both run through the program itself.
    args.insert(args.end(), option.begin(), option.end());
    args.push_back("report.txt");
    const run_result r = RunHfn(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "report!txt.hfn"), kExampleChecksummed);
  }
}

TEST(CliOptions, DoubleDashEndsTheOptions) {
  TempDir dir;
  // The name begins with a dash, so without "--" the word would be read as a group of short
  // options and not as a file.
  WriteFile(dir / "-dash.txt", std::string("abaca"));
  run_result r = RunHfn(dir, {"pack", "--", "-dash.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "-dash!txt.hfn"), kExampleChecksummed);
  // The archive's name begins with a dash as well, since packing changes just the dot and adds
  // .hfn: "-dash.txt" becomes "-dash!txt.hfn". Unpacking therefore needs "--" too.
  r = RunHfn(dir, {"unpack", "--", "-dash!txt.hfn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "-dash.txt new"), ToBytes("abaca"));
}

}  // namespace
