#include "run/passes.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run/block_spans.h"
#include "run/frame_sink.h"
#include "fast/rejoin.h"
#include "run/loudness.h"

namespace {

// Each pass takes the CPUs less SPARE_CPUS, up to MOST_WORKERS, and up to
// WORKERS_PER_COST per unit of the design's arithmetic per frame. More do
// not help: the classic design's passes are bound by copying through memory,
// which more threads do not make faster, the precise design's arithmetic
// keeps about twice as many busy, and on a shared virtual machine each
// further thread is one more that the host may stall while the others wait
// for the block it holds (bench/ compares the settings). On one CPU the
// calling thread does the work itself.
constexpr unsigned SPARE_CPUS = 2;
constexpr unsigned MOST_WORKERS = 8;
constexpr unsigned WORKERS_PER_COST = 4;
// Blocks in flight (their memory) for a file converted alone. Blocks are
// taken in order, so a worker held up holds up the rest once the others
// have filled every slot beyond its block: slots well beyond the workers let
// them go on meanwhile. Beside other files, whose pipelines go on, a file
// takes SPARE_SLOTS beyond one per worker.
constexpr std::size_t SLOTS_IN_FLIGHT = 14;
constexpr std::size_t SPARE_SLOTS = 2;
static_assert(MOST_WORKERS + SPARE_SLOTS <= SLOTS_IN_FLIGHT);

std::size_t slotsFor(unsigned workers, bool alone) {
    return alone ? SLOTS_IN_FLIGHT : workers + SPARE_SLOTS;
}
constexpr std::size_t WARM_UPS_PER_BLOCK = 4;
constexpr std::size_t BLOCK_FRAMES_STEP = 1 << 14;

// The guess of every block but the first is warmed up over the frames before
// it; they lie in the block before, which is never shorter.
template <class Design>
std::size_t prefixFrames(const Design& design, const PipelineShape& shape) {
    std::size_t frames = warmUpFrames(design);
    return frames < shape.blockFrames ? frames : shape.blockFrames;
}

// Per slot: the filter's work on the block it holds, and its output.
template <class Design>
struct SlotWork {
    BlockWork<Design> work;
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t outputBytes = 0;
    bool produced = false;  // its output made (by a worker) for the block it holds
    int writeError = 0;     // errno of writing it at its offset
    // Against spans: whether the block was filtered (not past the last
    // span), the peaks of its frames outside them, and the maxima of its
    // scaled frames outside them per SCALED_BATCH (block_spans.h).
    bool filtered = true;
    Peaks outsidePeaks{};
    std::vector<OutputMaxima> batches;
};

// A slot's own output buffer: the converted frames, and a partial source
// frame carried after them.
template <class Design>
std::uint8_t* ownOutput(SlotWork<Design>& s, const PipelineShape& shape, const SampleWord& word) {
    if (s.output == nullptr)
        s.output.reset(new std::uint8_t[shape.blockFrames * 2 * std::size_t(word.outBytes) + 2 * std::size_t(word.inBytes)]);
    return s.output.get();
}

template <class Design>
std::vector<SlotWork<Design>> slotWork(const Design& design, const PipelineShape& shape, std::size_t prefix,
                                       double gain, const SampleWord& word, bool writing) {
    std::vector<SlotWork<Design>> slots(slotCount(shape));
    for (SlotWork<Design>& s : slots) {
        s.work.design = &design;
        s.work.gain = gain;
        s.work.word = word;
        reserveWork(s.work, shape.blockFrames);
        if (writing)
            ownOutput(s, shape, word);
        s.work.out = s.output.get();
        s.work.prefix = prefix;
        s.batches.resize(shape.blockFrames / SCALED_BATCH + 1);
    }
    return slots;
}

// A worker's part: the block from the true start (the first) or a guess.
// `chain`: the true state entering the block when it is known already (the
// calling thread filtering alone, the block before taken): no warm-up then.
// `starts`: the true states where the block's chains start, when a pass
// before kept them (trueStartsOf).
// `initial`: the state entering the first frame, where history came before
// it (a sheet's previous FILE).
template <class Design>
void filterBlock(const Design& design, SlotWork<Design>& slot, const BlockView& block, std::size_t blockFrames,
                 const FilterState<Design>* chain = nullptr, const std::vector<FilterState<Design>>* starts = nullptr,
                 const FilterState<Design>* initial = nullptr) {
    BlockWork<Design>& w = slot.work;
    w.in = block.frames;
    w.frames = std::size_t(block.bytes) / (2 * std::size_t(w.word.inBytes));
    w.firstFrame = std::uint64_t(block.index) * blockFrames;
    FilterState<Design> first = initial != nullptr ? *initial : FilterState<Design>{};
    if (block.index == 0) {
        startIfNeeded(design, first, block.frames, w.word.inBytes);
        chain = &first;
    }
    filterFromGuess(w, chain, starts != nullptr ? starts->data() : nullptr, starts != nullptr ? starts->size() : 0);
}

// Against spans, a block past the last one is not filtered (the state is
// never used again): only placed, for what is written of it.
template <class Design>
bool filterAgainst(const Design& design, SlotWork<Design>& slot, const BlockView& block, std::size_t blockFrames,
                   const PassSpans* spans, const FilterState<Design>& initial,
                   const FilterState<Design>* chain = nullptr,
                   const std::vector<FilterState<Design>>* starts = nullptr) {
    BlockWork<Design>& w = slot.work;
    const std::uint64_t first = std::uint64_t(block.index) * blockFrames;
    if (spans != nullptr && pastTheSpans(spans->spans, first)) {
        w.in = block.frames;
        w.frames = std::size_t(block.bytes) / (2 * std::size_t(w.word.inBytes));
        w.firstFrame = first;
        slot.filtered = false;
        return false;
    }
    filterBlock(design, slot, block, blockFrames, chain, starts, initial.started ? &initial : nullptr);
    slot.filtered = true;
    return true;
}

// The state entering the source's first frame: from the spans' history,
// filtered through first; else not started (the first frame starts it).
template <class Design>
FilterState<Design> stateBefore(const Design& design, const PassSpans* spans, int bytes) {
    FilterState<Design> state{};
    if (spans != nullptr && !spans->history.empty()) {
        Peaks unused{};
        measureFrames(design, state, spans->history.data(), spans->history.size() / (2 * std::size_t(bytes)), unused,
                      bytes);
    }
    return state;
}

// Where a warm-up is at least a sixteenth of a block (of the rates here,
// only the classic design's at 6367 S/sec, whose blocks are four warm-ups
// long), the measure pass keeps the true starts of the output pass's
// chains: there the output pass then runs no warm-ups (a third of its work)
// and four chains instead of two. At most four states per block are kept,
// a few hundred bytes against a block's megabytes.
constexpr std::size_t WEIGHING_WARM_UP = 16;

template <class Design>
bool warmUpsWeigh(const Design& design, const PipelineShape& shape) {
    return WEIGHING_WARM_UP * prefixFrames(design, shape) >= shape.blockFrames;
}

// Block b's kept starts, if any.
template <class Design>
const std::vector<FilterState<Design>>* trueStartsOf(const TrueStarts<Design>* starts, std::size_t b) {
    if (starts == nullptr || b >= starts->blocks.size() || starts->blocks[b].empty())
        return nullptr;
    return &starts->blocks[b];
}

template <class Design>
FrameSource frameSourceFor(RunFiles& files, const SampleData& data, const Design& design,
                           const PipelineShape& shape) {
    return openFrameSource(files.source, data.dataStart, data.frameLimit, 2 * std::size_t(sampleBytes(data)),
                           shape.blockFrames, prefixFrames(design, shape));
}

// A short file gets fewer workers: waking one costs about as much as
// filtering a few blocks of the classic design (on a shared virtual
// machine, more), so there is one per BLOCKS_PER_WORKER blocks of work (a
// block's frames and its warm-up, times the arithmetic per frame), though up
// to SMALL_WORKERS while there are blocks beyond the first to share; a file
// of one block gets none (threads would cost more than they save). The size
// only sizes the pipeline; the frames are still read to the end.
constexpr long long BLOCKS_PER_WORKER = 6;
constexpr long long SMALL_WORKERS = 3;

PipelineShape fitToSource(PipelineShape shape, const FrameSource& source, unsigned cost) {
    const long long bytes = sizedFrameBytes(source);
    if (bytes < 0)
        return shape;
    const long long blockBytes = (long long)source.blockBytes;
    long long blocks = (bytes + blockBytes - 1) / blockBytes;
    long long work = blocks * (blockBytes + (long long)source.prefixBytes) * cost;
    // Counted in blocks of the usual length: a low rate's longer blocks are
    // more work each.
    const long long usualBlock = (long long)(FRAME_BLOCK_FRAMES * source.frameBytes);
    long long wanted = (work + BLOCKS_PER_WORKER * usualBlock - 1) / (BLOCKS_PER_WORKER * usualBlock);
    long long few = blocks - 1 < SMALL_WORKERS ? blocks - 1 : SMALL_WORKERS;
    wanted = wanted > few ? wanted : few;
    wanted = wanted < blocks - 1 ? wanted : blocks - 1;
    if (wanted < (long long)shape.workers) {
        shape.workers = wanted > 0 ? unsigned(wanted) : 0;
        // No more slots than blocks (wanted is below the blocks).
        shape.slots = shape.workers == 0 ? 1 : std::min(shape.slots, std::size_t(blocks));
    }
    return shape;
}

} // namespace

