// The passes over the frames: the measure pass (auto gain) returns the
// filtered peaks, the output pass writes the converted frames and whatever
// follows them, and returns the output's maxima. Both run the block
// pipeline, filtering blocks from guesses and rejoining them (rejoin.h), so
// that their results are exactly filterFrames' and measureFrames'.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "run/block_pipeline.h"
#include "sys/byte_io.h"
#include "format/container.h"
#include "fault.h"
#include "dsp/filter.h"
#include "run/spans.h"

// Frames per block: 512 KiB of 16-bit stereo frames.
inline constexpr std::size_t FRAME_BLOCK_FRAMES = 1 << 17;

// The pipeline a pass runs: blocks of FRAME_BLOCK_FRAMES and workers for
// `cpus` (by default all the process may use; a share of them when several
// files are converted at once, `alone` false).
PipelineShape passShape(unsigned cpus = 0, bool alone = true);
// The same, with blocks long enough for the design's warm-up (longer at the
// lowest rates), workers as many as the design's arithmetic pays for, and
// none and shorter blocks for a short source (by the frames its header
// declares): the shape the tool runs.
template <class Design>
PipelineShape passShape(const Design& design, const SampleData& data, unsigned cpus = 0, bool alone = true);

// The source must be able to be read twice (regular file) for auto gain.
bool sourceRereadable(const RunFiles& files);

// Where the output pass's chains start in each block, on the true chain, as
// the measure pass found them: the output pass starts them there instead of
// from warmed-up guesses. Kept where the warm-ups weigh: at 6367 S/sec a
// guess needs 105,000 frames to forget its start, a third of the work.
template <class Design>
struct TrueStarts {
    std::vector<std::vector<FilterState<Design>>> blocks;  // by block index
};

// `bytesDone`, when given, counts the frame bytes taken, for a progress line;
// `starts`, when given, gets the true starts where they pay; `ending`, the
// true state after the last frame; `consumed`, the frame bytes read.
// `spans`, when given: the peaks are the spans' filtered ones and the other
// frames' as they are (a gain applies to every track of the file), a data
// track's counting in none; without, every frame is filtered (one span).
// Past the last span the filter stops, and `ending` is then not its state.
// `from`, when given: the frames come from it (a decoder), in order.
template <class Design>
Fault measurePass(RunFiles& files, const SampleData& data, const Design& design, const PipelineShape& shape,
                  Peaks& peaks, std::atomic<std::uint64_t>* bytesDone = nullptr, TrueStarts<Design>* starts = nullptr,
                  FilterState<Design>* ending = nullptr, long long* consumed = nullptr,
                  const PassSpans* spans = nullptr, const FramesFrom* from = nullptr);

// The frames of a sheet's previous FILE the filter runs through before a
// file's first (PassSpans::history): a second, or the warm-up the design
// needs to forget its start.
template <class Design>
std::size_t historyFrames(const Design& design, std::uint32_t rate) {
    return std::max<std::size_t>(warmUpFrames(design), rate);
}

// The gain that brings the louder channel's filtered peak to the target
// (the right channel's when both are equal); a silent source keeps unity gain.
double gainForPeak(const Peaks& peaks, double targetPeak);

// Puts the source back at the first frame, for a second pass.
Fault rewindToFrames(RunFiles& files, const SampleData& data);

// Where the output pass's frames go instead of the destination stream: in
// order, on the pipeline's finishing thread, `count` whole frames at a time
// (a FLAC encoder, format/flac_sections.h); nothing follows them there.
// False once a write failed (the encoder keeps why).
using FramesInto = std::function<bool(const std::uint8_t* frames, std::size_t count)>;

// Writes the frames and everything after them: with `spans`, the frames
// outside them as run/outside_spans.h says, the filter running over them
// up to the last span so that the spans' frames are those the whole file's
// filtering gives, and only their maxima (and the scaled frames') counted.
// The frames are read and written as `word` says (CLASSIC_WORD: 16 bits
// truncated from 16). With `into`, the frames go there instead; with
// `from`, they come from it (a decoder) rather than from the source's
// stream; with either, what follows them in the source is left unread and
// the blocks go in order.
template <class Design>
Fault outputPass(RunFiles& files, const SampleData& data, const Design& design, double gain, const SampleWord& word,
                 const PipelineShape& shape, OutputMaxima& maxima, std::atomic<std::uint64_t>* bytesDone = nullptr,
                 const TrueStarts<Design>* starts = nullptr, const PassSpans* spans = nullptr,
                 const FramesInto* into = nullptr, const FramesFrom* from = nullptr);

// The shapes of a conversion's two passes.
struct PassShapes {
    PipelineShape measure;
    PipelineShape output;
};

// The output pass at `gain`; with `gainFor`, a measuring pass first, whose
// filtered peaks `gainFor` turns into the gain (auto gain): the source is
// then read twice, the output pass starting its chains where the measuring
// found them.
template <class Design>
Fault convertFrames(RunFiles& files, const SampleData& data, const Design& design, const PassShapes& shapes,
                    const std::function<double(const Peaks&)>& gainFor, double& gain, const SampleWord& word,
                    OutputMaxima& maxima, std::atomic<std::uint64_t>* bytesDone = nullptr,
                    const PassSpans* spans = nullptr, const FramesInto* into = nullptr);
