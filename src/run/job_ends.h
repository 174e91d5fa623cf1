// A job's two ends in the new form: its source and destination opened,
// the destination committed or copied to as it is, and what is said about
// them (tags, a file cut short, a header too small for a new word).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/cli_options.h"
#include "format/container.h"
#include "format/loudness_tags.h"
#include "plan/conversion_plan.h"
#include "run/job_said.h"
#include "sys/safe_write.h"

// What these say goes into `said`, for the form's reporter.

// Opens a source for reading, refusing directories; says why not.
std::FILE* openSource(const std::string& source, struct stat& st, JobSaid& said);
// The job's destination opened for writing: a temporary file beside it, or
// the destination itself when it is no regular file. Refuses the source
// itself, and an existing file without -f.
bool openDestination(const FileJob& job, const Settings& settings, const struct stat& sourceStat, TempFile& temp,
                     JobSaid& said);
// With a group, the destination joins it (closed, not yet renamed).
bool commitDestination(TempFile& temp, const std::string& destination, bool force, CommitGroup* group, JobSaid& said);
// The source byte for byte at the destination, committed as commitDestination
// does.
bool copyAsItIs(const FileJob& job, const Settings& settings, CommitGroup* group, JobSaid& said);
// Tags of a converted file: those removed (named with -v), and those left
// that the new audio makes stale (a warning).
void noteTags(const FileJob& job, const Settings& settings, const std::vector<std::string>& removed,
              const std::vector<std::string>& stale, JobSaid& said);
// A WAVE source that ends inside its data chunk (a rip or a copy cut short)
// is converted as far as it goes, with a warning; `declared` 0: streamed.
void warnCutShort(const std::string& source, const Settings& settings, std::uint64_t framesRead,
                  std::uint64_t declared, JobSaid& said);
// Whether the header's sizes, in a new word of `outBytes`, fit their fields;
// where they do not, that is said for the source, and it is not converted
// (written, the sizes would wrap).
bool headerHoldsWord(const std::string& source, const SampleData& data, int outBytes, JobSaid& said);
// The loudness tags recomputed (named with their old and new values with
// -v), and those that found no room to be added (a warning).
void noteLoudness(const FileJob& job, const Settings& settings, const LoudnessEdit& edit, JobSaid& said);
// A converted WAVE destination's id3 frames that claim emphasis, taken out.
// With `loudness`, its ReplayGain and R128 frames edited as it says.
bool settleWaveTags(TempFile& temp, const FileJob& job, const Settings& settings, int& systemError, JobSaid& said,
                    LoudnessEdit* loudness = nullptr);
// The job's source opened for reading and its destination for writing;
// null, with neither left open, where either cannot be.
std::FILE* openEnds(const FileJob& job, const Settings& settings, struct stat& sourceStat, TempFile& temp,
                    JobSaid& said);