PipelineShape passShape(unsigned cpus, bool alone) {
    if (cpus == 0)
        cpus = usableCpus();
    if (cpus == 1)
        return {FRAME_BLOCK_FRAMES, 0, 1};
    // The calling thread only waits; on a few CPUs the workers take them all.
    unsigned workers = cpus > 2 * SPARE_CPUS ? cpus - SPARE_CPUS : cpus;
    workers = workers < MOST_WORKERS ? workers : MOST_WORKERS;
    return {FRAME_BLOCK_FRAMES, workers, slotsFor(workers, alone)};
}

// A source of at most SINGLE_THREAD_FRAMES is converted on the calling
// thread alone: starting and waking workers cost such a file more than
// they save.
constexpr long long SINGLE_THREAD_FRAMES = 1 << 20;
// Such a source's blocks are shorter: on its one thread a block's frames and
// its output stay in the core's cache, and far fewer fresh pages are faulted
// in. A long source converted on one CPU keeps the usual blocks: there each
// block's second chain warms up afresh, and shorter blocks would multiply
// the warm-ups.
constexpr std::size_t SHORT_SOURCE_BLOCK_FRAMES = 1 << 14;
// Blocks written at their offsets are a quarter of the usual: each slot's
// output buffer is then 128 KiB (16-bit), and the slots in flight stay under
// 2 MiB. Blocks of the usual length are faster, but would hold 8 MiB.
constexpr std::size_t POSITIONED_BLOCK_FRAMES = 1 << 15;

