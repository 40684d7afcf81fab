// decode_table.h - the decoding table of a tree and the walk over payload
// bytes through it, in memory
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/huffman/byte_order.h"
#include "engine/huffman/cells.h"

// How a table's payload is decoded, chosen per tree by what measured
// fastest here (DecodeTable::ChooseKernel): a byte map where every code is
// 8 bits long; the (position, byte) entries for a one-cell tree; the
// windows for every other tree (text in about three quarters of the
// entries' time, programs in about 60%: the entries' tables outgrow the
// core's caches, a window's table mostly stays in them).
enum class decode_kernel {
  automatic,  // for DecodeTable's constructor: the table chooses
  byte_map,   // every code 8 bits long: payload byte b is byte_value()[b]
  nodes,      // one (position, byte) entry a payload byte
  windows,    // one window of kWindowBits bits at a time, up to kWindowYield codes
};

// The window kernel: the next kWindowBits bits of the payload index an
// entry holding the codes that end inside them, up to kWindowYield of them:
//
//       byte   7      ...      2       1       0
//            +-------+-------+-------+-------+-------+
//            |  v6   |  ...  |  v1   | count | bits  |
//            +-------+-------+-------+-------+-------+
//
// bits is how many bits those codes take, count how many they are; an
// entry of 0 bits starts a code longer than a window, which is walked a bit
// at a time from the position in its byte 2, where the window's bits lead.
// The bits are in the low byte: the shift that takes them off the window
// is the step each next window waits for, and x86 shifts by the low byte
// of a register as it stands.
inline constexpr int kWindowBits = 14;
inline constexpr std::size_t kWindows = std::size_t{1} << kWindowBits;
inline constexpr std::size_t kWindowYield = 6;

// The most values one payload byte can yield: eight 1-bit codes.
inline constexpr std::size_t kMaxYield = 8;
// Room for the values of length payload bytes: every step stores a whole
// 8-byte word, up to 8 bytes past the last value.
constexpr std::size_t OutRoom(std::size_t length) { return kMaxYield * length + 8; }

// The decoding table. A walk position is a merged node of the tree (or the
// root cell of a one-cell tree), numbered in the order of a walk from the
// root, 0 being the root; a tree over at most 256 cells has at most 255
// merged nodes, so a position fits a byte. Inside the walks a position is
// kept multiplied by 256, so that position | payload byte is the index of
// its entry. Each entry says what the eight bits of the payload byte do from
// that position, in three arrays:
//
//   next[e]     1 byte   the position the eight bits end at
//   count[e]    1 byte   how many values they yield, 0 to 8
//   values[e]   8 bytes  those values in order, the first in the low byte:
//
//       byte   7        6       5       4       3       2       1       0
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//            | v8 or  |  v7   |  v6   |  v5   |  v4   |  v3   |  v2   |  v1   |
//            | count  |       |       |       |       |       |       |       |
//            +--------+-------+-------+-------+-------+-------+-------+-------+
//
// Eight values occur only where eight codes of 1 bit fit in the byte (the
// one-cell tree, or a tree whose shortest code has 1 bit). When no entry
// yields eight, byte 7 holds the count too (the count-in-word form), which
// saves a load per step. The shape follows from the walk: one step per
// payload byte needs every (position, byte) pair; 8 bytes hold the most a
// byte can yield and are stored with one unaligned store whatever the
// count; and next is kept apart in a table of single bytes, small enough to
// stay near the first-level cache, because it is the one value each step
// waits for.
class DecodeTable {
 public:
  // What runs tasks task(0) to task(tasks - 1) side by side, each once, and
  // returns when all have ended (engine::RunParallel, say).
  using runner = std::function<void(std::size_t tasks, const std::function<void(std::size_t)>& task)>;
  // The table of the tree at root; built in parts side by side with run,
  // where given and the tree is large enough to be worth it.
  explicit DecodeTable(const byte_jachejka* root, decode_kernel kernel = decode_kernel::automatic,
                       const runner& run = nullptr);
  const std::uint8_t* next() const { return next_.get(); }
  const std::uint8_t* count() const { return count_.get(); }
  const std::uint64_t* values() const { return values_.get(); }
  std::size_t entries() const { return entries_; }
  // The most values one entry yields: 1 to kMaxYield.
  std::size_t max_yield() const { return max_yield_; }
  bool count_in_word() const { return count_in_word_; }
  // True when every code is 8 bits long: the walk never leaves the root, and
  // payload byte b stands for byte_value()[b].
  bool byte_wise() const { return byte_wise_; }
  const std::uint8_t* byte_value() const { return byte_value_.data(); }
  // The code length of byte value s, 0 when s has no cell in the tree.
  int length(std::uint8_t s) const { return length_[s]; }
  // The greatest common divisor of all code lengths: every code boundary of
  // the payload lies at a multiple of it.
  int length_gcd() const { return gcd_; }

  decode_kernel kernel() const { return kernel_; }
  // The window entries (kWindows of them) of the window kernel, else empty.
  const std::uint64_t* windows() const { return windows_.get(); }
  // The tree a bit at a time, for the walks of the window kernel: child(n, bit)
  // of position n is kLeafChild | value at a leaf, else a position.
  static constexpr std::uint16_t kLeafChild = 0x100;
  const std::uint16_t* children() const { return children_.data(); }

