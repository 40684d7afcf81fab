// options.cpp - reading the command line and the help texts
#include "cli/options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace cli {

namespace {

// Turns the words of the command line into an options record, judges whether the combination makes
// sense, and supplies the help texts. ParseCommandLine comes first and fills the record even when
// it finds an error; CheckCommandLine then expects that finished record, in which "-o -" of pack
// and unpack has already become -c. Both return the message to print, or an empty string when they
// object to nothing. WritesToStdout later answers for one file at a time from the same record.
command CommandNamed(std::string_view word) {
  if (word == "pack") return command::pack;
  if (word == "unpack") return command::unpack;
  if (word == "test") return command::test;
  if (word == "list") return command::list;
  if (word == "help") return command::help;
  return command::none;
}

// Gives CommandNamed's words back for CheckCommandLine's messages, so the two lists have to agree
// when a command is added.
const char* NameOf(command c) {
  switch (c) {
    case command::pack: return "pack";
    case command::unpack: return "unpack";
    case command::test: return "test";
    case command::list: return "list";
    case command::help: return "help";
    case command::none: break;
  }
  return "hfn";
}

// The short name of a long option that takes no value; '\0' for a name that
// is none of them.
char ShortNameOf(std::string_view name) {
  // Leads a long name to the letter that flag acts on, so both spellings share one piece of code:
  // --verbose becomes 'v'. ParseCommandLine itself handles the names that take a value and those
  // without a letter, such as --sync.
  static constexpr struct {
    std::string_view name;
    char short_name;
  } kFlags[] = {{"stdout", 'c'}, {"checksum", 'C'}, {"verbose", 'v'}, {"quiet", 'q'},
                {"help", 'h'},   {"version", 'V'},  {"keep", 'k'},    {"force", 'f'}};
  for (const auto& f : kFlags) {
    if (f.name == name) return f.short_name;
  }
  return '\0';
}

// Accepts 0 to 4096 and leaves threads untouched on failure. The digits are tested first because
// strtol alone would take leading blanks, a sign, or the 4 of "4x".
bool ParseThreads(const std::string& text, int& threads) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtol sets errno on overflow but does not reset it on success, so an older error would reject
  // a good number.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value > 4096) return false;
  threads = static_cast<int>(value);
  return true;
}

}  // namespace

