// list.cpp - hfn list: what an archive's header says
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/stdin_copy.h"
#include "engine/archive/front_end.h"

namespace cli {

int RunList(const options& opts, ConsoleToolkit& console) {
  bool header_printed = false;
  for (const std::string& file : opts.files) {
    console.SetSubject(file);
    archive_description s;
    // Standard input is listed from a copy, whose size is the archive's.
    stdin_copy copy;
    if (file == "-") {
      if (::isatty(STDIN_FILENO) == 1) {
        console.Report(kNotFromTerminal, "");
        continue;
      }
      if (!copy.Make(console)) continue;
      console.SetSubject(file, copy.path());
    }
    if (!DescribeArchive(file == "-" ? copy.path() : file, s)) continue;
    // Above the first row only: where no file is an archive, only the
    // messages are printed.
    if (!header_printed) {
      std::printf("%12s %12s %8s %7s %8s %6s  %s\n", "packed", "unpacked", "ratio", "values", "longest", "check",
                  "name");
      header_printed = true;
    }
    char ratio[32] = "-";
    if (s.unpacked > 0) {
      std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(s.packed) / s.unpacked);
    }
    std::printf("%12lld %12d %8s %7d %8d %6s  %s\n", static_cast<long long>(s.packed), s.unpacked, ratio, s.values,
                s.longest, s.checksum ? "XXH3" : "-", s.restored.empty() ? "-" : s.restored.c_str());
    // Each row goes out at once; a reader that has gone ends the listing.
    if (std::fflush(stdout) != 0) return ReportStdoutFailure(errno);
  }
  console.SetSubject("");
  return console.messages_shown() == 0 ? kExitOk : kExitFailed;
}

}  // namespace cli
