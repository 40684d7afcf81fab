// decode.cpp - table-driven decoding of the payload, one payload byte a step
#include "engine/huffman/decode.h"

#include <algorithm>
#include <cstring>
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

// What eight bits do from one walk position: the byte values they reach, in
// order, and the position they end at.
struct step {
  std::uint64_t symbols;  // up to 8 byte values, the first in the low byte
  std::uint8_t count;     // how many of them
  std::uint8_t next;      // index of the position after the eighth bit
};

// The walk positions are the merged nodes (or the root cell of a one-cell
// tree), numbered in the order of a walk from the root.
class DecodeTable {
 public:
  explicit DecodeTable(byte_jachejka* root) {
    Number(root);
    steps_.resize(nodes_.size() * 256);
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
      for (int value = 0; value < 256; ++value) steps_[at * 256 + value] = Walk(nodes_[at], value);
    }
  }
  const step* steps() const { return steps_.data(); }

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
  std::uint8_t IndexOf(const byte_jachejka* node) const { return index_.at(node); }
  step Walk(byte_jachejka* from, int value) const {
    byte_jachejka* const root = nodes_[0];
    step s{0, 0, 0};
    byte_jachejka* at = from;
    for (int bit = 7; bit >= 0; --bit) {
      // A one-cell tree: every bit reaches the root cell.
      if (!IsLeaf(at)) at = ((value >> bit) & 1) ? at->right : at->left;
      if (IsLeaf(at)) {
        s.symbols |= std::uint64_t{at->symbol} << (8 * s.count);
        ++s.count;
        at = root;
      }
    }
    s.next = IndexOf(at);
    return s;
  }

  std::vector<byte_jachejka*> nodes_;
  std::unordered_map<const byte_jachejka*, std::uint8_t> index_;
  std::vector<step> steps_;
};

}  // namespace

std::int32_t DecodePayload() {
  const std::int64_t payload = PayloadSize(cur_file);
  const DecodeTable table(cur_file.root);
  const step* const steps = table.steps();

  // The output block with room for the 8 bytes one step may store past it.
  alignas(64) std::array<std::uint8_t, kOutBlockSize + 16> out;
  std::int32_t fill = 0;
  std::int32_t total = 0;
  std::int32_t remaining = std::max<std::int32_t>(cur_file.size, 0);
  std::size_t position = 0;

  alignas(64) std::array<std::uint8_t, kInBlockSize> in;
  for (std::int64_t offset = 0; offset < payload; offset += kInBlockSize) {
    const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kInBlockSize, payload - offset));
    in_file.Read(in.data(), length);
    Application.ProcessMessages(9 * static_cast<std::uint64_t>(length));
    if (remaining == 0) continue;  // surplus payload: read, but nothing more is accepted
    for (std::int32_t i = 0; i < length; ++i) {
      const step& s = steps[position * 256 + in[static_cast<std::size_t>(i)]];
      position = s.next;
      std::memcpy(out.data() + fill, &s.symbols, 8);
      if (s.count >= remaining) [[unlikely]] {
        fill += remaining;
        total += remaining;
        remaining = 0;
        if (fill >= kOutBlockSize) {
          out_file.Write(out.data(), kOutBlockSize);
          fill -= kOutBlockSize;
          std::memmove(out.data(), out.data() + kOutBlockSize, static_cast<std::size_t>(fill));
        }
        break;
      }
      fill += s.count;
      total += s.count;
      remaining -= s.count;
      if (fill >= kOutBlockSize) {
        out_file.Write(out.data(), kOutBlockSize);
        fill -= kOutBlockSize;
        std::memcpy(out.data(), out.data() + kOutBlockSize, 8);
      }
    }
  }
  if (fill != 0) out_file.Write(out.data(), fill);
  return total;
}