// One pass over argv sets the fields, then the steps after the loop settle "-o -" and help.
// Parsing goes on after an error so that a later -h is still seen: main prints help before it
// looks at the returned text, and "hfn pack --bad -h" shows pack's help.
std::string ParseCommandLine(int argc, char** argv, options& result) {
  std::string error;
  // Only the first error is kept, and the caller's loop goes on after it.
  auto fail = [&error](std::string text) {
    if (error.empty()) error = std::move(text);
  };
  bool options_done = false;
  bool command_seen = false;
  // Sets an option that takes a value; false when it is missing.
  auto take_value = [&](char name, const std::string& value) {
    // Callers pass only 'o' or 'T', so what is not 'o' is a thread count. A repeated -T is no
    // error: the last one counts.
    if (name == 'o') {
      if (result.has_output) fail("-o given twice");
      result.has_output = true;
      result.output = value;
      if (value.empty()) fail("-o needs a file name");
    } else if (!ParseThreads(value, result.threads)) {
      fail("invalid thread count '" + value + "' (a number, 0 for every core)");
    }
  };
  auto flag = [&](char name) {
    switch (name) {
      case 'c': result.to_stdout = true; break;
      case 'C':
        // Catches --no-checksum followed by -C; the other order is caught where --no-checksum is
        // read. The test relies on a record that starts with checksum on, since -C does not set
        // it.
        if (!result.checksum) fail("-C and --no-checksum exclude each other");
        // Kept as a spelling because CheckCommandLine quotes it when the command is not pack.
        result.checksum_option = "-C";
        break;
      case 'v': result.verbose = true; break;
      case 'q': result.quiet = true; break;
      case 'h': result.help = true; break;
      case 'V': result.version = true; break;
      case 'f': result.force = true; break;
      // Inputs are always kept: accepted for scripts written for gzip and
      // its kin.
      case 'k': break;
      default: fail(std::string("unknown option '-") + name + "'");
    }
  };

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
      // The first operand is the command, wherever it stands among the options: in "-v pack a" it
      // is pack, and a is a file. After "--" no word can become the command.
      if (!command_seen && !options_done) {
        command_seen = true;
        result.what = CommandNamed(arg);
        if (result.what == command::none) fail("unknown command '" + arg + "'");
        continue;
      }
      // Reached only after a "--" that had no command before it, so the error is already recorded
      // and the word is dropped.
      if (!command_seen) {
        fail("no command before the files");
        continue;
      }
      result.files.push_back(arg);
      continue;
    }
    // Tested before the prefix below, which "--" also matches and where it would be an unknown
    // option with an empty name.
    if (arg == "--") {
      options_done = true;
      if (!command_seen) fail("no command before '--'");
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const std::size_t equals = arg.find('=');
      // In "--output=a=b" the first '=' is at index 8, so the 6 characters from index 2 give
      // "output", and the value is "a=b".
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const bool takes_value = name == "output" || name == "threads";
      if (takes_value) {
        std::string value;
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
          // The next word is taken whatever it looks like, so "--output -v" names a file "-v"; the
          // increment keeps the loop from reading it again.
          value = argv[++i];
        } else {
          fail("option '--" + name + "' needs a value");
          continue;
        }
        take_value(name == "output" ? 'o' : 'T', value);
        continue;
      }
      const char short_name = ShortNameOf(name);
      const bool sync = name == "sync" || name == "synchronous";
      const bool no_checksum = name == "no-checksum";
      // Unknown names come before surplus values: "--bad=1" is reported as unknown, "--quiet=1" as
      // taking no value.
      if (short_name == '\0' && !sync && !no_checksum) {
        fail("unknown option '--" + name + "'");
      } else if (equals != std::string::npos) {
        fail("option '--" + name + "' takes no value");
      } else if (sync) {
        result.sync = true;
      } else if (no_checksum) {
        // Compared with "-C" and not just tested for being set, so --no-checksum may be repeated
        // without an error.
        if (result.checksum_option == "-C") fail("-C and --no-checksum exclude each other");
        result.checksum = false;
        result.checksum_option = arg;
      } else {
        flag(short_name);
      }
      continue;
    }
    // One or more short options; -o and -T take the rest or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char name = arg[k];
      // In "-vT4" the v is a flag and T takes "4"; in "-vT 4" T ends its word and takes the next.
      // In "-ov" the v is a file name, not a flag.
      if (name == 'o' || name == 'T') {
        if (k + 1 < arg.size()) {
          take_value(name, arg.substr(k + 1));
        } else if (i + 1 < argc) {
          take_value(name, argv[++i]);
        } else {
          fail(std::string("option '-") + name + "' needs a value");
        }
        break;
      }
      flag(name);
    }
  }

  // -o - is standard output, as -c; "-c -o -" asks for it twice.
  const bool writes = result.what == command::pack || result.what == command::unpack;
  // Clearing has_output keeps CheckCommandLine from rejecting "-c -o -" as two outputs, and lets
  // several archives be unpacked with "-o -". For test and list the field stays set, so -o is
  // still refused there.
  if (writes && result.has_output && result.output == "-") {
    result.to_stdout = true;
    result.has_output = false;
    result.output.clear();
  }

  if (result.what == command::help) {
    result.help = true;
    // The words after help have landed in files, and only the first is looked at: "help pack"
    // shows pack's text.
    if (!result.files.empty()) {
      result.help_about = CommandNamed(result.files[0]);
      if (result.help_about == command::help) result.help_about = command::none;
      // An unknown word gives none just as "help help" does after the line above; only the word
      // itself tells them apart.
      if (result.help_about == command::none && result.files[0] != "help") {
        fail("no help on '" + result.files[0] + "'");
        // main prints help before errors, so with help left set this message would be lost.
        result.help = false;
      }
    }
  } else if (result.help) {
    result.help_about = result.what;
  }
  return error;
}

