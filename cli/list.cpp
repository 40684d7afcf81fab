// list.cpp - hfn list: what an archive's header says
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/stdin_copy.h"
#include "engine/archive/checksum.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/archive/unpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/error.h"
#include "engine/huffman/tree.h"
#include "engine/passes/count.h"
#include "platform/file.h"

namespace cli {

namespace {

// Stands in for the console while a name is tried, so a name that
// unpacking would refuse gives no message.
class silent_toolkit : public platform::Toolkit {
 public:
  void DispatchEvents() override {}
  void ShowMessage(std::string_view) override { ++refused; }
  void Terminate() override {}
  int refused = 0;
};

// The length of the longest code: the depth of the deepest leaf, and 1 for
// a tree that is one leaf (its one code is "0").
int LongestCode(const byte_jachejka* node, int depth = 0) {
  if (IsLeaf(node)) return LeafCodeLength(depth);
  const int left = LongestCode(node->left, depth + 1);
  const int right = LongestCode(node->right, depth + 1);
  return left > right ? left : right;
}

struct summary {
  std::int64_t packed = 0;
  std::int32_t unpacked = 0;
  int values = 0;
  int longest = 0;
  bool checksum = false;  // the archive ends in a trailer
};

// Whether in_file, whose header is read and whose tree is built, ends in a
// trailer; throws engine::DataError where one stands that the archive does
// not fit, as unpacking would find.
bool EndsInTrailer() {
  std::uint64_t hash;
  switch (TrailerState(ArchiveEnd(in_file, cur_file), cur_file.size, &hash)) {
    case trailer_state::none: return false;
    case trailer_state::fits: return true;
    case trailer_state::misfit: break;
  }
  throw engine::DataError("the archive does not end in its trailer");
}

// Reads and checks the header of the archive at path; shows the message of
// a file that cannot be read, or of a damaged archive for a header no
// archive can have.
bool ReadSummary(const std::string& path, summary& result) {
  in_file.Bind(path);
  try {
    in_file.OpenReadOnly();
  } catch (const platform::FileError&) {
    in_file.CloseQuietly();
    ShowMessage(kFileAccessError);
    return false;
  }
  bool tree_built = false;
  try {
    result.packed = in_file.Size64();
    ReadHeader();
    CheckHeader();
    result.unpacked = cur_file.size;
    for (int k = 0; k <= cur_file.last; ++k) result.values += cur_file.cells[k]->count > 0;
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    tree_built = true;
    if (result.values > 0) result.longest = LongestCode(cur_file.root);
    result.checksum = EndsInTrailer();
    FreeTree(cur_file.root);
    tree_built = false;
    in_file.Close();
  } catch (...) {
    if (tree_built) FreeTree(cur_file.root);
    in_file.CloseQuietly();
    ResetCells();
    ShowMessage(kArchiveDamaged);
    return false;
  }
  ResetCells();
  return true;
}

// The name unpacking restores, or "-" when it refuses the archive's name.
std::string RestoredOrDash(const std::string& path) {
  platform::Toolkit* front = Application.toolkit();
  silent_toolkit silent;
  Application.SetToolkit(&silent);
  File_ state;
  state.name = path;
  std::string restored = RestoreName(state);
  Application.SetToolkit(front);
  Application.ClearTerminated();
  return silent.refused == 0 && !restored.empty() ? restored : "-";
}

}  // namespace

int RunList(const options& opts, ConsoleToolkit& console) {
  bool header_printed = false;
  for (const std::string& file : opts.files) {
    console.SetSubject(file);
    summary s;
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
    if (!ReadSummary(file == "-" ? copy.path() : file, s)) continue;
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
                s.longest, s.checksum ? "XXH3" : "-", RestoredOrDash(file).c_str());
    // Each row goes out at once; a reader that has gone ends the listing.
    if (std::fflush(stdout) != 0) return ReportStdoutFailure(errno);
  }
  console.SetSubject("");
  return console.messages_shown() == 0 ? kExitOk : kExitFailed;
}

}  // namespace cli