  // The counters of a walk's uses (see Step): one per entry, then one per
  // value (values counted one by one), then one per window entry (used by
  // the window kernel only).
  std::size_t counters() const { return CountersFor(entries()); }
  // The same for a table of entries entries, whatever its kernel.
  static constexpr std::size_t CountersFor(std::size_t entries) { return entries + 256 + kWindows; }
  std::size_t value_counters() const { return entries(); }
  std::size_t window_counters() const { return entries() + 256; }
  // How often each value was decoded, from counters (counters() of them)
  // summed over walks, added to counts. Every counter is kept modulo 2^32,
  // and takings back (of entries a kernel counted as values or windows) may
  // leave some below zero, but each value's total is exact modulo 2^32.
  // That is enough for the checks: where the first size values decoded
  // have the header's counts, their codes take all the payload's bits but
  // the fill, so at most 7 more values are decoded and each total is under
  // 2^32; a total of 2^32 or more means more values past the size than that,
  // and so counts that differ from the header's however it is reduced.
  template <class Count>
  void AddCounts(const std::uint32_t* counters, std::array<Count, 256>& counts) const;
  // The same in parts: adds to sums (modulo 2^32, as the totals are kept)
  // what the counters [from, to) of the walks walks[0] to walks[n - 1]
  // say, so that the parts of the counters can be summed side by side, and
  // their sums added together as they come.
  void SumCounts(const std::uint32_t* const* walks, std::size_t n, std::size_t from, std::size_t to,
                 std::array<std::uint32_t, 256>& sums) const;

  // The position a walk from the root reaches over the bits of b from bit
  // first (0: the most significant) to the last.
  std::size_t WalkFrom(std::uint8_t b, int first) const;

 private:
  void Number(const byte_jachejka* root);
  std::size_t WalkBytes(std::size_t from, bool count_in_word);
  // The windows [first, last).
  void BuildWindows(std::size_t first, std::size_t last);
  decode_kernel ChooseKernel() const;

  std::vector<const byte_jachejka*> nodes_;
  std::unordered_map<const byte_jachejka*, std::uint8_t> index_;
  // The entries, left uninitialised until their walks fill them (their
  // pages are most of what building the table costs).
  std::size_t entries_ = 0;
  std::unique_ptr<std::uint8_t[]> next_;
  std::unique_ptr<std::uint8_t[]> count_;
  std::unique_ptr<std::uint64_t[]> values_;
  std::size_t max_yield_ = 0;
  bool count_in_word_ = false;
  bool byte_wise_ = false;
  std::array<std::uint8_t, 256> byte_value_{};
  std::array<int, 256> length_{};
  int gcd_ = 0;
  decode_kernel kernel_ = decode_kernel::nodes;
  std::unique_ptr<std::uint64_t[]> windows_;  // kWindows of them, or none
  std::vector<std::uint16_t> children_;
};

template <class Count>
void DecodeTable::AddCounts(const std::uint32_t* counters, std::array<Count, 256>& counts) const {
  std::array<std::uint32_t, 256> sums{};
  SumCounts(&counters, 1, 0, this->counters(), sums);
  for (std::size_t v = 0; v < 256; ++v) counts[v] += static_cast<Count>(sums[v]);
}

// The table's arrays as plain pointers: stores of decoded bytes may alias
// anything, and would make the compiler load them again at every step.
struct decode_tables {
  explicit decode_tables(const DecodeTable& table) : next(table.next()), count(table.count()), values(table.values()) {}
  const std::uint8_t* next;
  const std::uint8_t* count;
  const std::uint64_t* values;
};

// One step of a walk: from position at (times 256) over payload byte b,
// storing the values it yields at out (8 bytes are stored), advancing out
// past them, and counting the entry's use. The checks need how often each
// value was decoded; counting entries (one per payload byte, off the path
// each step waits for) costs less than counting values, and the values
// follow from the entries once at the end.
template <bool kCountInWord>
inline void Step(const decode_tables& t, std::size_t& at, std::uint8_t b, std::uint8_t*& out, std::uint32_t* uses) {
  const std::size_t entry = at | b;
  ++uses[entry];
  at = std::size_t{t.next[entry]} << 8;
  const std::uint64_t values = t.values[entry];
  byte_order::StoreNative64(out, values);
  out += kCountInWord ? values >> 56 : t.count[entry];
}

// Decodes length payload bytes from walk position *position (times 256),
// storing the values at out (OutRoom(length) bytes) and counting the
// entries used in uses; returns how many values.
template <bool kCountInWord>
std::size_t DecodeBytes(const decode_tables& t, const std::uint8_t* in, std::size_t length, std::size_t* position,
                        std::uint8_t* out, std::uint32_t* uses) {
  std::size_t at = *position;
  std::uint8_t* end = out;
  for (std::size_t i = 0; i < length; ++i) Step<kCountInWord>(t, at, in[i], end, uses);
  *position = at;
  return static_cast<std::size_t>(end - out);
}

