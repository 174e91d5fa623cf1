// A directory SOURCE walked for -r: the audio files and cue sheets in its
// tree, where that tree lands under DIR, and what was left alone on the way.
// Symbolic links are never followed (save the operand itself, which the user
// named), and DIR is never entered, so every destination is DIR joined with a
// path of real names below the operand.
#pragma once

#include <string>
#include <vector>

#include "plan/refusal.h"

struct SourceTree {
    // DIR joined with the operand's own name ("rips/" and "/x/rips" are
    // "rips"); DIR itself for an operand with no name of its own ("."
    // "..", "rips/.", "/"), whose contents land directly in DIR, as cp puts them.
    std::string mirror;
    std::vector<std::string> files;     // paths below the operand, sorted
    std::vector<Note> notes;            // what was left alone: links, DIR
    std::vector<Refusal> problems;      // failures: unreadable directories
};

SourceTree walkSourceTree(const std::string& operand, const std::string& targetDirectory);
