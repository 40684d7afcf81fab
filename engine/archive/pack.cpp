// pack.cpp - the pack operation: count, codes, then the archive
#include "engine/archive/pack.h"

#include <cstdint>

#include "engine/archive/checksum.h"
#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/error.h"
#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/passes/count.h"
#include "engine/passes/encode.h"
#include "engine/huffman/tree.h"
#include "platform/toolkit.h"

namespace {

// Where the archive of the running operation goes.
output_target target;

// The reason given when the input is not what the count saw is the count's
// own, kInputChangedReason (count.h).

bool append_checksum = false;

// Whether the archive of cur_file goes to a file whose writes may be
// mapped, as far as can be told before it is made (EncodePayload decides).
bool OutputMappable() {
  if (target.fd >= 0) return false;  // an adopted descriptor is written in turn
  return platform::File::WritesMappable(target.path.empty() ? ArchiveName(cur_file) : target.path);
}

}  // namespace

void SetPackChecksum(bool append) { append_checksum = append; }

void PackFile(const std::string& path) { PackFile(path, output_target{}); }

void PackFile(const std::string& path, const output_target& to) {
  target = to;
  cur_file.name = path;
  ResetCells();
  if (CountFrequencies(cur_file.name, OutputMappable())) {
    MakeArchive();
    return;
  }
  // A failed count leaves counts that do not describe the file: packing
  // them would give a wrong archive, so none is written.
  ShowMessage(kPackFailed);
  ResetCells();
}

void MakeArchive() {
  MakeCodes();
  try {
    WriteArchive();
  } catch (...) {
    FreeTree(cur_file.root);
    ResetCells();
    throw;
  }
  FreeTree(cur_file.root);
  ResetCells();
}

void WriteArchive() {
  Application.ProcessMessages();
  in_file.Bind(cur_file.name);
  if (target.fd < 0) out_file.Bind(target.path.empty() ? ArchiveName(cur_file) : target.path);
  try {
    OpenInput(in_file);
    OpenOutput(target);
    code_table codes;
    for (int k = 0; k <= cur_file.last; ++k) codes.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
    // The payload's bits as the counts give them, by the one count that the
    // decoder and the header's PayloadLength use too.
    const auto bits = static_cast<std::uint64_t>(PayloadBits(cur_file.root));
    Application.ProcessMessages(std::uint64_t{cur_file.last} + 1);
    WriteHeader();
    // The archive's size is known: its header, the payload, the trailer.
    if (out_file.Positional()) {
      out_file.Reserve(out_file.Position() + static_cast<std::int64_t>((bits + 7) / 8) +
                       (append_checksum ? kTrailerSize : 0));
    }
    // The second pass must read what the count read: a fingerprint of the
    // bytes packed other than the count's means the input changed (a grown
    // input is packed up to the counted size). The checksum is the hash of
    // the bytes packed.
    std::uint64_t hash = 0;
    if (EncodePayload(codes, in_file, cur_file.size, out_file, nullptr, bits, &hash) != CountedInput()) {
      throw engine::DataError(kInputChangedReason);
    }
    if (append_checksum) {
      const trailer_bytes trailer = MakeTrailer(cur_file.size, hash);
      out_file.Write(trailer.data(), kTrailerSize);
    }
    in_file.Close();
    out_file.Close();
  } catch (...) {
    // An archive of another content than its header's is worth nothing;
    // after any other failure what was written stays where nothing stood at
    // the name, if partial outputs are kept (a shrunk input ends the second
    // pass early: that is a change too).
    bool changed = false;
    try {
      throw;
    } catch (const engine::DataError&) {
      changed = true;
    } catch (...) {
      try {
        changed = in_file.IsOpen() && in_file.Size64() < cur_file.size;
      } catch (...) {
      }
    }
    in_file.CloseQuietly();
    SettleFailedOutput(changed);
    if (changed) platform::SetLastFailure(cur_file.name, kInputChangedReason);
    ShowMessage(kPackFailed);
  }
}
