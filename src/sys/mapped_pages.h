// Sources mapped into memory, read-only: their pages given back as a pass
// leaves them behind, and the SIGBUS a mapping raises when another process
// cuts its file short (or its disk fails): touching a page past the new end
// would kill the tool. A watched mapping's faulting page and the rest of it
// are replaced by anonymous pages (zeros to read), the access is made again
// and succeeds, and the mapping is marked: its owner then reports a failed
// read.
#pragma once

#include <cstddef>
#include <cstdint>

// The handler knows this many mappings at once (files converted side by
// side, each pass one source); a mapping beyond them is not made: the file
// is read through calls instead.
inline constexpr int MOST_WATCHED_MAPPINGS = 64;

// Watches [begin, begin + length); the entry, or -1 when every entry is
// taken.
int watchMapping(const void* begin, std::size_t length);
// Before the mapping goes.
void unwatchMapping(int entry);
// Whether a page of the mapping has faulted since it was watched.
bool mappingFaulted(int entry);

// The system's page size, and an address rounded down to a page boundary.
std::uintptr_t pageSize();
std::uintptr_t pageDown(std::uintptr_t address);
// Gives back a mapping's pages from `released` to the page boundary at or
// below `through` (MADV_DONTNEED: they stay in the page cache), once that is
// a few MiB: each call shoots down the TLB of every CPU the process runs on.
// Returns where the pages given back now end.
std::uintptr_t releasePages(std::uintptr_t released, std::uintptr_t through);
