// What a source says about its emphasis, and the one rule that turns it into
// what a run writes. The plan asks once per source, before any frame is
// written; every route then does what the plan decided.
//
// The evidence, strongest first: the cue sheet given or found beside the
// source, its FLAC CUESHEET block, its CUESHEET comment, an emphasis tag
// (yes or no), or nothing.
#pragma once

#include <string>

#include "cli/cli_options.h"
#include "fault.h"
#include "format/container.h"
#include "plan/refusal.h"
#include "plan/cue_sheet.h"

enum class EvidenceFrom { nothing, sheet, cueBlock, cueComment, tag };

struct Evidence {
    EvidenceFrom from = EvidenceFrom::nothing;
    bool flagged = false;   // a track flagged PRE, or a tag claiming emphasis
    std::string tag;        // the tag's name as written
    CueSheet comment;       // cueComment: the sheet it holds
    Failure problem;        // cueComment: why that sheet cannot be followed
};

// A sheet's evidence: its flags.
Evidence sheetEvidence(const CueSheet& sheet);
// The evidence a FLAC or WAVE file holds itself (no sheet beside it is
// looked for here), of the format the plan told. Only regular files are
// read: a pipe's bytes are its conversion's.
Evidence fileEvidence(const std::string& path, AudioFormat format);

struct Verdict {
    bool write = false;      // false: left alone, nothing written for it
    bool whole = false;      // every frame converted, whatever tracks say
    bool unjudged = false;   // left alone for want of any evidence
    LeftAloneWhy reason;     // left alone: why, for the note
};

// The rule. `named`: the user named the source on the command line, rather
// than -r finding it.
Verdict judge(const Evidence& evidence, Emphasis emphasis, bool named);

// A tag's value: 1 claims emphasis, 0 denies it, -1 says neither.
int emphasisTagValue(const std::string& value);
