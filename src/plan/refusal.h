// What the plan refuses, for the new form's reporter to word: the file its
// line names first, the failure, and what else the words name.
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
