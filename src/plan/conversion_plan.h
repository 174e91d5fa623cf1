// Which source goes to which destination: directory sources walked (-r),
// their tree mirrored under the target directory, and collisions refused
// before any work starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "format/container.h"
#include "plan/refusal.h"
#include "run/job_said.h"

// A track's audio in a file a cue sheet names (CD frames), and whether this
// run de-emphasises it.
struct SheetPart {
    int track;        // its TRACK number
    long start;
    long end;         // -1: to the end of the file
    bool preEmphasis;
    bool convert;
    bool data = false;  // a data track: its bytes go out as they are, under any gain
};

struct FileJob {
    std::string source;
    std::string destination;
    bool fromSheet = false;         // the parts decide what is converted
    std::vector<SheetPart> parts;
    std::string history;            // the sheet's previous FILE, whose end runs into this one
    bool fromComment = false;       // a FLAC source's CUESHEET comment decides (the parts)
    bool whole = false;             // the evidence converts every frame (evidence.h)
    bool found = false;             // -r found it: the user did not name it
    bool sheetConverts = false;     // its sheet converts some track: a gain reaches every track
    bool raw = false;               // a sheet's file of data tracks alone: its bytes copied as they are
    AudioFormat format = AudioFormat::wave;  // the source's, told once by the plan (sourceFormat) for the run
    AudioFormat historyFormat = AudioFormat::wave;  // the history's, told as well
    bool loudnessRemarks = false;   // its sheet has REM REPLAYGAIN lines: measured per track
    bool albumMember = false;       // of an album (plan/albums.h): measured, its album tags edited once the album is
};

// A cue sheet written beside its converted files, once they all are.
struct SheetJob {
    std::string source;
    std::string destination;
    std::string text;                 // the new sheet
    std::vector<std::size_t> jobs;    // its files' jobs
    std::vector<std::string> stale;   // REM lines the new audio makes wrong
};

struct Plan {
    std::vector<FileJob> jobs;
    std::vector<SheetJob> sheets;
    std::vector<Note> notes;            // warnings, and why named sources are left alone: not failures
    // Sources the evidence leaves alone: nothing is written for them.
    struct LeftAlone {
        std::string source;
        LeftAloneWhy reason;
    };
    std::vector<LeftAlone> leftAlone;
    std::size_t unjudgedFound = 0;      // of those, files -r found with no evidence at all
    std::size_t flatFound = 0;          // and sheets and files -r found whose evidence flags nothing
    std::vector<Refusal> refusals;      // sources that cannot be planned: each a failure of the run
    // What a refused sheet's files or new sheet found wrong, said ahead of
    // the refusals and not counted apart from them.
    std::vector<Refusal> causes;
    JobSaid probed;                     // what a first look at a sheet's files found wrong, said ahead of all
    bool collided = false;              // two sources would land on one destination: do nothing
};

Plan planConversions(const Settings& settings);

// Whether a sheet's job fits its file (`totalFrames` of it at `rate`; 0: not
// known): a track to convert that starts past its end has no frames, and its
// flag would come off the new sheet as if converted (a damaged sheet).
Failure sheetMisfit(const FileJob& job, std::uint32_t rate, std::uint64_t totalFrames);