// At the lowest rates a guess needs most of a block to forget its start
// (at 6367 S/sec, 105,000 frames of 131,072), which would nearly double
// the filtering and the reading. There a block is WARM_UPS_PER_BLOCK warm-ups
// long, with fewer blocks in flight, so that the memory stays what it is
// at 44.1 kHz.
template <class Design>
PipelineShape passShape(const Design& design, const SampleData& data, unsigned cpus, bool alone) {
    const bool shortSource =
        data.frameLimit != FRAMES_TO_THE_END && data.frameLimit / (2 * sampleBytes(data)) <= SINGLE_THREAD_FRAMES;
    PipelineShape shape = passShape(shortSource ? 1 : cpus, alone);
    if (shortSource)
        shape.blockFrames = SHORT_SOURCE_BLOCK_FRAMES;
    else if (shape.atOffsets && shape.workers > 0)
        shape.blockFrames = POSITIONED_BLOCK_FRAMES;
    const unsigned mostForCost = WORKERS_PER_COST * frameCost(design);
    if (shape.workers > mostForCost) {
        shape.workers = mostForCost;
        shape.slots = slotsFor(shape.workers, alone);
    }
    const std::size_t least = WARM_UPS_PER_BLOCK * warmUpFrames(design);
    if (shape.blockFrames >= least)
        return shape;
    const std::size_t frames = (least + BLOCK_FRAMES_STEP - 1) / BLOCK_FRAMES_STEP * BLOCK_FRAMES_STEP;
    if (shape.workers > 0) {
        std::size_t fit = (shape.slots - SPARE_SLOTS) * shape.blockFrames / frames;
        fit = fit > 0 ? fit : 1;
        shape.slots = (fit < shape.workers ? fit : shape.workers) + SPARE_SLOTS;
        // One worker more than the memory's share, in the same slots: the
        // long warm-ups keep the extra worker busy while the others wait for
        // a slot.
        shape.workers = shape.workers < shape.slots - 1 ? shape.workers : unsigned(shape.slots - 1);
    }
    shape.blockFrames = frames;
    return shape;
}

