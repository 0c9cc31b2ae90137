// The kernel's ids of the calling thread and process: what locks record as their holder and what
// traces show. Both are cached, since locks ask for them on every acquisition.
#pragma once

#include <cstdint>

namespace platform {

uint32_t CurrentThreadId();
// The process id, cached like the thread id and renewed after a fork.
uint32_t CurrentProcessId();

}  // namespace platform
