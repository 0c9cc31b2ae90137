// How the process's heap gives memory back to the system. A long-running server that takes a
// burst of memory (a large download, many sessions) must return it once the burst is over, or its
// resident size only ever grows.
#pragma once

namespace platform {

// Blocks of 128 KiB and more get mappings of their own, returned to the system when freed. By
// default the C library raises that threshold each time such a block is freed (up to 32 MiB), and
// the larger blocks then come from the per-thread heaps, which keep them: with dozens of worker
// threads each holding the peak of its own, the process only grows. Call once at start, before
// any thread exists.
void KeepLargeBlocksInTheirOwnMappings();

// Hands the free pages of every heap back to the system, after a burst of small blocks was freed.
void ReleaseFreeHeapPages();

}  // namespace platform