template PipelineShape passShape(const ClassicFilter&, const SampleData&, unsigned, bool);
template PipelineShape passShape(const PreciseFilter&, const SampleData&, unsigned, bool);

bool sourceRereadable(const RunFiles& files) {
    struct stat st {};
    int fd = fileno(files.source);
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <class Design>
Fault measurePass(RunFiles& files, const SampleData& data, const Design& design, const PipelineShape& fullShape,
                  Peaks& peaks, std::atomic<std::uint64_t>* bytesDone, TrueStarts<Design>* starts,
                  FilterState<Design>* ending, long long* consumed, const PassSpans* spans,
                  const FramesFrom* from) {
    const FilterState<Design> initial = stateBefore(design, spans, sampleBytes(data));
    if (spans != nullptr && everyFrame(*spans))
        spans = nullptr;
    peaks = Peaks{};
    if (starts != nullptr)
        starts->blocks.clear();
    const bool keepStarts = starts != nullptr && warmUpsWeigh(design, fullShape);
    FrameSource source = from != nullptr ? decodedFrameSource(*from, 2 * std::size_t(sampleBytes(data)),
                                                              fullShape.blockFrames, prefixFrames(design, fullShape))
                                         : frameSourceFor(files, data, design, fullShape);
    const PipelineShape shape = fitToSource(fullShape, source, frameCost(design));
    const SampleWord word = sampleWord(sampleBytes(data), sampleBytes(data), Rounding::truncate);
    std::vector<SlotWork<Design>> slots = slotWork(design, shape, source.prefixBytes / source.frameBytes, 1.0, word, false);
    FilterState<Design> state = initial;
    PipelineResult r = runPipeline(
        source, shape,
        [&](const BlockView& b) {
            SlotWork<Design>& slot = slots[b.slot];
            filterAgainst(design, slot, b, shape.blockFrames, spans, initial, shape.workers == 0 ? &state : nullptr);
            if (spans != nullptr) {
                slot.outsidePeaks = Peaks{};
                keepOutsidePeaks(*spans, b.frames, slot.work.frames, slot.work.firstFrame, word.inBytes,
                                 slot.outsidePeaks);
            }
        },
        [&](const BlockView& b) {
            SlotWork<Design>& slot = slots[b.slot];
            BlockWork<Design>& w = slot.work;
            if (bytesDone != nullptr)
                bytesDone->fetch_add(std::uint64_t(b.bytes), std::memory_order_relaxed);
            if (std::size_t(b.bytes) < source.frameBytes)
                return Fault::none;
            if (spans != nullptr) {
                peaks.peakLeft = std::max(peaks.peakLeft, slot.outsidePeaks.peakLeft);
                peaks.peakRight = std::max(peaks.peakRight, slot.outsidePeaks.peakRight);
                if (!slot.filtered)
                    return Fault::none;
            }
            startIfNeeded(design, state, b.frames, word.inBytes);
            const FilterState<Design> entering = state;
            rejoin(w, state);
            if (spans != nullptr)
                keepSpanPeaks(w, spans->spans, peaks);
            else
                keepPeaks(w, peaks);
            if (keepStarts) {
                FilterState<Design> found[MAX_CHAINS];
                std::size_t chains = trueChainStarts(w, entering, found);
                if (starts->blocks.size() <= b.index)
                    starts->blocks.resize(b.index + 1);
                starts->blocks[b.index].assign(found, found + chains);
            }
            return Fault::none;
        });
    if (r.fault != Fault::none)
        files.systemError = r.systemError;
    if (ending != nullptr)
        *ending = state;
    if (consumed != nullptr)
        *consumed = r.consumed;
    return r.fault;
}

double gainForPeak(const Peaks& peaks, double targetPeak) {
    if (peaks.peakLeft == 0.0 && peaks.peakRight == 0.0)
        return 1.0;
    return peaks.peakRight < peaks.peakLeft ? targetPeak / peaks.peakLeft : targetPeak / peaks.peakRight;
}

Fault rewindToFrames(RunFiles& files, const SampleData& data) {
    errno = 0;
    if (std::fseek(files.source, data.dataStart, SEEK_SET) != 0) {
        files.systemError = errno;
        return Fault::readSource;
    }
    return Fault::none;
}

namespace {

// On the taking thread, a block converted against spans: rejoined where it
// was filtered, its frames outside the spans written again from the true
// zero runs where the rejoin rewrote them or where the runs entering the
// block reach, and its maxima kept. Leaves in w.rewritten the frames from
// 0 written again.
template <class Design>
void rejoinAgainst(const Design& design, SlotWork<Design>& slot, const PassSpans& spans, FilterState<Design>& state,
                   double gain, const SampleWord& word, OutputMaxima& maxima) {
    BlockWork<Design>& w = slot.work;
    const std::uint64_t entering[2] = {state.zeros[0], state.zeros[1]};
    const bool inside = insideOneSpan(spans.spans, w.firstFrame, w.firstFrame + w.frames);
    if (slot.filtered) {
        rejoin(w, state);
        if (inside)
            keepMaxima(w, maxima);
        else
            keepSpanMaxima(w, spans.spans, maxima);
    } else {
        for (int c = 0; c < 2; ++c)
            state.zeros[c] = zerosAfter(w.in, w.frames, c, word.inBytes, entering[c]);
    }
    if (inside)
        return;
    const bool scaled = gain != 1.0 && spans.scaleFlat;
    std::size_t again = w.rewritten;
    if (outsideAnew(spans, gain, word))
        again = std::max(again, startingZeros(w.in, w.frames, word.inBytes));
    // Where the rejoin's blanking need not be the outside frames' own: a
    // kept frame requantized, or a gain that does not reach them.
    if ((word.outBytes < word.inBytes && touchesAny(spans.kept, w.firstFrame, w.firstFrame + w.frames)) ||
        (gain != 1.0 && !spans.scaleFlat))
        again = w.frames;
    if (scaled)
        again = std::min(w.frames, (again + SCALED_BATCH - 1) / SCALED_BATCH * SCALED_BATCH);
    if (again > 0) {
        std::fill(slot.batches.begin(), slot.batches.begin() + std::ptrdiff_t((again + SCALED_BATCH - 1) / SCALED_BATCH),
                  OutputMaxima{});
        writeOutside(design, *w.kernels, spans, w.in, 0, again, w.firstFrame, gain, word, entering, w.out,
                     slot.batches);
    }
    if (scaled)
        addBatches(slot.batches, (w.frames + SCALED_BATCH - 1) / SCALED_BATCH, maxima);
    w.rewritten = std::max(w.rewritten, again);
}

// The output bytes of the source's frames: from a regular file's size, or
// at most what a stream's header declares (`exact` false); -1 when nothing
// says (a stream whose writer left the size open).
long long outputBytesOf(const FrameSource& source, const SampleWord& word, bool& exact) {
    const long long frameBytes = (long long)source.frameBytes;
    exact = readsAtOffsets(source);
    long long bytes = exact ? sizedFrameBytes(source) : source.limit;
    if (bytes < 0 || (!exact && source.limit > FRAMES_TO_THE_END - frameBytes))
        return -1;
    return bytes / frameBytes * 2 * word.outBytes + bytes % frameBytes;
}

} // namespace

template <class Design>
Fault outputPass(RunFiles& files, const SampleData& data, const Design& design, double gain, const SampleWord& word,
                 const PipelineShape& fullShape, OutputMaxima& maxima, std::atomic<std::uint64_t>* bytesDone,
                 const TrueStarts<Design>* starts, const PassSpans* spans, const FramesInto* into,
                 const FramesFrom* from) {
    const FilterState<Design> initial = stateBefore(design, spans, word.inBytes);
    if (spans != nullptr && everyFrame(*spans))
        spans = nullptr;
    maxima = OutputMaxima{};

    FrameSource source = from != nullptr ? decodedFrameSource(*from, 2 * std::size_t(word.inBytes), fullShape.blockFrames,
                                                              prefixFrames(design, fullShape))
                                         : frameSourceFor(files, data, design, fullShape);
    // Dither costs about as much per frame as the classic filter.
    const unsigned cost = frameCost(design) + (word.rounding == Rounding::dither ? 1 : 0) + (word.outBytes == 3 ? 1 : 0);
    const PipelineShape shape = fitToSource(fullShape, source, cost);
    const std::size_t outFrameBytes = 2 * std::size_t(word.outBytes);
    FrameSink sink;
    bool exact = true;
    // Every regular destination is written at offsets into space reserved
    // first, whatever its length and however many files run at once: a
    // file written in order has its space found as its pages are written
    // back, and replacing an older file makes the rename wait for that
    // writeback, holding the directory's lock.
    long long outputBytes = shape.atOffsets && into == nullptr && from == nullptr ? outputBytesOf(source, word, exact) : -1;
    // A sink written at offsets must see the file as it stands: nothing
    // buffered, no truncation pending. Blocks written in order follow what the stream
    // holds, and the first that reaches the file waits for the truncation.
    if (outputBytes >= 0 && flushDestination(files).failed())
        return Fault::writeDestination;
    if (Failure opened = openFrameSink(files.destination, outputBytes, exact, shape.blockFrames * outFrameBytes, sink);
        opened.failed()) {
        files.systemError = opened.error;
        return opened.fault;
    }
    std::vector<SlotWork<Design>> slots =
        slotWork(design, shape, source.prefixBytes / source.frameBytes, gain, word, true);
    FilterState<Design> state = initial;
    // Block b's output, in its slot's buffer, with a partial frame at the end
    // of the input carried over unchanged; written at its offset by the
    // worker when the sink takes blocks so.
    auto produce = [&](SlotWork<Design>& slot, const BlockView& b, bool filter) {
        std::size_t frames = std::size_t(b.bytes) / source.frameBytes;
        std::size_t partial = std::size_t(b.bytes) % source.frameBytes;
        slot.outputBytes = frames * outFrameBytes + partial;
        slot.work.out = ownOutput(slot, shape, word);
        if (filter) {
            filterAgainst(design, slot, b, shape.blockFrames, spans, initial, shape.workers == 0 ? &state : nullptr,
                          trueStartsOf(starts, b.index));
            BlockWork<Design>& w = slot.work;
            if (spans != nullptr && !insideOneSpan(spans->spans, w.firstFrame, w.firstFrame + frames)) {
                // The runs entering the block are the rejoin's to know: the
                // frames they reach are written again once it has.
                const std::uint64_t unknown[2] = {0, 0};
                std::fill(slot.batches.begin(), slot.batches.end(), OutputMaxima{});
                writeOutside(design, *w.kernels, *spans, b.frames, 0, frames, w.firstFrame, gain, word, unknown,
                             w.out, slot.batches);
            }
        }
        for (std::size_t i = 0; i < partial; ++i)
            slot.work.out[frames * outFrameBytes + i] = b.frames[frames * source.frameBytes + i];
        slot.produced = true;
        slot.writeError = 0;
        if (sink.kind == SinkKind::positioned)
            slot.writeError = writeBlockAt(sink, b.index, slot.work.out, slot.outputBytes).error;
    };
    int writeError = 0;
    // The loudness is measured on the finishing thread, in order, from the
    // block's own buffer: off the taking thread, which the workers wait on.
    const BlockTaker finish = [&](const BlockView& b) {
        const SlotWork<Design>& slot = slots[b.slot];
        const std::size_t frames = std::size_t(b.bytes) / source.frameBytes;
        if (frames > 0)
            measureLoudness(files.loudness, slot.output.get(), frames);
        if (into != nullptr)
            return frames == 0 || (*into)(slot.output.get(), frames) ? Fault::none : Fault::writeDestination;
        if (sink.kind != SinkKind::inOrder || writeDestination(files, slot.output.get(), slot.outputBytes))
            return Fault::none;
        writeError = files.systemError;
        return Fault::writeDestination;
    };
    PipelineResult r = runPipeline(
        source, shape, [&](const BlockView& b) { produce(slots[b.slot], b, true); },
        [&](const BlockView& b) {
            SlotWork<Design>& slot = slots[b.slot];
            if (bytesDone != nullptr)
                bytesDone->fetch_add(std::uint64_t(b.bytes), std::memory_order_relaxed);
            // A block of less than a frame had no worker.
            if (!slot.produced)
                produce(slot, b, false);
            slot.produced = false;
            if (slot.writeError != 0) {
                writeError = slot.writeError;
                return Fault::writeDestination;
            }
            BlockWork<Design>& w = slot.work;
            w.rewritten = 0;
            if (std::size_t(b.bytes) >= source.frameBytes) {
                startIfNeeded(design, state, b.frames, word.inBytes);
                if (spans == nullptr) {
                    rejoin(w, state);
                    keepMaxima(w, maxima);
                } else {
                    rejoinAgainst(design, slot, *spans, state, gain, word, maxima);
                }
            }
            // Written already, at its offset, from the guess: again what the
            // rejoin changed.
            if (sink.kind == SinkKind::positioned && w.rewritten > 0) {
                Failure again = writeBlockAt(sink, b.index, w.out, w.rewritten * outFrameBytes);
                writeError = again.error;
                return again.fault;
            }
            return Fault::none;
        },
        sink.kind == SinkKind::inOrder || files.loudness != nullptr ? &finish : nullptr);
    finishLoudness(files.loudness);
    if (r.fault != Fault::none) {
        files.systemError = r.fault == Fault::readSource ? r.systemError : writeError;
        return r.fault;
    }
    maxima.frameBytes = std::uint64_t(r.consumed);
    if (into != nullptr || from != nullptr) {
        Failure finished = finishFrames(source, r.consumed);
        if (!finished.failed() && into == nullptr)
            finished = flushDestination(files);
        files.systemError = finished.error;
        return finished.fault;
    }
    const long long frames = r.consumed / (long long)source.frameBytes;
    Failure finished =
        closeFrameSink(sink, files.destination, frames * (long long)outFrameBytes + r.consumed % (long long)source.frameBytes);
    if (!finished.failed())
        finished = finishFrames(source, r.consumed);
    if (finished.failed()) {
        files.systemError = finished.error;
        return finished.fault;
    }
    // Whatever follows the frames (the rest of the data chunk, its pad byte,
    // tag chunks) is carried over.
    const long long dataLeft = data.frameLimit == FRAMES_TO_THE_END || r.consumed >= data.frameLimit
                                   ? 0
                                   : data.frameLimit - r.consumed;
    Fault fault = copyAfterFrames(files, data, dataLeft).fault;
    if (fault != Fault::none)
        return fault;
    // Out of the stream's buffer now, so that a failure is known before the
    // pass reports its result.
    return flushDestination(files).fault;
}

template <class Design>
Fault convertFrames(RunFiles& files, const SampleData& data, const Design& design, const PassShapes& shapes,
                    const std::function<double(const Peaks&)>& gainFor, double& gain, const SampleWord& word,
                    OutputMaxima& maxima, std::atomic<std::uint64_t>* bytesDone, const PassSpans* spans,
                    const FramesInto* into) {
    TrueStarts<Design> starts;
    if (gainFor) {
        // The frames are read twice; a pipe would be used up by the first pass.
        if (!sourceRereadable(files))
            return Fault::notRereadable;
        Peaks peaks{};
        Fault fault = measurePass(files, data, design, shapes.measure, peaks, bytesDone, &starts,
                                  static_cast<FilterState<Design>*>(nullptr), nullptr, spans);
        if (fault != Fault::none)
            return fault;
        gain = gainFor(peaks);
        fault = rewindToFrames(files, data);
        if (fault != Fault::none)
            return fault;
    }
    return outputPass(files, data, design, gain, word, shapes.output, maxima, bytesDone, &starts, spans, into);
}

template Fault measurePass(RunFiles&, const SampleData&, const ClassicFilter&, const PipelineShape&, Peaks&,
                           std::atomic<std::uint64_t>*, TrueStarts<ClassicFilter>*, FilterState<ClassicFilter>*,
                           long long*, const PassSpans*, const FramesFrom*);
template Fault outputPass(RunFiles&, const SampleData&, const ClassicFilter&, double, const SampleWord&,
                          const PipelineShape&, OutputMaxima&, std::atomic<std::uint64_t>*,
                          const TrueStarts<ClassicFilter>*, const PassSpans*, const FramesInto*,
                          const FramesFrom*);
template Fault measurePass(RunFiles&, const SampleData&, const PreciseFilter&, const PipelineShape&, Peaks&,
                           std::atomic<std::uint64_t>*, TrueStarts<PreciseFilter>*, FilterState<PreciseFilter>*,
                           long long*, const PassSpans*, const FramesFrom*);
template Fault outputPass(RunFiles&, const SampleData&, const PreciseFilter&, double, const SampleWord&,
                          const PipelineShape&, OutputMaxima&, std::atomic<std::uint64_t>*,
                          const TrueStarts<PreciseFilter>*, const PassSpans*, const FramesInto*,
                          const FramesFrom*);
template Fault convertFrames(RunFiles&, const SampleData&, const ClassicFilter&, const PassShapes&,
                             const std::function<double(const Peaks&)>&, double&, const SampleWord&, OutputMaxima&,
                             std::atomic<std::uint64_t>*, const PassSpans*, const FramesInto*);
template Fault convertFrames(RunFiles&, const SampleData&, const PreciseFilter&, const PassShapes&,
                             const std::function<double(const Peaks&)>&, double&, const SampleWord&, OutputMaxima&,
                             std::atomic<std::uint64_t>*, const PassSpans*, const FramesInto*);
