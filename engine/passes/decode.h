// decode.h - the payload decoder and the checks of a payload against its header
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/error.h"
#include "engine/huffman/tree.h"
#include "platform/file.h"

// DamagedPayload and MismatchedPayload, which DecodePayload throws, are
// declared with engine::DataError in engine/error.h: the operations decide
// what each means for the output.

// The longest code an accepted archive can hold: the header's counts are at
// least 1 (0 only in the empty file's table, which has no payload) and sum
// to less than 2^31.
inline constexpr int kMaxCodeLength = LongestCodeFor(INT32_MAX);
static_assert(kMaxCodeLength == 44);

// What a caller may see of a decoding besides the output file: each piece of
// the output, in order, as it is placed (before it is written, on every way
// of writing), and the bytes that follow the payload as they are read.
// Either may be left empty.
struct decode_taps {
  std::function<void(const std::uint8_t*, std::size_t)> written;
  std::function<void(const std::uint8_t*, std::size_t)> surplus;
};

// Decodes the payload of in, positioned after the header, through the tree
// at cur_file.root into out: exactly cur_file.size bytes, as the
// bit-by-bit walk from the root gives them. The header's counts and the
// code lengths fix how many payload bytes that takes; exactly those are
// decoded, and whatever follows them is read to the end of in (a file
// or a stream) and ignored. The payload is read in chunks of up to 1 MiB,
// each in one read; the decoded bytes are written in order, in writes of up
// to 1 MiB, so a failure leaves a prefix of the whole output.
// Throws DamagedPayload (after writing what it decoded) when the payload is
// shorter than the header implies, MismatchedPayload when the decoded
// counts or the fill bits do not match the header, and the file layer's
// error when a read or a write fails. Uses up to engine::ThreadCount()
// threads, the one that writes among them (engine::PlanPipeline); in and
// out are read and written by one of them at a time, and the calling thread
// dispatches events meanwhile. Returns the number of bytes written. Pumps
// nine times per payload byte read. taps are called one at a time, in
// order: written by the placer, surplus on the calling thread.
std::int32_t DecodePayload(platform::File& in, platform::File& out, const decode_taps& taps = {});

// Chunks of the payload whose worker decoded none of the walks the true
// one turned out to be (more stayed apart than it had outputs for), so
// that the placer decoded them again from the true walk, since the program
// started.
std::uint64_t DecodeFallbackCount();
// Chunks of the payload that their worker decoded along several walks at
// once (the walks they may start on stayed apart), since the program
// started.
std::uint64_t DecodeApartCount();
// Payloads decoded in order, a chunk at a time along the true walk, by one
// worker beside a writer (the first chunk's walks stayed apart, one walk
// decodes its start quickly, the payload is short and the machine busy),
// since the program started.
std::uint64_t DecodeInOrderCount();
// For tests: the longest payload decoded in order where its first chunk's
// walks stay apart, however busy the machine (0: none; negative: the
// default, which asks how busy it is).
void SetInOrderPayloadMost(std::int64_t bytes);
