// options.h - the command line's words: command, options, files
#pragma once

#include <string>
#include <vector>

namespace cli {

enum class command { none, pack, unpack, test, list, help };

struct options {
  command what = command::none;
  command help_about = command::none;  // the command that help is asked for
  bool help = false;                   // -h, --help, or the help command
  bool version = false;                // -V, --version
  bool to_stdout = false;              // -c, --stdout, or -o -
  bool has_output = false;             // -o, --output with a path
  std::string output;
  int threads = 0;  // -T, --threads: 0 is every core
  bool checksum = true;   // pack: end the archive in a trailer (--no-checksum: the plain layout)
  std::string checksum_option;  // -C, --checksum or --no-checksum as given, if any
  bool force = false;     // -f, --force: replace outputs the user may not write; pack a name ending in ".hfn"
  bool sync = false;      // --sync, --synchronous: flush each output to the disk
  bool verbose = false;
  bool quiet = false;
  std::vector<std::string> files;  // "-" is standard input
};

// Reads argv into result. Options may come before or after the command and
// between the files, up to "--"; short ones may be joined (-cv, -T4, -oNAME).
// Returns the first usage error's text ("" when none). Help asked for
// anywhere still sets result.help, whatever else is wrong.
std::string ParseCommandLine(int argc, char** argv, options& result);

// The checks that need the whole command line: files present, -c and -o
// used where they make sense, and no standard input to be written to a
// terminal without -c or -o. "" when it may run.
std::string CheckCommandLine(const options& opts, bool stdout_is_terminal);

// Whether file's result goes to standard output: for pack and unpack, with
// -c, and for standard input ('-') without -o.
bool WritesToStdout(const options& opts, const std::string& file);

// The help of one command, or of hfn as a whole for command::none.
const char* HelpText(command about);

}  // namespace cli
