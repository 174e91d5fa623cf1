// Where the output pass's converted blocks go, the counterpart of
// frame_source: a long regular destination has its space reserved first,
// and each worker writes its block at the block's offset, several at once;
// anything else (a short file, a pipe, a device, an append-only descriptor,
// a file system without fallocate) takes the blocks in order, written by the
// finishing thread.
//
// Written at offsets rather than through a shared mapping of the file: a
// mapping's pages are each faulted in and read (zeroed) before they are
// written, and the workers' faults wait on each other's page locks (a one-off
// run pays for it most); a write fills the file's pages without reading them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "fault.h"

enum class SinkKind {
    inOrder,     // through the stream, block after block
    positioned,  // each block written at its offset, into the reserved space
};

struct FrameSink {
    SinkKind kind = SinkKind::inOrder;
    int fd = -1;
    off_t framesAt = 0;             // file offset of the first output frame
    std::size_t blockOutBytes = 0;  // output bytes of a whole block
    std::uint64_t reserved = 0;     // output bytes reserved
};

// After the header went out through `destination` (flushed). `outputBytes`
// is what the frames will take (-1 when nothing says: the blocks then go in
// order); `exact` when that is the source's real size, not only what a
// stream's header declares. A reservation of the real size that the file
// system refuses (a full disk, the file size limit) fails with its errno; a
// declared size may be wrong, so its refusal, like one the file system
// cannot make (no fallocate), falls back to writing in order. Failures
// here are writeDestination's, with their errno.
Failure openFrameSink(std::FILE* destination, long long outputBytes, bool exact, std::size_t blockOutBytes,
                      FrameSink& sink);

// Writes `count` bytes of block k's output from `bytes` at its offset.
Failure writeBlockAt(const FrameSink& sink, std::size_t k, const std::uint8_t* bytes, std::size_t count);

// After the frames: the file ends after the `outputBytes` written if it was
// reserved longer, and the stream stands after them for what follows. EIO
// when the frames are no longer all there (the file cut short by another
// process meanwhile: shorter than they are, or a hole where frames were
// written before the cut).
Failure closeFrameSink(FrameSink& sink, std::FILE* destination, long long outputBytes);
