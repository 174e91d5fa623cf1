// Cue sheets: which tracks of which files carry pre-emphasis, and the sheet
// written again with the flag taken off the tracks that were converted.
//
// libcue parses and checks the sheet and gives each track's flags and index
// positions. It refuses much of what rippers write (no final newline,
// lowercase keywords, unquoted values, some data track modes), so it is given
// the sheet's FILE, TRACK, INDEX, FLAGS, PREGAP and POSTGAP lines, each
// checked and spelt as it reads them, on their own lines; REM and CD-TEXT
// lines decide no frame and go. A UTF-16 sheet is read in UTF-8, and
// rewritten in its own bytes. Which FILE an index lies in comes from the
// sheet's own lines:
// libcue gives a track one file, but a sheet whose gaps are appended to the
// previous track (the common "INDEX 00 before the next FILE" layout) puts a
// track's pre-gap in one file and the rest of it in the next.
#pragma once

#include <cstdint>
#include <string>
#include <functional>
#include <vector>

#include "fault.h"
#include "format/loudness_tags.h"

// CD frames (sectors) per second: cue sheet times are mm:ss:ff in these.
inline constexpr long CD_FRAMES_PER_SECOND = 75;

// A track's audio within one file, in CD frames from the file's start; `end`
// is -1 for "to the end of the file".
struct TrackPart {
    int track;        // the track's place in the sheet, from 1
    std::size_t file; // index into CueSheet::files
    long start;
    long end;
};

struct CueTrack {
    int number;          // as the TRACK line says
    bool preEmphasis;    // FLAGS PRE, on an audio track
    bool data = false;   // a data track (CD-Extra): copied, never converted, its lines kept as they are
    long index0 = -1;    // INDEX 00 and 01, in CD frames from the start of the FILE each follows; -1: none
    long index1 = -1;
};

struct CueSheet {
    std::string text;                 // the sheet's bytes, as read
    std::vector<std::string> files;   // FILE names, in sheet order, each once
    std::vector<CueTrack> tracks;     // in sheet order
    std::vector<TrackPart> parts;     // every file covered from its start, in file then position order
    std::vector<bool> dataOnly;       // per file: it holds data tracks alone (a mixed-mode disc's BINARY file)
};

// Reads and checks a sheet: what is wrong with it, if anything.
Failure readCueSheet(const std::string& path, CueSheet& sheet);
// The same for a sheet's text, in `sheet.text` (one kept in a FLAC comment).
// Not while other threads may write to standard error: libcue's complaints
// are taken from it.
Failure cueSheetOfText(CueSheet& sheet);

// The sheet's text with PRE taken off the FLAGS of the given tracks (by
// their TRACK numbers); a FLAGS line left with no flag goes. Every other
// byte stays.
std::string withoutPreEmphasis(const std::string& text, const std::vector<int>& tracks);

// "mm:ss:ff" of a position in CD frames.
std::string cueTime(long frames);

// The REM names of the sheet (ReplayGain values) that de-emphasis makes wrong.
std::vector<std::string> staleRemarks(const std::string& text);

// What became of a track, for its REM lines.
enum class TrackLoudness { measured, unchanged, unknown };

// The sheet's REM REPLAYGAIN_* lines with their values recomputed: a
// track's (inside its TRACK) from `trackValues(number, values)` where it
// was measured (one whose audio is unchanged keeps its lines), the disc's
// from `edit.values` (its album). Each value keeps its form (quotes, unit,
// decimals); `edit.updated` names them with old and new values, `stale`
// those that cannot be (an album not seen whole, a track not measured). A
// UTF-16 sheet is left as it is, its remarks named stale. With remove, each
// loudness remark's line is taken out (named in `edit.removed`).
std::string withLoudnessRemarks(const std::string& text, LoudnessEdit& edit,
                                const std::function<TrackLoudness(int, LoudnessValues&)>& trackValues,
                                std::vector<std::string>& stale);

// The FILE names of a sheet's lines, as written, even of a sheet that cannot
// be read otherwise: the files it claims, which are then not converted apart
// from it.
std::vector<std::string> fileNamesOf(const std::string& text);
