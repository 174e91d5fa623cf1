// A source converted from any format into any: FLAC on either side (a FLAC
// stream's CUESHEET block among them), and files copied as they are. (A
// WAVE file converted into WAVE goes through convert_file's block pipeline,
// whole or over its sheet's spans.) The job's ends are here: the source and
// sink opened (run/audio_source.h, run/audio_sink.h), metadata, tags and
// loudness edits, the MD5 check, the finish. With FLAC on either side the
// frames go through the block pipeline's passes over the job's spans, a
// FLAC decoder as their frame source and a FLAC encoder fed on the
// finishing thread; a WAVE file into WAVE copied, or only scaled, goes a
// chunk at a time through span_filter.h.
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli_options.h"
#include "plan/conversion_plan.h"
#include "run/audio_source.h"
#include "run/conversion.h"
#include "run/job_ends.h"
#include "run/spans.h"

// Whether a job goes a chunk at a time rather than through the block
// pipeline; `from`: the source's format, told once for the job.
bool goesInChunks(const FileJob& job, const Settings& settings, AudioFormat from);

// `cpus`, `alone`: the file's share of the machine, as for the block
// pipeline (passShape).
bool measureInChunks(const FileJob& job, AudioFormat from, const Settings& settings, unsigned cpus,
                     MeasuredSource& measured, ProgressCounter* progress);
bool convertInChunks(const FileJob& job, AudioFormat from, const Settings& settings, const GainChoice& gain,
                     unsigned cpus, bool alone, ConvertedFile& converted, ProgressCounter* progress);

// An album's member that is not written (read, never rewritten): its frames
// as they are, measured whole; false where it cannot be read.
bool measureSourceAsItIs(const std::string& path, AudioFormat format, LoudnessMeter& meter);
