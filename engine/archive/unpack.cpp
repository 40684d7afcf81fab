// unpack.cpp - the unpack operation: name, header, tree, payload
#include "engine/archive/unpack.h"

#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/decode.h"
#include "engine/huffman/tree.h"
#include "platform/toolkit.h"

namespace {

// Where the restored bytes of the running operation go.
output_target target;

}  // namespace

void UnpackFile(const std::string& path) { UnpackFile(path, output_target{}); }

void UnpackFile(const std::string& path, const output_target& to) {
  target = to;
  cur_file.name = path;
  UnpackArchive();
}

void UnpackStream(int /*fd*/, const std::string& name, const output_target& to) {
  // Not yet: streams of standard input.
  target = to;
  cur_file.name = name;
  ShowMessage(kUnpackFailed);
}

void TestArchive(const std::string& path) {
  // Not yet: decoding without an output.
  cur_file.name = path;
  ShowMessage(kUnpackFailed);
}

void UnpackArchive() {
  const std::string restored = RestoreName(cur_file);
  if (restored.empty()) return;
  in_file.Bind(cur_file.name);
  out_file.Bind(target.path.empty() ? OutputName(restored) : target.path);
  try {
    in_file.OpenRead();
    // An output name that leads to the archive itself would cut it to nothing.
    if (in_file.IsSameFile(out_file.path())) throw platform::FileError("the output is the archive");
    out_file.Create();
    ReadArchive();
    in_file.Close();
    out_file.Close();
  } catch (...) {
    in_file.CloseQuietly();
    out_file.CloseQuietly();
    ShowMessage(kUnpackFailed);
  }
}

void ReadArchive() {
  bool tree_built = false;
  try {
    ReadHeader();
    // A header no archive can have decodes into nothing worth keeping.
    CheckHeader();
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    tree_built = true;
    // Throws for a payload that does not match the header, a cut one too.
    DecodePayload();
    FreeTree(cur_file.root);
  } catch (...) {
    if (tree_built) FreeTree(cur_file.root);
    ShowMessage(kArchiveDamaged);
  }
}
