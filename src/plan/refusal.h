// What the plan finds, as records for the new form's reporter to word
// (cli/report.h): what it refuses (the file its line names first, the
// failure, and what else the words name), and what it says without failing.
#pragma once

#include <cstddef>
#include <string>

#include "fault.h"

struct Refusal {
    std::string file;
    Failure failure;
    std::string other;        // a second path the words name: the sheet beside, the link on the way
    Failure cause;            // the sheet's own failure, where the refusal follows from it
    std::size_t count = 0;    // sheetFilesUnfit: of its `of` files, how many cannot be converted
    std::size_t of = 0;
};

inline Refusal refusal(const std::string& file, Fault fault, const std::string& detail = "", int error = 0) {
    Refusal r;
    r.file = file;
    r.failure = Failure{fault, error, detail};
    return r;
}

// Why the evidence leaves a source alone, for the reporter to word.
enum class Unflagged {
    none,
    noEvidence,      // nothing flags it, and only what is flagged is converted
    tagDenies,       // `detail`: the tag's name
    noTrackFlagged,  // its sheet, CUESHEET block or comment flags no track
    noTrackBeside,   // `detail`: the sheet beside it, which flags none of its tracks here
    nothingSays,     // -r found it, and nothing says it is emphasised
};

struct LeftAloneWhy {
    Unflagged why = Unflagged::none;
    std::string detail;
};

// How a sheet's FILE was found on the disk.
enum class Located {
    asWritten,
    separatorsMapped,  // its Windows separators mapped
    baseName,          // its base name beside the sheet
    caseDiffers,       // a name differing in case
    otherExtension,    // the same name with another extension
};

// What the plan says without failing.
enum class Notice {
    fileTakenToBe,    // `file`: the sheet; `detail`: its FILE name; `other`: the file taken; `how`
    linkNotFollowed,  // `file`: a link the -r walk passed
    targetNotWalked,  // `file`: DIR, met in the -r walk
    sheetLeftAlone,   // `file`: a sheet the user named; `why`
    fileLeftAlone,    // `file`: a source the user named; `why`
};

struct Note {
    Notice notice;
    std::string file;
    std::string detail;
    std::string other;
    Located how = Located::asWritten;
    LeftAloneWhy why;
};
