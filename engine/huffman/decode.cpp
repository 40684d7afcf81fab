// decode.cpp - table-driven decoding of the payload, one payload byte a step
#include "engine/huffman/decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/archive/format.h"
#include "engine/huffman/cells.h"
#include "platform/toolkit.h"

void ClearBuffer(out_buffer& buffer) {
  buffer.fill = 0;
  buffer.total = 0;
}

void PutByte(out_buffer& buffer, std::uint8_t value) {
  if (buffer.total >= cur_file.size) return;
  buffer.data[static_cast<std::size_t>(buffer.fill)] = value;
  ++buffer.fill;
  ++buffer.total;
  if (buffer.fill == kOutBlockSize) {
    out_file.Write(buffer.data.data(), kOutBlockSize);
    buffer.fill = 0;
  }
}

void FlushBuffer(out_buffer& buffer) {
  if (buffer.fill != 0) out_file.Write(buffer.data.data(), buffer.fill);
}

namespace {

constexpr std::int32_t kInBlockSize = 4096;

// The walk positions are the merged nodes (or the root cell of a one-cell
// tree), numbered in the order of a walk from the root, at most 255 of them.
// For each position and payload byte value the tables hold what the eight
// bits do from there: the byte values they reach, in order (up to 8, the
// first in the low byte), how many, and the position they end at. The next
// position is kept apart in a table of single bytes, small enough to stay
// in the first-level cache, because it is the one value each step waits for.
class DecodeTable {
 public:
  explicit DecodeTable(byte_jachejka* root) {
    Number(root);
    const std::size_t entries = nodes_.size() * 256;
    next_.resize(entries);
    count_.resize(entries);
    symbols_.resize(entries);
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
      for (int value = 0; value < 256; ++value) Walk(at, value);
    }
  }
  const std::uint8_t* next() const { return next_.data(); }
  const std::uint8_t* count() const { return count_.data(); }
  const std::uint64_t* symbols() const { return symbols_.data(); }

 private:
  void Number(byte_jachejka* root) {
    std::vector<byte_jachejka*> todo{root};
    while (!todo.empty()) {
      byte_jachejka* node = todo.back();
      todo.pop_back();
      index_.emplace(node, static_cast<std::uint8_t>(nodes_.size()));
      nodes_.push_back(node);
      if (IsLeaf(node)) continue;
      for (byte_jachejka* child : {node->right, node->left}) {
        if (!IsLeaf(child)) todo.push_back(child);
      }
    }
  }
  void Walk(std::size_t from, int value) {
    byte_jachejka* const root = nodes_[0];
    std::uint64_t symbols = 0;
    unsigned count = 0;
    byte_jachejka* at = nodes_[from];
    for (int bit = 7; bit >= 0; --bit) {
      // A one-cell tree: every bit reaches the root cell.
      if (!IsLeaf(at)) at = ((value >> bit) & 1) ? at->right : at->left;
      if (IsLeaf(at)) {
        symbols |= std::uint64_t{at->symbol} << (8 * count);
        ++count;
        at = root;
      }
    }
    const std::size_t entry = from * 256 + static_cast<std::size_t>(value);
    next_[entry] = index_.at(at);
    count_[entry] = static_cast<std::uint8_t>(count);
    symbols_[entry] = symbols;
  }

  std::vector<byte_jachejka*> nodes_;
  std::unordered_map<const byte_jachejka*, std::uint8_t> index_;
  std::vector<std::uint8_t> next_;
  std::vector<std::uint8_t> count_;
  std::vector<std::uint64_t> symbols_;
};

// Decodes length payload bytes from walk position *position, storing the
// byte values at out (8 bytes of room past the last one are needed); returns
// how many were stored. Every value is stored, however many.
inline std::size_t DecodeBytes(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                               std::size_t* position, std::uint8_t* out) {
  const std::uint8_t* const next = table.next();
  const std::uint8_t* const count = table.count();
  const std::uint64_t* const symbols = table.symbols();
  std::size_t at = *position << 8;
  std::uint8_t* const start = out;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t entry = at | in[i];
    at = std::size_t{next[entry]} << 8;
    std::memcpy(out, &symbols[entry], 8);
    out += count[entry];
  }
  *position = at >> 8;
  return static_cast<std::size_t>(out - start);
}

// The same as DecodeBytes over kStreams pieces of the input at once. Each
// step waits for the one before it, so a single walk leaves the core idle;
// here every piece after the first is walked from the root, a guess, into
// its own part of scratch while the first is walked from the true position.
// Then each piece is put right in turn: from the true position at its start,
// the bytes are walked again until the true walk and the guessed one stand
// on the same node at the same byte border. From there on the two are one
// walk and the guessed output is the true one. A piece where they never meet
// is decoded entirely by the second walk. The result is the one walk's.
// Two walks measured fastest here: more of them wait on the cache instead.
template <int kStreams>
class SplitDecoder {
 public:
  static constexpr std::size_t kScratch = 8 * kInBlockSize / kStreams + 8 * kInBlockSize % kStreams + 16;

