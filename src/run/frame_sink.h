// Where the output pass's converted blocks go, the counterpart of
// frame_source: a long regular destination is mapped, its space reserved
// first, and each worker converts its block straight into the file's pages,
// several at once; anything else (a short file, a pipe, a device, an
// append-only descriptor, a file system without fallocate) takes the blocks
// in order, written by the finishing thread.
//
// Buffered writes to one file are serialized by the file system (one writer
// at a time per inode: workers writing at their blocks' offsets spin on that
// lock), and the copy from a block buffer into the file's pages costs as much
// as the filter; the mapping has neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

enum class SinkKind {
    inOrder,  // through the stream, block after block
    mapped,   // into a shared mapping of the reserved frames
};

struct FrameSink {
    SinkKind kind = SinkKind::inOrder;
    int fd = -1;
    off_t framesAt = 0;             // file offset of the first output frame
    std::size_t blockOutBytes = 0;  // output bytes of a whole block
    std::uint8_t* map = nullptr;    // the mapping, from a page boundary
    std::size_t mapLength = 0;
    std::uint8_t* frames = nullptr; // the first output frame, inside the mapping
    std::uint64_t reserved = 0;     // output bytes the mapping holds
    std::uintptr_t released = 0;    // the mapping's pages below this address are given back
    int watch = -1;                 // the mapping's entry with the SIGBUS handler (mapped_pages.h)
};

// After the header went out through `destination` (flushed). `outputBytes`
// is what the frames will take (-1 when nothing says: the blocks then go in
// order); `exact` when that is the source's real size, not only what a
// stream's header declares. A reservation of the real size that the file
// system refuses (a full disk, the file size limit) fails with its errno; a
// declared size may be wrong, so its refusal, like one the file system
// cannot make (no fallocate, no mapping), falls back to writing in order.
bool openFrameSink(std::FILE* destination, long long outputBytes, bool exact, std::size_t blockOutBytes,
                   FrameSink& sink, int& systemError);

// Where block k's `bytes` of output go: into the mapping when they fit, else
// `own` (the slot's buffer, or null for the caller to give one). A mapped
// sink's block that does not fit (the source ran past its size) is written
// at its offset with writeBlockAt.
std::uint8_t* blockOutput(FrameSink& sink, std::size_t k, std::size_t bytes, std::uint8_t* own);

// Writes `count` bytes of block k's output from `bytes` at its offset.
bool writeBlockAt(const FrameSink& sink, std::size_t k, const std::uint8_t* bytes, std::size_t count,
                  int& systemError);

// Block k is final, and every block before it: their mapped pages need not
// stay in this process (the file's pages keep them), so that memory stays
// flat whatever the length. They are given back a few MiB at a time: each
// call interrupts every CPU the process runs on.
void releaseThrough(FrameSink& sink, std::size_t k, std::size_t bytes);

// After the frames: the mapping goes, the file ends after the `outputBytes`
// written if it was reserved longer, and the stream stands after them for
// what follows. False with `systemError` on failure, EIO when a page of the
// mapping faulted (the file cut short meanwhile).
bool closeFrameSink(FrameSink& sink, std::FILE* destination, long long outputBytes, int& systemError);

// After a failure: the mapping goes, the file stays as it is.
void dropFrameSink(FrameSink& sink);