// The rules are tested in order and the first broken one is returned, so later tests can build on
// earlier ones: past the second there is a command and at least one file.
std::string CheckCommandLine(const options& opts, bool stdout_is_terminal) {
  if (opts.what == command::none) return "no command given (pack, unpack, test, list or help)";
  const std::string name = NameOf(opts.what);
  if (opts.files.empty()) return name + " needs at least one file";
  const bool writes = opts.what == command::pack || opts.what == command::unpack;
  if (!writes && opts.to_stdout) return name + " writes no file: -c does not apply";
  if (!writes && opts.has_output) return name + " writes no file: -o does not apply";
  if (!opts.checksum_option.empty() && opts.what != command::pack) {
    return name + " checks a trailer wherever there is one: " + opts.checksum_option + " applies to pack only";
  }
  if (opts.to_stdout && opts.has_output) return "-c and -o exclude each other";
  if (opts.has_output && opts.files.size() > 1) return "-o takes one input only";
  // unpack -c may take several archives, since their restored bytes can simply follow one another.
  if (opts.what == command::pack && opts.to_stdout && opts.files.size() > 1) {
    return "pack -c takes one input only (archives cannot be joined)";
  }
  int stdin_count = 0;
  // Each comparison adds 1 for a '-' and 0 for another name. Two are refused because reading the
  // first to its end leaves nothing for the second.
  for (const std::string& file : opts.files) stdin_count += file == "-";
  if (stdin_count > 1) return "standard input ('-') given more than once";
  // As gzip: '-' goes to standard output, but not to a terminal unasked.
  if (stdin_count == 1 && writes && !opts.to_stdout && !opts.has_output && stdout_is_terminal) {
    return opts.what == command::pack
               ? "standard input ('-') would be packed to a terminal: redirect standard output, or use -o"
               : "standard input ('-') would be unpacked to a terminal: use -c to write it there, or -o";
  }
  return "";
}

// Decided file by file: in "unpack a.hfn -" without -c or -o, only '-' goes to standard output.
// With -c every file does, and "-o -" counts as -c because ParseCommandLine has rewritten it.
bool WritesToStdout(const options& opts, const std::string& file) {
  const bool writes = opts.what == command::pack || opts.what == command::unpack;
  return writes && (opts.to_stdout || (file == "-" && !opts.has_output));
}

