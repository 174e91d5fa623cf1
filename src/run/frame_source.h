// Where the frames come from: "block k, with the bytes before it". A regular
// file is mapped and its blocks are filtered where they lie in the page
// cache, so that blocks can be read at once by several threads in any order
// without a copy; past what the mapping holds (a file grown since, or one
// that could not be mapped) it is read at offsets (pread). Anything else (a
// pipe) is read from the source stream, one block after another, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "fault.h"

// A regular file mapped read-only from its start, as long as it was when
// opened. Should another process cut the file short meanwhile (or its disk
// fail), touching a page past the end would kill the tool with SIGBUS: the
// tool's handler puts zero pages there instead and marks the mapping as
// faulted, and its blocks are refused from then on as a failed read.
struct SourceMapping {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    int entry = -1;                 // its place among the mappings the handler knows
    std::uintptr_t released = 0;    // pages given back up to here

    SourceMapping() = default;
    SourceMapping(SourceMapping&& other) noexcept;
    SourceMapping& operator=(SourceMapping&& other) noexcept;
    ~SourceMapping();
};

// Frames decoded in order (a FLAC decoder): at most `frames` frames into
// `into`, fewer only at the end; -1 on failure (the decoder keeps why).
using FramesFrom = std::function<long long(std::uint8_t* into, std::size_t frames)>;

struct FrameSource {
    std::FILE* stream;
    int fd;                  // regular file: mapped or read at offsets; -1: a stream
    long long start;         // file offset of the first frame (regular file)
    long long limit;         // frame bytes at most (a whole number of frames)
    std::size_t frameBytes;  // 4 (16-bit stereo) or 6 (24-bit)
    std::size_t blockBytes;
    std::size_t prefixBytes;
    std::vector<std::uint8_t> tail;  // a stream's last prefixBytes read
    long long streamed;              // bytes read from a stream so far
    SourceMapping mapping;
    const FramesFrom* decoded = nullptr;  // read from it, in order, as a stream's blocks are
};

// `limit` is rounded down to whole frames: a partial frame inside a declared
// data size is carried over with what follows the frames.
FrameSource openFrameSource(std::FILE* stream, long long start, long long limit, std::size_t frameBytes,
                            std::size_t blockFrames, std::size_t prefixFrames);
// Blocks decoded by `decoded` (which must outlive the source), read in
// order with their prefix kept as a stream's.
FrameSource decodedFrameSource(const FramesFrom& decoded, std::size_t frameBytes, std::size_t blockFrames,
                               std::size_t prefixFrames);
// Whether blocks may be read in any order and from several threads at once.
inline bool readsAtOffsets(const FrameSource& s) {
    return s.fd >= 0;
}

// The frame bytes a regular file holds from the first frame, as its size
// says now (at most the limit); -1 for a stream.
long long sizedFrameBytes(const FrameSource& s);

// Block k, with the prefixBytes before it (for k > 0): `frames` is left
// where it lies in the mapping, or else it is read into `buffer` (which has
// prefixBytes before it) and `frames` is `buffer`. Returns the bytes of the
// block: fewer than blockBytes only for the last block (they may end in a
// partial frame at the end of the input), -1 on a read error with
// `systemError` set. A stream's blocks must be read in order.
long readBlock(FrameSource& s, std::size_t k, std::uint8_t* buffer, const std::uint8_t*& frames, int& systemError);

// False once a mapped source's pages have faulted (the file cut short):
// every block from then on is refused with `systemError` set (EIO).
bool sourceIntact(const FrameSource& s, int& systemError);
// At the end of a pass: intact, and the file still as long as its mapping
// (cut within a page, it reads as zeros to the page's end without a fault).
bool sourceKept(const FrameSource& s, int& systemError);

// Gives back the mapping's pages before block k's end that no block after
// it reads, a few megabytes at a time, so that the tool's resident memory
// stays bounded whatever the file's length. The pages stay in the page
// cache; a late read of them faults them in again.
void releaseFramesThrough(FrameSource& s, std::size_t k);

// Leaves the source stream just after the `consumed` frame bytes, for the
// copy of whatever follows them (a failure is readSource's).
Failure finishFrames(FrameSource& s, long long consumed);