  std::size_t Decode(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                     std::size_t* position, std::uint8_t* out) {
    const std::size_t piece = length / kStreams;
    if (piece < 16) return DecodeBytes(table, in, length, position, out);
    const std::uint8_t* const next = table.next();
    const std::uint8_t* const count = table.count();
    const std::uint64_t* const symbols = table.symbols();

    const std::uint8_t* from[kStreams];
    std::size_t at[kStreams];
    std::uint8_t* to[kStreams];
    for (int s = 0; s < kStreams; ++s) {
      from[s] = in + s * piece;
      at[s] = 0;
      to[s] = s == 0 ? out : scratch_[s].data();
    }
    at[0] = *position << 8;
    Interleave(table, from, at, to, piece);
    // The last piece also takes the bytes that do not divide evenly.
    std::size_t last_position = at[kStreams - 1] >> 8;
    const std::size_t tail = length - kStreams * piece;
    to[kStreams - 1] += DecodeBytes(table, in + kStreams * piece, tail, &last_position, to[kStreams - 1]);
    at[kStreams - 1] = last_position << 8;

    std::uint8_t* end = to[0];
    std::size_t truth = at[0];
    for (int s = 1; s < kStreams; ++s) {
      const std::size_t size = s == kStreams - 1 ? piece + tail : piece;
      std::size_t guess = 0;
      std::size_t skipped = 0;
      std::size_t j = 0;
      for (; j < size && truth != guess; ++j) {
        const std::size_t entry = truth | from[s][j];
        truth = std::size_t{next[entry]} << 8;
        std::memcpy(end, &symbols[entry], 8);
        end += count[entry];
        const std::size_t guessed = guess | from[s][j];
        guess = std::size_t{next[guessed]} << 8;
        skipped += count[guessed];
      }
      if (truth == guess) {
        const std::size_t kept = static_cast<std::size_t>(to[s] - scratch_[s].data()) - skipped;
        std::memcpy(end, scratch_[s].data() + skipped, kept);
        end += kept;
        truth = at[s];
      }
    }
    *position = truth >> 8;
    return static_cast<std::size_t>(end - out);
  }

 private:
  // The walks of all pieces, step by step; scalar copies keep them in
  // registers.
  static void Interleave(const DecodeTable& table, const std::uint8_t* const* from, std::size_t* at,
                         std::uint8_t** to, std::size_t steps) {
    const std::uint8_t* const next = table.next();
    const std::uint8_t* const count = table.count();
    const std::uint64_t* const symbols = table.symbols();
    static_assert(kStreams == 2);
    {
      const std::uint8_t *f0 = from[0], *f1 = from[1];
      std::size_t a0 = at[0], a1 = at[1];
      std::uint8_t *t0 = to[0], *t1 = to[1];
      for (std::size_t i = 0; i < steps; ++i) {
        const std::size_t e0 = a0 | f0[i];
        const std::size_t e1 = a1 | f1[i];
        a0 = std::size_t{next[e0]} << 8;
        a1 = std::size_t{next[e1]} << 8;
        const std::uint64_t s0 = symbols[e0], s1 = symbols[e1];
        std::memcpy(t0, &s0, 8);
        t0 += count[e0];
        std::memcpy(t1, &s1, 8);
        t1 += count[e1];
      }
      at[0] = a0, at[1] = a1, to[0] = t0, to[1] = t1;
    }
  }

  std::array<std::array<std::uint8_t, kScratch>, kStreams> scratch_;
};

}  // namespace

std::int32_t DecodePayload() {
  const std::int64_t payload = PayloadSize(cur_file);
  const DecodeTable table(cur_file.root);

  // One input block yields at most 8 bytes per payload byte. They are
  // decoded after the bytes of earlier blocks still waiting, and every
  // whole 4096-byte output block is written before the next read.
  constexpr std::size_t kMostPerBlock = 8 * kInBlockSize;
  std::vector<std::uint8_t> out(kOutBlockSize + kMostPerBlock + 8);
  std::size_t fill = 0;
  std::int64_t remaining = std::max<std::int32_t>(cur_file.size, 0);
  std::int32_t total = 0;
  std::size_t position = 0;
  auto decoder = std::make_unique<SplitDecoder<2>>();

  alignas(64) std::array<std::uint8_t, kInBlockSize> in;
  for (std::int64_t offset = 0; offset < payload; offset += kInBlockSize) {
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kInBlockSize, payload - offset));
    in_file.Read(in.data(), length);
    Application.ProcessMessages(9 * static_cast<std::uint64_t>(length));
    if (remaining == 0) continue;  // surplus payload: read, but nothing more is accepted
    std::size_t got = decoder->Decode(table, in.data(), static_cast<std::size_t>(length), &position, out.data() + fill);
    // Bytes past the size are dropped.
    if (static_cast<std::int64_t>(got) > remaining) got = static_cast<std::size_t>(remaining);
    remaining -= static_cast<std::int64_t>(got);
    total += static_cast<std::int32_t>(got);
    fill += got;
    std::size_t done = 0;
    for (; fill - done >= kOutBlockSize; done += kOutBlockSize) out_file.Write(out.data() + done, kOutBlockSize);
    if (done != 0) {
      std::memmove(out.data(), out.data() + done, fill - done);
      fill -= done;
    }
  }
  if (fill != 0) out_file.Write(out.data(), static_cast<std::int32_t>(fill));
  return total;
}
