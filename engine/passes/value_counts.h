// value_counts.h - how often each byte value occurs in decoded values,
// counted in one pass over them
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace decoding {

// Occurrences of each byte value, signed: the counts of one walk may be
// taken back off those of another.
using value_counts = std::array<std::int64_t, 256>;

// Adds sign times the number of occurrences of each byte value in
// [p, p + n) (n under 2^32) to counts.
void CountValues(const std::uint8_t* p, std::size_t n, std::int64_t sign, value_counts& counts);

}  // namespace decoding
