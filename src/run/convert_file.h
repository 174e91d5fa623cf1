// One file in the new form: measured, or converted through a temporary file
// that is renamed into place when complete. Failures are reported here, on
// standard error, one line naming the file and the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cli/cli_options.h"
#include "format/container.h"
#include "run/audio_source.h"
#include "run/spans.h"
#include "plan/conversion_plan.h"
#include "dsp/filter.h"
#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "sys/safe_write.h"
#include "cli/report.h"

#include <sys/stat.h>
#include <vector>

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
};

// `cpus`: the CPUs this file's passes may take (0: all the process may use).
bool measureSource(const FileJob& job, const Settings& settings, unsigned cpus, MeasuredSource& measured,
                   ProgressCounter* progress);
// `alone`: no other file is converted meanwhile.
bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                 ConvertedFile& converted, ProgressCounter* progress);

// Opens a source for reading, refusing directories; says why not.
std::FILE* openSource(const std::string& source, struct stat& st);
// The job's destination opened for writing: a temporary file beside it, or
// the destination itself when it is no regular file. Refuses the source
// itself, and an existing file without -f.
bool openDestination(const FileJob& job, const Settings& settings, const struct stat& sourceStat, TempFile& temp);
// With a group, the destination joins it (closed, not yet renamed).
bool commitDestination(TempFile& temp, const std::string& destination, bool force, CommitGroup* group = nullptr);
// The source byte for byte at the destination, committed as commitDestination
// does.
bool copyAsItIs(const FileJob& job, const Settings& settings, CommitGroup* group);
// Tags of a converted file: those removed (named with -v), and those left
// that the new audio makes stale (a warning).
void reportTags(const FileJob& job, const Settings& settings, const std::vector<std::string>& removed,
                const std::vector<std::string>& stale);
// A WAVE source that ends inside its data chunk (a rip or a copy cut short)
// is converted as far as it goes, with a warning; `declared` 0: streamed.
void warnCutShort(const std::string& source, const Settings& settings, std::uint64_t framesRead,
                  std::uint64_t declared);
// Whether the header's sizes, in a new word of `outBytes`, fit their fields;
// where they do not, that is said for the source, and it is not converted
// (written, the sizes would wrap).
bool headerHoldsWord(const std::string& source, const SampleData& data, int outBytes);
// A converted WAVE destination's id3 frames that claim emphasis, taken out.
bool settleWaveTags(TempFile& temp, const FileJob& job, const Settings& settings, int& systemError);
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
