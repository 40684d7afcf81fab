// memory.h - giving the pages of a buffer back to the system
#pragma once

#include <cstddef>

namespace platform {

// Gives the whole pages of [p, p + n) back to the system at once; the
// buffer stays usable, its bytes there reading as zero. Several threads may
// give back parts of one process's memory side by side, where freeing each
// buffer takes turns with the others.
void ReleasePages(void* p, std::size_t n) noexcept;

}  // namespace platform
