// -r --copy-others: the files of the walked folders that are not audio or
// cue sheets (cover art, rip logs, playlists), copied byte for byte into the
// mirror through the same safe write as every destination, so that an album
// is mirrored whole.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "run/job_said.h"

struct OtherFile {
    std::string source;
    std::string destination;
};

// Those of every directory operand, sorted; symbolic links are not
// followed, and DIR is not entered, as the walk for audio does.
std::vector<OtherFile> otherFilesOf(const Settings& settings);
// False (said into `said`, naming the file) where it could not be read or written.
bool copyOtherFile(const OtherFile& file, const Settings& settings, JobSaid& said);
