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
#include <vector>

// `cpus`: the CPUs this file's passes may take (0: all the process may use).
bool measureSource(const FileJob& job, const Settings& settings, unsigned cpus, MeasuredSource& measured,
                   ProgressCounter* progress);
// `alone`: no other file is converted meanwhile.
bool convertFile(const FileJob& job, const Settings& settings, const GainChoice& gain, unsigned cpus, bool alone,
                 ConvertedFile& converted, ProgressCounter* progress);


