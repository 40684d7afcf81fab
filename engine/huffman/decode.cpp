// decode.cpp - table-driven decoding of the payload, one payload byte a step
#include "engine/huffman/decode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/archive/format.h"
#include "engine/huffman/bytemap.h"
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
// near the first-level cache, because it is the one value each step waits
// for. When no entry yields more than 7 values, the count is also kept in the
// top byte of the values' word, which saves a load per step.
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
    count_in_word_ = *std::max_element(count_.begin(), count_.end()) <= 7;
    // Every code 8 bits long: from the root each payload byte is one value.
    byte_wise_ = std::all_of(next_.begin(), next_.begin() + 256, [](std::uint8_t n) { return n == 0; }) &&
                 std::all_of(count_.begin(), count_.begin() + 256, [](std::uint8_t c) { return c == 1; });
    for (int value = 0; value < 256; ++value) byte_value_[value] = static_cast<std::uint8_t>(symbols_[value]);
    if (count_in_word_) {
      for (std::size_t e = 0; e < entries; ++e) symbols_[e] |= std::uint64_t{count_[e]} << 56;
    }
  }
  const std::uint8_t* next() const { return next_.data(); }
  const std::uint8_t* count() const { return count_.data(); }
  const std::uint64_t* symbols() const { return symbols_.data(); }
  bool count_in_word() const { return count_in_word_; }
  // True when every code is 8 bits long: the walk never leaves the root, and
  // payload byte b stands for byte_value()[b].
  bool byte_wise() const { return byte_wise_; }
  const std::uint8_t* byte_value() const { return byte_value_.data(); }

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
  bool count_in_word_ = false;
  bool byte_wise_ = false;
  std::array<std::uint8_t, 256> byte_value_{};
};

// The table's arrays as plain pointers: stores of decoded bytes may alias
// anything, and would make the compiler load them again at every step.
struct tables {
  explicit tables(const DecodeTable& table)
      : next(table.next()), count(table.count()), symbols(table.symbols()) {}
  const std::uint8_t* next;
  const std::uint8_t* count;
  const std::uint64_t* symbols;
};

// One step of a walk: from position at (times 256) over payload byte b,
// storing the values it yields at out (8 bytes are stored) and advancing
// out past them.
template <bool kCountInWord>
inline void Step(const tables& t, std::size_t& at, std::uint8_t b, std::uint8_t*& out) {
  const std::size_t entry = at | b;
  at = std::size_t{t.next[entry]} << 8;
  const std::uint64_t symbols = t.symbols[entry];
  std::memcpy(out, &symbols, 8);
  out += kCountInWord ? symbols >> 56 : t.count[entry];
}

// Decodes length payload bytes from walk position *position, storing the
// byte values at out (8 bytes of room past the last one are needed); returns
// how many were stored. Every value is stored, however many.
template <bool kCountInWord>
std::size_t DecodeBytes(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                        std::size_t* position, std::uint8_t* out) {
  const tables t(table);
  std::size_t at = *position << 8;
  std::uint8_t* end = out;
  for (std::size_t i = 0; i < length; ++i) Step<kCountInWord>(t, at, in[i], end);
  *position = at >> 8;
  return static_cast<std::size_t>(end - out);
}

// The same as DecodeBytes for a whole 4096-byte block, in four pieces at
// once. Each step waits for the one before it, so a single walk leaves the
// core idle most of the time; here every piece after the first is walked
// from the root, a guess, into its own scratch while the first is walked
// from the true position. Then each piece is put right in turn: from the
// true position at its start, its bytes are walked again until the true walk
// and the guessed one stand on the same node at the same byte border (for
// text, after a few bytes). From there on the two are one walk and the
// guessed output is the true one. Where they never meet, the second walk
// decodes the whole piece. The result is always the single walk's.
class SplitDecoder {
 public:
  static constexpr std::size_t kPiece = kInBlockSize / 4;

