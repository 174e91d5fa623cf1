// The block pipeline: worker threads read and filter blocks of frames at
// once, each into a slot of its own, and take the blocks in order (rejoin
// and measure them), one thread at a time; a finishing thread, when asked
// for, then handles them in order too (writes them). A slot is reused once its
// block is done with, so a fixed number of blocks is in flight whatever the
// length of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "fault.h"
#include "run/frame_source.h"

struct PipelineShape {
    std::size_t blockFrames;  // frames per block (the source's frame size sets the bytes)
    unsigned workers;         // 0: the calling thread does everything
    std::size_t slots;        // blocks in flight, at least workers + 1
    // The output pass writes a regular destination at offsets into space
    // reserved first; false: in order, as it writes one whose space cannot
    // be reserved.
    bool atOffsets = true;
};

struct BlockView {
    std::size_t index;        // k: the block's place in the input
    std::size_t slot;         // which slot holds it (for per-slot state)
    const std::uint8_t* frames;  // the block; the source's prefix bytes before it
    long bytes;               // may end in a partial frame (the last block)
};

// Called on a worker thread for each block with frames.
using BlockWorker = std::function<void(const BlockView&)>;
// Called for each block in order; a fault stops the run.
using BlockTaker = std::function<Fault(const BlockView&)>;

struct PipelineResult {
    Fault fault;
    int systemError;
    long long consumed;  // bytes of the blocks taken
};

// `take` runs on one thread at a time, in block order: with workers, on the
// one that filled the next block to take; alone, on the calling thread.
// `finish`, when given, runs after it on a thread of its own, still in
// order, before the block's slot is reused.
PipelineResult runPipeline(FrameSource& source, const PipelineShape& shape, const BlockWorker& work,
                           const BlockTaker& take, const BlockTaker* finish = nullptr);

// The slots runPipeline uses for this shape (BlockView::slot is below it).
std::size_t slotCount(const PipelineShape& shape);

// Runs `task` on a thread kept for the process's life (started when none is
// free). The caller waits for the task's end itself.
void runOnPoolThread(std::function<void()> task);

// CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();
