// The spans of a job: which frames of its source are de-emphasised. A file
// converted whole is one span; a cue sheet, a FLAC stream's CUESHEET block
// or a CUESHEET comment gives one per run of converted tracks.
#pragma once

#include "fault.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "format/flac_file.h"
#include "plan/conversion_plan.h"

// Frames [first, end) of a file, de-emphasised. Lists are sorted and do not
// overlap.
struct FrameSpan {
    std::uint64_t first;
    std::uint64_t end;
};
using FrameSpans = std::vector<FrameSpan>;

// A span's end where it runs to the end of the source.
inline constexpr std::uint64_t TO_THE_END = UINT64_MAX;

// What the passes over a source's frames take of its spans: the frames
// filtered, those kept as they are, and whether a gain reaches the others.
// A whole file is one span [0, TO_THE_END).
struct PassSpans {
    FrameSpans spans{{0, TO_THE_END}};
    FrameSpans kept;
    bool scaleFlat = true;
    // Frames before the source's first, in its word (a sheet's previous
    // FILE): the filter runs through them first.
    std::vector<std::uint8_t> history;
};

// Whether every frame is filtered: a whole file.
inline bool everyFrame(const PassSpans& s) {
    return s.kept.empty() && s.spans.size() == 1 && s.spans.front().first == 0 && s.spans.front().end == TO_THE_END;
}

// A track of a source as a dry run lists it, in frames of the file.
struct TrackLine {
    int number;
    std::uint64_t start;
    std::uint64_t end;  // UINT64_MAX: to the end
    bool preEmphasis;
    bool converted;
    bool data = false;  // a data track
};

// What a run de-emphasises in a source, and its tracks for the listing.
struct JobSpans {
    FrameSpans spans;
    FrameSpans kept;                   // data tracks: their bytes as they are, under any gain
    bool scaleFlat = false;            // a gain reaches the frames outside the spans
    std::vector<TrackLine> tracks;
    std::vector<int> convertedTracks;  // TRACK numbers
    bool fromTracks = false;           // a sheet, a CUESHEET block or a CUESHEET comment decided
    Failure problem;                   // why the tracks cannot be followed (then no spans)
};

inline PassSpans passSpansOf(const JobSpans& s) {
    return {s.spans, s.kept, s.scaleFlat, {}};
}

// The job's spans in a source of `totalFrames` (0: not known) at `rate`;
// `flac`: a FLAC source's metadata, whose CUESHEET block may decide.
JobSpans spansFor(const FileJob& job, const Settings& settings, std::uint32_t rate, std::uint64_t totalFrames,
                  const FlacMetadata* flac);

