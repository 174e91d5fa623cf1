// What an album is, decided once for the run, for the album loudness tags
// (format/loudness_tags.h): a cue sheet's files, or the sources of one
// folder that share an ALBUM tag. An album's gain is measured over all of
// it as it will stand, so the run needs to know its members: those it
// converts, those given that it leaves alone (read, never written), and
// those not given, without which the album cannot be seen whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "format/container.h"
#include "plan/conversion_plan.h"

struct AlbumOther {
    std::string source;
    AudioFormat format = AudioFormat::wave;
};

struct Album {
    static constexpr std::size_t NO_SHEET = SIZE_MAX;
    std::size_t sheet = NO_SHEET;       // a sheet's files (Plan::sheets), else a folder's
    std::string name;                   // a folder album's ALBUM
    std::vector<std::size_t> jobs;      // its members this run converts or copies
    std::vector<AlbumOther> others;     // its members given that are left alone
    std::vector<std::string> missing;   // its members not given (or given and refused)
};

// The run's albums whose album tags the run is to recompute (with
// --loudness-tags=update or add, where some member has an album tag, or
// where tags are added): each sheet with files, and each folder album with a
// source to convert. A folder album is one folder's audio files (not its
// subfolders': -r does not join folders) whose ALBUM tags are the same (the
// name matched case-insensitively, the value exactly; FLAC's ALBUM comment,
// a WAVE file's id3 TALB or LIST/INFO IPRD); a file without one is in no
// album. A sheet's file, a FLAC image or one with a CUESHEET comment, and a
// stream (a pipe, standard output) are no folder album's. Their jobs are
// marked albumMember.
std::vector<Album> albumsOf(Plan& plan, const Settings& settings);
