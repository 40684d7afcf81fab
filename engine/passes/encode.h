// encode.h - the second pass of packing: the payload, encoded on every core
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/huffman/bitpack.h"
#include "engine/passes/count.h"  // input_fingerprint
#include "platform/file.h"

// Writes to out, from its current position, the payload of the first size
// bytes of in: the codes of all bytes in turn, most significant bit first,
// the last byte filled up with 1 bits. The bytes are the same on any number
// of threads: chunks of the input are encoded on up to engine::ThreadCount()
// workers, each joined to the bits before it at its bit offset, and out
// always holds a prefix of the payload when the pass fails.
//
// in is read by offset from its start (its position is not used); both
// files are used by the workers while the calling thread dispatches
// events. A byte value without a code throws engine::DataError, an input
// shorter than size platform::FileError; out then holds a prefix of the
// payload. Returns the fingerprint of what it packed, in the count's form
// (CountedInput), for the caller to compare with the count's. Accounts one
// pump per input byte and nine per whole payload byte, once the payload is
// written. meanwhile, if given, is called on the calling thread between its
// dispatches while workers run, as engine::RunParallel calls it, until it
// returns false; where no worker is started (one chunk at most) it is not
// called at all.
//
// expected_bits, when not 0, is the payload's length as the counts give
// it, for a file that takes writes by offset to make ready for them
// (platform::File::ReadyWrites; other bits than expected are written too).
// Where that maps the file, each chunk is written at its place once it is
// placed, on every core, and on a failure the file is cut back to the
// payload's bytes before the first chunk not written (with what reached the
// file of that one); elsewhere the chunks are written in turn.
//
// content_hash, when given, is set on success to the XXH3-64 hash (seed 0)
// of the first size bytes of in, made from the very bytes packed: each
// chunk's share worked out by its worker as it packs them, the shares
// joined in order as the chunks are placed (chunk_hash.h), on any number
// of threads alike.
input_fingerprint EncodePayload(const code_table& codes, const platform::File& in, std::int32_t size,
                                platform::File& out, const std::function<bool()>& meanwhile = nullptr,
                                std::uint64_t expected_bits = 0, std::uint64_t* content_hash = nullptr);

// The threads EncodePayload takes for an input of size bytes, where its
// output is mapped or written in turn (its writer counted).
std::size_t EncodeThreads(std::int32_t size, bool mapped);
