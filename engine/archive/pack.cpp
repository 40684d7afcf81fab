// pack.cpp - the pack operation: count, codes, then the archive
#include "engine/archive/pack.h"

#include <cstdint>

#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/huffman/bitpack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/count.h"
#include "engine/huffman/encode.h"
#include "engine/huffman/tree.h"
#include "platform/toolkit.h"

namespace {

// Where the archive of the running operation goes.
output_target target;

}  // namespace

void PackFile(const std::string& path) { PackFile(path, output_target{}); }

void PackFile(const std::string& path, const output_target& to) {
  target = to;
  cur_file.name = path;
  ResetCells();
  if (CountFrequencies(cur_file.name)) {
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
    for (int k = 0; k <= cur_file.last; ++k) {
      codes.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
    }
    Application.ProcessMessages(std::uint64_t{cur_file.last} + 1);
    WriteHeader();
    EncodePayload(codes, in_file, cur_file.size, out_file);
    in_file.Close();
    out_file.Close();
  } catch (...) {
    in_file.CloseQuietly();
    out_file.CloseQuietly();
    ShowMessage(kPackFailed);
  }
}
