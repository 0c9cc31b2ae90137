// The kernel's id of the calling thread: what locks record as their holder and what traces show.
#pragma once

#include <cstdint>

namespace platform {

uint32_t CurrentThreadId();

}  // namespace platform
