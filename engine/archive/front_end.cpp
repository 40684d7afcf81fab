// front_end.cpp - the engine as a front end uses it
#include "engine/archive/front_end.h"

#include <string_view>

#include "platform/file.h"

// Names are worked out on a local File_, so cur_file stays untouched; "a/b.txt" gives
// "a/b!txt.hfn".
std::string ArchivePathOf(const std::string& path) {
  File_ state;
  state.name = path;
  return ArchiveName(state);
}

std::string UnpackedPathOf(const std::string& archive) {
  File_ state;
  state.name = archive;
  const std::string restored = RestoreName(state);
  // Without the empty check, a refused name would come back as " new" and look valid.
  return restored.empty() ? restored : OutputName(restored);
}

// The comparison is case-sensitive: "a.HFN" does not count.
bool EndsInArchiveExtension(const std::string& name) { return std::string_view(name).ends_with(kArchiveExtension); }

void SetSyncOutputs(bool sync) { platform::File::SetSyncOutputs(sync); }

void SetReplaceUnwritable(bool replace, const std::string& refusal_note) {
  platform::File::SetReplaceUnwritable(replace, refusal_note);
}

// Totals span operations; subtract an earlier reading to get one operation's share.
std::uint64_t BytesRead() { return platform::File::TotalBytesRead(); }
std::uint64_t BytesWritten() { return platform::File::TotalBytesWritten(); }
