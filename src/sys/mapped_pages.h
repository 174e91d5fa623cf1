// Files mapped into memory, and the SIGBUS a mapping raises when another
// process cuts its file short (or its disk fails): touching a page past the
// new end would kill the tool. A watched mapping's faulting page and the
// rest of it are replaced by anonymous pages (zeros to read, memory to write
// into that reaches no file), the access is made again and succeeds, and
// the mapping is marked: its owner then reports a failed read or write.
#pragma once

#include <cstddef>
#include <cstdint>

// The handler knows this many mappings at once (files converted side by
// side, each pass one source and at most one destination); a mapping beyond
// them is not made: the file is read or written through calls instead.
inline constexpr int MOST_WATCHED_MAPPINGS = 64;

// Watches [begin, begin + length), writable or read-only; the entry, or -1
// when every entry is taken.
int watchMapping(const void* begin, std::size_t length, bool writable);
// Before the mapping goes.
void unwatchMapping(int entry);
// Whether a page of the mapping has faulted since it was watched.
bool mappingFaulted(int entry);