// Returns a string literal, which lasts as long as the program and must not be freed. The texts
// are kept by hand, so a new option or a changed default has to be entered in the command's own
// text and in the general one.
const char* HelpText(command about) {
  switch (about) {
    case command::pack:
      return "Usage: hfn pack [OPTION]... FILE...\n"
             "\n"
             "Packs each FILE into an archive next to it: the dot of its extension\n"
             "becomes '!' and \".hfn\" is appended (report.txt -> report!txt.hfn).\n"
             "An existing archive is replaced; the archive gets FILE's mode and time.\n"
             "FILE '-' reads standard input; its archive goes to standard output\n"
             "unless -o is given. A FILE whose name ends in \".hfn\" is taken for an\n"
             "archive and skipped with a note, unless -f is given.\n"
             "\n"
             "  -c, --stdout       write the archive to standard output (never a terminal)\n"
             "  -o, --output PATH  write the archive to PATH (one FILE only; '-': as -c)\n"
             "      --no-checksum  the plain layout, as the window writes: no trailer with\n"
             "                     the XXH3-64 hash of FILE, which unpack and test check\n"
             "  -C, --checksum     end the archive in that trailer (the default)\n"
             "  -T, --threads N    use N threads (0, the default: every core)\n"
             "  -k, --keep         keep FILE (always done)\n"
             "  -f, --force        replace an existing archive even if it may not be\n"
             "                     written (one that may is always replaced), and\n"
             "                     pack a FILE whose name ends in \".hfn\" too\n"
             "      --sync         flush each archive to the disk before naming it\n"
             "                     (--synchronous: the same)\n"
             "  -v, --verbose      a line for each file done\n"
             "  -q, --quiet        no progress bar\n";
    case command::unpack:
      return "Usage: hfn unpack [OPTION]... ARCHIVE...\n"
             "\n"
             "Unpacks each ARCHIVE (a name ending in \".hfn\") next to it under the\n"
             "restored name followed by \" new\" (report!txt.hfn -> \"report.txt new\"):\n"
             "the last '!' becomes '.' and \".hfn\" is removed. An existing file is\n"
             "replaced. ARCHIVE '-' reads standard input; the restored bytes go to\n"
             "standard output unless -o is given (to a terminal only with -c).\n"
             "An archive that ends in a checksum has it checked.\n"
             "\n"
             "  -c, --stdout       write the restored bytes to standard output\n"
             "                     (any archive name is then accepted)\n"
             "  -o, --output PATH  write the restored file to PATH (one ARCHIVE only;\n"
             "                     '-': as -c)\n"
             "  -T, --threads N    use N threads (0, the default: every core)\n"
             "  -k, --keep         keep ARCHIVE (always done)\n"
             "  -f, --force        replace an existing file even if it may not be\n"
             "                     written (one that may is always replaced)\n"
             "      --sync         flush each file to the disk before naming it\n"
             "                     (--synchronous: the same)\n"
             "  -v, --verbose      a line for each file done\n"
             "  -q, --quiet        no progress bar\n";
    case command::test:
      return "Usage: hfn test [OPTION]... ARCHIVE...\n"
             "\n"
             "Decodes each ARCHIVE with every check, its checksum's too where it has\n"
             "one, and writes nothing; exits with 0 when all are sound. Any name is\n"
             "accepted; the archives are only read. ARCHIVE '-' reads standard input.\n"
             "\n"
             "  -T, --threads N    use N threads (0, the default: every core)\n"
             "  -v, --verbose      a line for each archive found sound\n"
             "  -q, --quiet        no progress bar\n";
    case command::list:
      return "Usage: hfn list ARCHIVE...\n"
             "\n"
             "Shows, for each ARCHIVE, from its header alone: its size, the unpacked\n"
             "size, the ratio of the two, how many distinct byte values it holds, its\n"
             "longest code in bits, whether it ends in a checksum (XXH3, or '-') and\n"
             "the name it restores to ('-' for a name that unpacking refuses). A\n"
             "header no archive can have, or a checksum the archive does not fit, is\n"
             "reported damaged. ARCHIVE '-' reads standard input.\n";
    // These leave the switch for the general text. With no default case, a compiler can warn about
    // a command that was added without a text.
    case command::help:
    case command::none:
      break;
  }
  return "Usage: hfn pack [OPTION]... FILE...\n"
         "       hfn unpack [OPTION]... ARCHIVE...\n"
         "       hfn test [OPTION]... ARCHIVE...\n"
         "       hfn list ARCHIVE...\n"
         "       hfn help [COMMAND]\n"
         "\n"
         "Packs files into Huffman-coded archives and unpacks them, as the window does.\n"
         "\n"
         "  pack      pack each FILE next to it (report.txt -> report!txt.hfn)\n"
         "  unpack    unpack each ARCHIVE next to it (-> \"report.txt new\")\n"
         "  test      decode each ARCHIVE with every check, writing nothing\n"
         "  list      show each ARCHIVE's sizes, ratio, codes and restored name\n"
         "  help      show this help, or a command's ('hfn help pack')\n"
         "\n"
         "A FILE of '-' is standard input, and its result goes to standard output\n"
         "unless -o is given. Existing outputs are replaced; a file that fails leaves\n"
         "none (-c has streamed what was decoded). Failures are reported on stderr\n"
         "as \"hfn: FILE: message (reason)\"; every file is tried.\n"
         "\n"
         "Options:\n"
         "  -c, --stdout       write the result to standard output\n"
         "  -o, --output PATH  write the result to PATH (one input only; '-': as -c)\n"
         "      --no-checksum  pack: no checksum of the file at the archive's end\n"
         "  -C, --checksum     pack: end the archive in one (the default)\n"
         "  -T, --threads N    use N threads (0, the default: every core)\n"
         "  -k, --keep         keep the inputs (always done)\n"
         "  -f, --force        replace outputs even if they may not be written;\n"
         "                     pack: pack names ending in \".hfn\" too\n"
         "      --sync         flush each output to the disk before naming it\n"
         "  -v, --verbose      a line for each file done: sizes, ratio, speed\n"
         "  -q, --quiet        no progress bar and no -v lines\n"
         "  -h, --help         show help and exit\n"
         "  -V, --version      show the version and exit\n"
         "\n"
         "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage\n"
         "error, 128 + N when ended by signal N; 141 (SIGPIPE), quietly, when the\n"
         "reader of standard output has gone.\n";
}

}  // namespace cli
