// One file in the new form: measured, or converted through a temporary file
// that is renamed into place when complete; whole through the block
// pipeline, or a chunk at a time (chunk_conversion.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cli/cli_options.h"
#include "format/container.h"
#include "run/audio_source.h"
#include "run/spans.h"
#include "run/conversion.h"
#include "run/job_ends.h"
#include "plan/conversion_plan.h"
#include "dsp/filter.h"
#include "dsp/filter_design.h"
#include "dsp/precise_design.h"
#include "sys/safe_write.h"

#include <sys/stat.h>
#include <memory>
#include <vector>

struct LoudnessMeter;

// `cpus`: the CPUs this file's passes may take (0: all the process may use).
bool measureSource(const FileJob& job, const Settings& settings, unsigned cpus, MeasuredSource& measured,
                   ProgressCounter* progress);
// `alone`: no other file is converted meanwhile.
bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                 ConvertedFile& converted, ProgressCounter* progress);

// For a dry run: the source's loudness tags and the values a conversion
// would give them, converted into /dev/null to know them (nothing is
// written); an album's member keeps its meter, to weigh its album with.
struct LoudnessPreview {
    bool shown = false;  // there are tags to show (or to add)
    std::vector<std::pair<std::string, std::string>> tags;
    LoudnessEdit edit;
    std::shared_ptr<LoudnessMeter> meter;
    std::vector<TrackLine> tracks;
};
LoudnessPreview previewLoudness(const FileJob& job, const Settings& settings, const GainChoice& gain);
// Its lines, "NAME: old -> new", the album's values from `album` where
// given (its album measured); empty where there is nothing to show.
std::vector<std::string> loudnessPreviewLines(const LoudnessPreview& preview, const Settings& settings,
                                              const LoudnessValues* album);

// A file of an album seen whole that is copied as it is (never written for
// a tag): where its own album gain is off by 0.1 dB or more from the album
// as it now stands, a warning says by how much.
void warnAlbumGainOff(const FileJob& job, const Settings& settings, const LoudnessValues& album, JobSaid& said);

