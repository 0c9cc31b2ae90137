#include "platform/heap.h"

#include <malloc.h>

namespace platform {

namespace {

// The C library's own starting value, kept fixed.
constexpr int kLargeBlockBytes = 128 * 1024;

}  // namespace

void KeepLargeBlocksInTheirOwnMappings() { mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

void ReleaseFreeHeapPages() { malloc_trim(0); }

}  // namespace platform