  template <bool kCountInWord>
  std::size_t Decode(const DecodeTable& table, const std::uint8_t* in, std::size_t length,
                     std::size_t* position, std::uint8_t* out) {
    if (table.byte_wise()) {
      MapBytes(table.byte_value(), in, length, out);
      return length;
    }
    if (length != kInBlockSize) return DecodeBytes<kCountInWord>(table, in, length, position, out);
    const tables t(table);
    // The four walks, as plain locals so that they stay in registers.
    std::size_t a0 = *position << 8, a1 = 0, a2 = 0, a3 = 0;
    std::uint8_t *t0 = out, *t1 = scratch_[1].data(), *t2 = scratch_[2].data(), *t3 = scratch_[3].data();
    for (std::size_t i = 0; i < kPiece; ++i) {
      Step<kCountInWord>(t, a0, in[i], t0);
      Step<kCountInWord>(t, a1, in[i + kPiece], t1);
      Step<kCountInWord>(t, a2, in[i + 2 * kPiece], t2);
      Step<kCountInWord>(t, a3, in[i + 3 * kPiece], t3);
    }
    const std::size_t guessed_at[4] = {a0, a1, a2, a3};
    const std::uint8_t* const guessed_end[4] = {t0, t1, t2, t3};

    std::uint8_t* end = t0;
    std::size_t truth = a0;
    for (std::size_t w = 1; w < 4; ++w) {
      const std::uint8_t* const piece = in + w * kPiece;
      // Walk both again from the start of the piece until they meet.
      std::size_t again = 0;
      std::size_t skipped = 0;
      for (std::size_t j = 0; j < kPiece && truth != again; ++j) {
        Step<false>(t, truth, piece[j], end);
        const std::size_t entry = again | piece[j];
        again = std::size_t{t.next[entry]} << 8;
        skipped += t.count[entry];
      }
      if (truth == again) {
        const std::size_t kept = static_cast<std::size_t>(guessed_end[w] - scratch_[w].data()) - skipped;
        std::memcpy(end, scratch_[w].data() + skipped, kept);
        end += kept;
        truth = guessed_at[w];
      }
    }
    *position = truth >> 8;
    return static_cast<std::size_t>(end - out);
  }

 private:
  std::array<std::array<std::uint8_t, 8 * kPiece + 8>, 4> scratch_;  // [0] unused
};

// The payload loop of DecodePayload.
template <bool kCountInWord>
std::int32_t DecodeBlocks(const DecodeTable& table, std::int64_t payload) {
  // One input block yields at most 8 bytes per payload byte. They are
  // decoded after the bytes of earlier blocks still waiting, and every
  // whole 4096-byte output block is written before the next read.
  std::vector<std::uint8_t> out(kOutBlockSize + 8 * kInBlockSize + 8);
  std::size_t fill = 0;
  std::int64_t remaining = std::max<std::int32_t>(cur_file.size, 0);
  std::int32_t total = 0;
  std::size_t position = 0;
  auto decoder = std::make_unique<SplitDecoder>();

  alignas(64) std::array<std::uint8_t, kInBlockSize> in;
  for (std::int64_t offset = 0; offset < payload; offset += kInBlockSize) {
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kInBlockSize, payload - offset));
    in_file.Read(in.data(), length);
    Application.ProcessMessages(9 * static_cast<std::uint64_t>(length));
    if (remaining == 0) continue;  // surplus payload: read, but nothing more is accepted
    std::size_t got = decoder->Decode<kCountInWord>(table, in.data(), static_cast<std::size_t>(length),
                                                     &position, out.data() + fill);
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

}  // namespace

std::int32_t DecodePayload() {
  const std::int64_t payload = PayloadSize(cur_file);
  const DecodeTable table(cur_file.root);
  return table.count_in_word() ? DecodeBlocks<true>(table, payload) : DecodeBlocks<false>(table, payload);
}
