// What a job's run says, as records for the form's reporter to word
// (cli/report.h reportSaid): its notes (warnings, what -v names) and the
// failure that stopped it, in the order they arose. Nothing in run/ prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "format/container.h"
#include "plan/refusal.h"

// What a run says without failing.
enum class JobNotice {
    none,
    tagsRemoved,     // -v: `names` taken out of the source's copy at `destination`
    tagsStale,       // `names`: tags left that the new audio makes stale
    endsInsideData,  // a WAVE source cut short: `count` of its `of` frames read
    id3Kept,         // a FLAC source's ID3v2 tag goes ahead of the new stream
    leftAlone,       // nothing flagged (`why`): nothing written
    loudnessUpdated, // -v: `names`, loudness tags of `destination` recomputed ("NAME: old -> new")
    loudnessNoRoom,  // `names`: loudness tags to add that found no room in the file's tags
    albumGainOff,    // a file copied as it is: its album gain tag `names[0]`, of value `names[1]`, off by `decibels`
    albumNotWhole,   // album tags `names` left alone: its album is not seen whole without `files`
};

struct JobNote {
    JobNotice notice = JobNotice::none;
    std::string file;  // the source
    std::string destination;
    std::vector<std::string> names;
    std::uint64_t count = 0, of = 0;
    LeftAloneWhy why;
    double decibels = 0.0;
    std::vector<std::string> files = {};
};

struct SaidLine {
    Failure failure;          // failed(): this line is the failure; else it is `note`
    SampleData data{};        // the source as far as it was read, for the failure's words
    std::string source, destination;  // the files the failure's words may name
    JobNote note;
};

// With `tell`, each line goes to the reporter as it arises (before the
// destination goes into place: a report that cannot be written stops the
// run first); without, the lines are kept for the caller to report.
struct JobSaid {
    std::vector<SaidLine> lines;
    void (*tell)(const SaidLine&) = nullptr;
    void add(SaidLine line) {
        if (tell != nullptr)
            tell(line);
        else
            lines.push_back(std::move(line));
    }
};

// `f` recorded where it failed; true where it did not.
inline bool said(JobSaid& s, const Failure& f, const SampleData& data, const std::string& source,
                 const std::string& destination) {
    if (!f.failed())
        return true;
    s.add(SaidLine{f, data, source, destination, JobNote{}});
    return false;
}

inline void said(JobSaid& s, const JobNote& note) {
    SaidLine line;
    line.note = note;
    s.add(std::move(line));
}
