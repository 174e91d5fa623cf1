// The track path: files in which only some tracks are de-emphasised (a cue
// sheet's, or a FLAC stream's CUESHEET block), FLAC on either side, and
// files copied as they are. The frames run through span_filter.h a chunk
// at a time on one thread (the block pipeline's kernels, from the true
// state): here decoding and encoding FLAC set the pace where there is FLAC,
// and several files are converted at once (-j).
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli_options.h"
#include "plan/conversion_plan.h"
#include "run/audio_source.h"
#include "run/convert_file.h"

// Why a sheet's job does not fit its file (`totalFrames` of it at `rate`;
// 0: not known): a track to convert starts past its end, where it has no
// frames, and its flag would come off the new sheet as if converted. Empty
// when it fits.
std::string sheetMisfit(const FileJob& job, std::uint32_t rate, std::uint64_t totalFrames);

// Whether a job takes the track path rather than the block pipeline.
// `from`: the source's format, told once for the job.
bool takesTrackPath(const FileJob& job, const Settings& settings, AudioFormat from);

// `cpus`, `alone`: the file's share of the machine, as for the block
// pipeline (passShape).
bool measureTracks(const FileJob& job, AudioFormat from, const Settings& settings, unsigned cpus,
                   MeasuredSource& measured, ProgressCounter* progress);
bool convertTracks(const FileJob& job, AudioFormat from, const Settings& settings, const GainChoice& gain,
                   unsigned cpus, bool alone, ConvertedFile& converted, ProgressCounter* progress);

// For the plan, before any frame is written: whether a source opens as the
// conversion would open it (said where not), its rate, and how many frames
// it really holds (0: not known, as of a pipe, which is not read). A streamed WAVE file's frames are counted
// from its size, and a declared size is never taken past the file's end.
bool probeSource(const std::string& path, std::uint32_t& rate, std::uint64_t& frames, bool report = true);
