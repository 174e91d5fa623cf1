// What the new form's conversions share: the record of what became of a
// file, the gain it takes, and the filter the settings choose.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cli/cli_options.h"
#include "dsp/filter.h"
#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "fault.h"
#include "format/container.h"
#include "format/loudness_tags.h"
#include "plan/conversion_plan.h"
#include "run/job_said.h"
#include "run/spans.h"
#include "sys/safe_write.h"

struct LoudnessMeter;

// Counts the frame bytes of every pass, for the progress line.
using ProgressCounter = std::atomic<std::uint64_t>;

struct GainChoice {
    bool perFile;       // normalize each file: its louder peak to the target
    double linear;      // otherwise: this gain
    double targetDbfs;  // the normalization target
};

// The target peak in a source's own steps: full scale (the largest sample)
// times the target level.
double targetPeakFor(int sampleBytes, double dbfs);

double decibelsToLinear(double db);
// A level in dBFS (full scale being the word's largest sample), -inf for 0.
double levelDbfs(double magnitude, int sampleBytes);

struct MeasuredSource {
    SampleData data{};     // a FLAC source's format is given here as a WAVE file's would be
    std::uint64_t frames = 0;
    Peaks peaks{};         // of the frames that are converted
    bool converts = true;  // false: nothing in it is de-emphasised
    std::vector<TrackLine> tracks;
    JobSaid said;          // for the form's reporter
};

// What became of a file.
enum class Outcome {
    converted,  // de-emphasised, all or in part
    copied,     // nothing to de-emphasise, but the destination was wanted (a cue sheet's file, --emphasis=none)
    unchanged,  // nothing flagged: nothing written
};

struct ConvertedFile {
    SampleData data{};
    double gain = 1.0;
    int outBytes = 2;
    OutputMaxima maxima{};
    Outcome outcome = Outcome::converted;
    // Set by the caller: the set the destination goes into place with (a
    // cue sheet's), which then renames it; none: it is renamed when done.
    CommitGroup* group = nullptr;
    std::vector<TrackLine> tracks;  // a sheet's or CUESHEET's, for -v
    JobSaid said;                   // for the form's reporter
    LoudnessEdit loudness;          // the loudness tags' edit, with the values measured
    // Its tracks' loudness, measured for its sheet's REM lines (with `tracks`).
    std::shared_ptr<LoudnessMeter> meter;
};

// A WAVE source's meter started where its loudness tags are to be
// recomputed (or added, into an id3 chunk it has); false out of memory.
bool startMeterFor(const FileJob& job, std::int32_t rate, int wordBytes, LoudnessEdit& edit, LoudnessMeter& meter);
// The meter's measure, as the file's track values.
void takeLoudness(const LoudnessMeter& meter, LoudnessEdit& edit);

// The precise design of a rate, made once per run.
bool preciseFor(std::int32_t rate, PreciseDesign& design);

// Runs `run` with the filter the settings choose, designed for the rate.
template <class Run>
Fault withFilter(FilterKind kind, std::int32_t rate, Run run) {
    if (kind == FilterKind::classic)
        return run(ClassicFilter{designDefParameters(rate)});
    PreciseFilter precise{};
    if (!preciseFor(rate, precise.d))
        return Fault::noPreciseDesign;
    return run(precise);
}
