// main.cpp - hfn, the command line: pack and unpack files as the window does
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/commands.h"
#include "cli/console_toolkit.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "engine/archive/front_end.h"
#include "platform/interrupt.h"
#include "platform/toolkit.h"

#ifndef HFN_VERSION
#define HFN_VERSION "unknown"
#endif

namespace {

// Ends what hfn printed on standard output; a write that failed (a full
// disk) is reported and gives exit status 1, a closed pipe ends hfn quietly
// (kExitOutputClosed).
int FinishStdout(int status) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  return cli::ReportStdoutFailure(errno);
}

}  // namespace

int main(int argc, char** argv) {
  platform::InstallInterruptCleanup();
  // A closed pipe on standard output is a failed write (EPIPE): hfn then
  // ends quietly with 128 + SIGPIPE, as if by the signal, but after removing
  // what it would leave behind (a copy of standard input).
  ::signal(SIGPIPE, SIG_IGN);

  cli::options opts;
  const std::string usage_error = cli::ParseCommandLine(argc, argv, opts);
  if (opts.help) {
    std::fputs(cli::HelpText(opts.help_about), stdout);
    return FinishStdout(cli::kExitOk);
  }
  if (opts.version && usage_error.empty()) {
    std::printf("hfn %s\n", HFN_VERSION);
    return FinishStdout(cli::kExitOk);
  }
  const std::string error =
      usage_error.empty() ? cli::CheckCommandLine(opts, ::isatty(STDOUT_FILENO) == 1) : usage_error;
  if (!error.empty()) {
    std::fprintf(stderr, "hfn: %s; see 'hfn --help'\n", error.c_str());
    return cli::kExitUsage;
  }
  engine::SetThreadCount(opts.threads);
  // Files are only read here, so one that may not be written is packed and
  // unpacked too (the window asks for write access, as it always has).
  SetInputsReadOnly(true);
  SetPackChecksum(opts.checksum);
  SetSyncOutputs(opts.sync);
  SetReplaceUnwritable(opts.force, "; -f replaces it");
  // As gzip and zstd: a failed file leaves no output (-c has streamed what
  // it could).
  SetFailedOutput(failed_output::leave_nothing);

  cli::ConsoleToolkit console;
  cli::Progress progress(!opts.quiet && ::isatty(STDERR_FILENO) == 1);
  console.SetTicker([&progress] { progress.Tick(); });
  console.SetBeforeMessage([&progress] { progress.Clear(); });
  Application.SetToolkit(&console);
  const int status =
      opts.what == cli::command::list ? cli::RunList(opts, console) : cli::RunOperations(opts, console, progress);
  Application.SetToolkit(nullptr);
  return FinishStdout(status);
}
