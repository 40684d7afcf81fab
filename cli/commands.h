// commands.h - what each command of hfn does with its files
#pragma once

#include <signal.h>

#include "cli/console_toolkit.h"
#include "cli/options.h"
#include "cli/progress.h"

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // any file failed, or standard output could not be written
inline constexpr int kExitUsage = 2;
// Standard output's reader has gone: the status of a run ended by SIGPIPE,
// as gzip's would be.
inline constexpr int kExitOutputClosed = 128 + SIGPIPE;

// Why an archive given as '-' is not read when standard input is a terminal.
inline constexpr const char* kNotFromTerminal = "archive bytes are not read from a terminal";

// Writes "hfn: stdout: reason" for a failed write to standard output, once
// per run however often it is asked, and returns kExitFailed; for a closed
// pipe (EPIPE) writes nothing and returns kExitOutputClosed.
int ReportStdoutFailure(int error_number);

// Runs pack, unpack or test over every file in turn, each failure reported
// as it happens; the exit status.
int RunOperations(const options& opts, ConsoleToolkit& console, Progress& progress);

// Prints the table of hfn list; the exit status.
int RunList(const options& opts, ConsoleToolkit& console);

}  // namespace cli
