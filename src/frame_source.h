// Where the frames come from: "block k, with the bytes before it". A regular
// file is read at offsets (pread), so that blocks can be read at once by
// several threads in any order; anything else (a pipe) is read from the
// source stream, one block after another, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct FrameSource {
    std::FILE* stream;
    int fd;                  // regular file: read at offsets; -1: a stream
    long long start;         // file offset of the first frame (regular file)
    long long limit;         // frame bytes at most (a whole number of frames)
    std::size_t frameBytes;  // 4 (16-bit stereo) or 6 (24-bit)
    std::size_t blockBytes;
    std::size_t prefixBytes;
    std::vector<std::uint8_t> tail;  // a stream's last prefixBytes read
    long long streamed;              // bytes read from a stream so far
};

// `limit` is rounded down to whole frames: a partial frame inside a declared
// data size is carried over with what follows the frames.
FrameSource openFrameSource(std::FILE* stream, long long start, long long limit, std::size_t frameBytes,
                            std::size_t blockFrames, std::size_t prefixFrames);
// Whether blocks may be read in any order and from several threads at once.
inline bool readsAtOffsets(const FrameSource& s) {
    return s.fd >= 0;
}

// The frame bytes a regular file holds from the first frame, as its size
// says now (at most the limit); -1 for a stream.
long long sizedFrameBytes(const FrameSource& s);

// Reads block k into `block`, and the prefixBytes before it into the bytes
// before `block` (for k > 0). Returns the bytes of the block read: fewer than
// blockBytes only for the last block (they may end in a partial frame at the
// end of the input), -1 on a read error with `systemError` set. A stream's
// blocks must be read in order.
long readBlock(FrameSource& s, std::size_t k, std::uint8_t* block, int& systemError);

// Leaves the source stream just after the `consumed` frame bytes, for the
// copy of whatever follows them.
bool finishFrames(FrameSource& s, long long consumed, int& systemError);
