// Buffers that grow with the bytes that actually arrive: a first step, then doubling, never beyond
// a ceiling, and reserving exactly each step (a vector left to itself may reserve up to twice
// what is asked). A length a peer announces decides only the ceiling, never what is allocated up
// front.
#pragma once

#include <algorithm>
#include <cstddef>

#include "comm/zcp_frame.h"

namespace comm {

// Grows buffer to its next step: max(firstStep, twice its size), at most ceiling. The new bytes
// are zero. Call it only while the buffer is below the ceiling.
inline void GrowTowards(Bytes* buffer, size_t ceiling, size_t firstStep) {
    const size_t next = std::min(ceiling, std::max(firstStep, 2 * buffer->size()));
    buffer->reserve(next);
    buffer->resize(next);
}

}  // namespace comm
